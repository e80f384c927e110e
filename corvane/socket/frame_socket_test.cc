// The frame socket's dial against a peer that never answers: giving up on a dial (its context
// ends) returns at once, whatever step the dial was at.
#include "corvane/socket/frame_socket.h"

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/socket.h"
#include "corvane/socket/constants.h"

namespace corvane::socket {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP port on 127.0.0.1 that takes connections (into its backlog) and never answers: a dial
// that goes on after being given up waits there for its own timeouts.
using SilentListener = base::testing::Listener;
// Room for the connections of every round, none of them ever accepted: a full backlog would
// drop the later handshakes and test a different stall.
constexpr int kBacklogOfEveryRound = 4096;

// The dial is given up at a random moment of its first steps, so that over the rounds the end
// of the context also falls between the name resolution finishing and its completion running.
// A dial that carried on from there used to hold Connect for the whole dial timeout.
TEST(FrameSocketDial, GivingUpReturnsAtOnceAtEveryStep) {
  SilentListener listener(kBacklogOfEveryRound);
  ASSERT_TRUE(listener.ok());
  ServiceConfig config;
  config.WebSocketURL = "ws://127.0.0.1:" + std::to_string(listener.port()) + "/ws/chat";
  std::mt19937 rng(21);
  std::uniform_int_distribution<int> delayMicros(0, 400);
  for (int round = 0; round < 300; ++round) {
    FrameSocket fs(config, upgradeHeaders(config),
                   base::Bytes(kConnectionHeader.begin(), kConnectionHeader.end()), nullptr);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    const int delay = delayMicros(rng);
    std::thread canceller([cancel = cancel, delay] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
      cancel();
    });
    auto start = Clock::now();
    auto st = fs.Connect(ctx);
    auto took = Clock::now() - start;
    canceller.join();
    ASSERT_FALSE(st) << "round " << round;
    ASSERT_LT(took, 2s) << "round " << round << ": Connect returned only after "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms, given up after " << delay << " us";
  }
}

}  // namespace
}  // namespace corvane::socket
