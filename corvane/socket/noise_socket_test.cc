#include "corvane/socket/noise_socket.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/encoding.h"
#include "corvane/socket/constants.h"
#include "corvane/socket/noise_handshake.h"
#include "corvane/testing/memory_conn.h"

namespace corvane::socket {
namespace {

using namespace std::chrono_literals;

class NoiseSocketTest;

// Keeps the warnings; the other levels are not what these tests look at.
class RecordingLogger : public Logger {
 public:
  explicit RecordingLogger(NoiseSocketTest& t) : t_(t) {}
  void error(std::string_view text) override { warn(text); }
  void warn(std::string_view text) override;
  void info(std::string_view) override {}
  void debug(std::string_view) override {}
  std::shared_ptr<Logger> Sub(std::string_view) override {
    return std::make_shared<RecordingLogger>(t_);
  }

 private:
  NoiseSocketTest& t_;
};

// Both ends of an established Noise channel over an in-memory connection pair. The handshake
// state is shared (both ends mix the same secret), which is all the transport needs.
class NoiseSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(clientConn, serverConn) = testing::MemoryConn::Pair(
        base::Bytes(kConnectionHeader.begin(), kConnectionHeader.end()));
    clientConn->SetTap([this](base::Bytes& message) {
      std::lock_guard lock(mu);
      wire.push_back(message);
      if (corruptNext) {
        message.back() ^= 0x01;
        corruptNext = false;
      }
    });
    NoiseHandshake hs;
    ASSERT_TRUE(hs.Start(kNoiseStartPattern, kConnectionHeader));
    ASSERT_TRUE(hs.MixIntoKey(base::Bytes(32, 9)));
    auto log = std::make_shared<RecordingLogger>(*this);
    auto c = hs.Finish(
        clientConn, [this](const base::Context&, base::Bytes f) { toClient.send(std::move(f)); },
        [this](const base::Context&, NoiseSocket&, bool remote) { clientDisconnects.send(remote); },
        NoiseRole::kInitiator, log);
    auto s = hs.Finish(
        serverConn, [this](const base::Context&, base::Bytes f) { toServer.send(std::move(f)); },
        [this](const base::Context&, NoiseSocket&, bool remote) { serverDisconnects.send(remote); },
        NoiseRole::kResponder, log);
    ASSERT_TRUE(c && s);
    client = *c;
    server = *s;
  }

  // The sockets go first: their consumer tasks may still be returning from a send into the
  // channels below when the test has taken the value.
  void TearDown() override {
    client.reset();
    server.reset();
  }

  static std::string text(const std::optional<base::Bytes>& b) {
    return b ? std::string(base::asText(*b)) : "<none>";
  }

 public:
  std::shared_ptr<testing::MemoryConn> clientConn, serverConn;
  std::shared_ptr<NoiseSocket> client, server;
  base::Chan<base::Bytes> toClient{64}, toServer{64};
  base::Chan<bool> clientDisconnects{4}, serverDisconnects{4};
  std::mutex mu;
  std::vector<base::Bytes> wire;    // guarded by mu
  std::vector<std::string> logs;    // guarded by mu
  bool corruptNext = false;         // guarded by mu
};

void RecordingLogger::warn(std::string_view text) {
  std::lock_guard lock(t_.mu);
  t_.logs.emplace_back(text);
}

base::Context within(std::chrono::milliseconds d) {
  static std::vector<std::function<void()>> keep;  // cancel functions live to the end
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), d);
  keep.push_back(cancel);
  return ctx;
}

TEST_F(NoiseSocketTest, FramesTravelBothWaysInOrderAndEncrypted) {
  auto bg = base::Context::Background();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(client->SendFrame(bg, base::toBytes("up " + std::to_string(i))));
    ASSERT_TRUE(server->SendFrame(bg, base::toBytes("down " + std::to_string(i))));
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(text(toServer.recv(within(5s))), "up " + std::to_string(i));
    EXPECT_EQ(text(toClient.recv(within(5s))), "down " + std::to_string(i));
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(wire.size(), 20u);
  // Header only on the first message; then length, then ciphertext (plaintext + 16-byte tag).
  EXPECT_EQ(base::hexEncode(std::span(wire[0]).first(7)), "57410603000014");
  EXPECT_EQ(base::hexEncode(std::span(wire[1]).first(3)), "000014");
  EXPECT_EQ(base::asText(wire[1]).find("up 1"), std::string_view::npos);
}

