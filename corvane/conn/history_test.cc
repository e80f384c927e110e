// History sync inside the client: a chunk the phone hands over is announced to the program, and
// an idle history worker (waiting out its minute on fake time) holds up neither a disconnect nor
// the client's end.
#include <gtest/gtest.h>
#include <zlib.h>

#include <future>

#include "corvane/history/history.h"
#include "corvane/proto/e2e.pb.h"
#include "corvane/proto/history.pb.h"
#include "corvane/testing/client_fixture.h"

namespace corvane {
namespace {

using namespace corvane::testing;

proto::HistorySyncNotification inlineChunk() {
  proto::HistorySync chunk;
  chunk.set_synctype(proto::HistorySync::NON_BLOCKING_DATA);
  const std::string raw = chunk.SerializeAsString();
  uLongf size = compressBound(raw.size());
  std::string z(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(z.data()), &size,
                     reinterpret_cast<const Bytef*>(raw.data()), raw.size()),
            Z_OK);
  z.resize(size);
  proto::HistorySyncNotification n;
  n.set_initialhistbootstrapinlinepayload(z);
  return n;
}

class HistoryInClientTest : public ClientTest {};

TEST_F(HistoryInClientTest, AnIdleWorkerHoldsUpNeitherDisconnectNorTheClientsEnd) {
  makeClient();
  ASSERT_TRUE(connect());
  ASSERT_TRUE(client->History().Queue(inlineChunk()));
  auto evt = waitEvent<events::HistorySync>();
  ASSERT_TRUE(evt);
  EXPECT_EQ(evt->Data->synctype(), proto::HistorySync::NON_BLOCKING_DATA);
  ASSERT_TRUE(timers.waitForAlarmIn(history::kIdleTimeout)) << "the worker is not waiting";

  // On failure the minute is let pass, so that the test ends.
  auto finish = [&](std::future<void>& f, const char* what) {
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready) << what;
    if (f.wait_for(0s) != std::future_status::ready) timers.advance(history::kIdleTimeout);
    f.wait();
  };
  auto disconnected = std::async(std::launch::async, [&] { client->Disconnect(); });
  finish(disconnected, "Disconnect waits for the idle history worker");
  auto ended = std::async(std::launch::async, [&] { client.reset(); });
  finish(ended, "the client's end waits for the idle history worker");
}

}  // namespace
}  // namespace corvane