TEST_F(NoiseSocketTest, CorruptedFrameIsDroppedAndTheNextOneStillOpens) {
  auto bg = base::Context::Background();
  ASSERT_TRUE(client->SendFrame(bg, base::toBytes("first")));
  EXPECT_EQ(text(toServer.recv(within(5s))), "first");
  {
    std::lock_guard lock(mu);
    corruptNext = true;
  }
  ASSERT_TRUE(client->SendFrame(bg, base::toBytes("second")));
  ASSERT_TRUE(client->SendFrame(bg, base::toBytes("third")));
  // The corrupted frame consumed counter 1; "third" opens with counter 2.
  EXPECT_EQ(text(toServer.recv(within(5s))), "third");
  std::lock_guard lock(mu);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "Failed to decrypt frame: cipher: message authentication failed");
}

TEST_F(NoiseSocketTest, SendWithEndedContextFailsWithoutUsingANonce) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto r = client->SendFrame(ctx, base::toBytes("never"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kErrCanceled));
  ASSERT_TRUE(client->SendFrame(base::Context::Background(), base::toBytes("after")));
  EXPECT_EQ(text(toServer.recv(within(5s))), "after");
}

// A frame refused for its size must not spend a nonce: the receiver counts only the frames that
// arrive, so a spent nonce would make every later frame undecryptable.
TEST_F(NoiseSocketTest, FrameRefusedAsTooLargeKeepsTheTwoSidesInStep) {
  auto bg = base::Context::Background();
  base::Bytes tooLarge(kFrameMaxSize - gcmutil::kTagSize, 'x');  // seals to kFrameMaxSize bytes
  auto r = client->SendFrame(bg, tooLarge);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrFrameTooLarge)) << r.error().text();
  ASSERT_TRUE(client->SendFrame(bg, base::toBytes("after")));
  EXPECT_EQ(text(toServer.recv(within(5s))), "after");
  // The largest frame that fits still goes through.
  base::Bytes largest(kFrameMaxSize - 1 - gcmutil::kTagSize, 'y');
  ASSERT_TRUE(client->SendFrame(bg, largest));
  auto got = toServer.recv(within(10s));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), largest.size());
}

TEST_F(NoiseSocketTest, StopWithDisconnectClosesAndReportsToBothSides) {
  // Disconnect and keep the callback: the local handler hears remote = false, the peer true.
  client->Stop(Disconnect::kYes, KeepCallback::kYes);
  EXPECT_EQ(clientConn->closeCode(), 1000);
  auto local = clientDisconnects.recv(within(5s));
  auto remote = serverDisconnects.recv(within(5s));
  ASSERT_TRUE(local && remote);
  EXPECT_FALSE(*local);
  EXPECT_TRUE(*remote);
  auto r = client->SendFrame(base::Context::Background(), base::toBytes("late"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrSocketClosed));
}

TEST_F(NoiseSocketTest, StopWithoutKeepingTheCallbackClosesSilently) {
  client->Stop(Disconnect::kYes, KeepCallback::kNo);
  EXPECT_TRUE(serverDisconnects.recv(within(5s)).has_value());
  EXPECT_FALSE(clientDisconnects.recv(within(200ms)).has_value());
  // A second Stop does nothing.
  client->Stop(Disconnect::kYes, KeepCallback::kYes);
  EXPECT_FALSE(clientDisconnects.recv(within(100ms)).has_value());
}

TEST_F(NoiseSocketTest, HandlerMayReleaseTheLastReference) {
  // The frame handler drops the socket from the consumer task itself.
  base::Event released;
  std::shared_ptr<NoiseSocket> holder;
  NoiseHandshake hs;
  ASSERT_TRUE(hs.Start(kNoiseStartPattern, kConnectionHeader));
  auto [a, b] = testing::MemoryConn::Pair();
  auto s = hs.Finish(
      b,
      [&](const base::Context&, base::Bytes) {
        holder.reset();
        released.set();
      },
      {}, NoiseRole::kResponder);
  auto c = hs.Finish(a, {}, {}, NoiseRole::kInitiator);
  ASSERT_TRUE(s && c);
  holder = *s;
  s->reset();
  ASSERT_TRUE((*c)->SendFrame(base::Context::Background(), base::toBytes("bye")));
  EXPECT_TRUE(released.wait(base::Context::Background(), 5s));
}

// The connection may end after the handshake's last frame left but before the Noise socket
// takes over the disconnect callback: the close then finds no callback to tell. The socket must
// not be handed out as open on such a connection, or nobody ever learns that it ended.
TEST(NoiseSocketStartTest, ConnectionThatEndedBeforeTheSocketTookOverIsNotTakenForOpen) {
  auto [clientConn, serverConn] = testing::MemoryConn::Pair(
      base::Bytes(kConnectionHeader.begin(), kConnectionHeader.end()));
  serverConn->Close(0);  // the server drops the connection
  ASSERT_TRUE(clientConn->Ctx().done());
  NoiseHandshake hs;
  ASSERT_TRUE(hs.Start(kNoiseStartPattern, kConnectionHeader));
  ASSERT_TRUE(hs.MixIntoKey(base::Bytes(32, 9)));
  base::Chan<bool> disconnects(4);
  auto ns = hs.Finish(
      clientConn, [](const base::Context&, base::Bytes) {},
      [&](const base::Context&, NoiseSocket&, bool remote) { disconnects.send(remote); },
      NoiseRole::kInitiator);
  ASSERT_FALSE(ns) << "a Noise socket was made on a connection that had already ended";
  EXPECT_TRUE(base::Is(ns.error(), kErrSocketClosed)) << ns.error().text();
  EXPECT_EQ(ns.error().text(), "failed to create noise socket: frame socket is closed");
  // The failure is the only report: the disconnect handler is not told as well.
  EXPECT_FALSE(disconnects.recv(within(50ms)));
}

// A connection whose close the test plays by hand: `takeCallback` is what a close does first
// (it takes the disconnect callback), and the test calls it later, as the close's task would.
class ManualConn : public FrameConn {
 public:
  base::Status SendFrame(const base::Context&, std::span<const std::uint8_t>) override {
    return {};
  }
  base::Chan<base::Bytes>& Frames() override { return frames_; }
  base::Context Ctx() const override { return ctx_; }
  void SetOnDisconnect(DisconnectFn fn) override {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  void Close(int) override { cancel_(); }
  DisconnectFn takeCallback() {
    std::lock_guard lock(mu_);
    cancel_();
    return std::exchange(fn_, nullptr);
  }

 private:
  base::Chan<base::Bytes> frames_;
  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_ = [this] {
    auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = c;
    return cancel;
  }();
  std::mutex mu_;
  DisconnectFn fn_;
};

// A close that took the callback just before Stop runs it just after: the handler is told only
// when Stop kept it attached.
TEST(NoiseSocketStopTest, CloseRacingStopReportsOnlyWhenTheCallbackWasKept) {
  struct Case {
    KeepCallback keep;
    bool reported;
  };
  for (const Case c : {Case{KeepCallback::kNo, false}, Case{KeepCallback::kYes, true}}) {
    auto conn = std::make_shared<ManualConn>();
    NoiseHandshake hs;
    ASSERT_TRUE(hs.Start(kNoiseStartPattern, kConnectionHeader));
    ASSERT_TRUE(hs.MixIntoKey(base::Bytes(32, 9)));
    int told = 0;
    auto ns = hs.Finish(
        conn, [](const base::Context&, base::Bytes) {},
        [&](const base::Context&, NoiseSocket&, bool) { ++told; }, NoiseRole::kInitiator);
    ASSERT_TRUE(ns) << ns.error().text();
    auto pending = conn->takeCallback();  // the remote close begins
    ASSERT_TRUE(pending);
    (*ns)->Stop(Disconnect::kNo, c.keep);
    pending(base::Context::Background(), true);  // and its task runs after Stop
    EXPECT_EQ(told, c.reported ? 1 : 0) << "keep callback: " << (c.keep == KeepCallback::kYes);
  }
}

}  // namespace
}  // namespace corvane::socket
