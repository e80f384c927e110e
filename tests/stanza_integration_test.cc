// Stanzas through the real client transport: the client's frame socket and Noise handshake
// against the stand-in over loopback, with the client's codec on one end and the stand-in's on
// the other, and the stand-in's decoded transcript in between.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "base/chan.h"
#include "base/testing/loopback.h"
#include "corvane/binary/decoder.h"
#include "corvane/binary/encoder.h"
#include "corvane/log.h"
#include "corvane/socket/constants.h"
#include "corvane/socket/frame_socket.h"
#include "corvane/socket/handshake.h"
#include "corvane/util/keys.h"
#include "tests/client_convert.h"
#include "sim/wa/wa_server.h"

namespace velkor::sim::wa {
namespace {

using namespace std::chrono_literals;
namespace cs = corvane::socket;
using testing::toStanza;

using base::testing::kLoopbackWait;

class StanzaTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = WaServer::Start();
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
    const auto config = server->serviceConfig();
    fs = std::make_shared<cs::FrameSocket>(
        config, cs::upgradeHeaders(config),
        base::Bytes(cs::kConnectionHeader.begin(), cs::kConnectionHeader.end()),
        corvane::noopLogger());
    ASSERT_TRUE(fs->Connect(base::Context::Background()));
    auto ns = cs::doHandshake(
        base::Context::Background(), fs, *corvane::keys::NewKeyPair(), *corvane::keys::NewKeyPair(),
        base::toBytes("login payload"), config,
        [r = received](const base::Context&, base::Bytes f) { r->send(std::move(f)); },
        [](const base::Context&, cs::NoiseSocket&, bool) {}, {.timeout = kLoopbackWait});
    ASSERT_TRUE(ns) << ns.error().text();
    noise = *ns;
    auto session = server->NextSession(kLoopbackWait);
    ASSERT_TRUE(session);
    sess = *session;
    ASSERT_TRUE(sess->WaitHandshake(kLoopbackWait));
  }

  void TearDown() override {
    if (noise) noise->Stop(cs::Disconnect::kYes, cs::KeepCallback::kNo);
  }

  // The next frame the client received, decoded by the client's codec.
  base::Result<corvane::Node> clientReceives() {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kLoopbackWait);
    auto frame = received->recv(ctx);
    cancel();
    if (!frame) return base::Failf("no frame reached the client");
    auto unpacked = corvane::Unpack(*frame);
    if (!unpacked) return base::Fail(unpacked.error());
    return corvane::Unmarshal(unpacked->data());
  }

  // Buffers up to 64 frames between the transport's callback and clientReceives, so a frame that
  // arrives before the test asks for it is kept.
  std::shared_ptr<base::Chan<base::Bytes>> received = std::make_shared<base::Chan<base::Bytes>>(64);
  std::unique_ptr<WaServer> server;
  std::shared_ptr<cs::FrameSocket> fs;
  std::shared_ptr<cs::NoiseSocket> noise;
  std::shared_ptr<Session> sess;
};

TEST_F(StanzaTransportTest, StanzasCrossBothWaysAndTheTranscriptDecodesThem) {
  const corvane::Node up{
      .Tag = "iq",
      .Attrs = {{"id", std::string("1A2B")},
                {"to", corvane::JID{.Server = std::string(corvane::DefaultUserServer)}},
                {"type", std::string("get")},
                {"xmlns", std::string("w:p")}},
      .Content = std::vector<corvane::Node>{corvane::Node{.Tag = "ping"}}};
  auto payload = corvane::Marshal(up);
  ASSERT_TRUE(payload);
  ASSERT_TRUE(noise->SendFrame(base::Context::Background(), *payload));
  auto got = sess->RecvStanza(kLoopbackWait);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, toStanza(up));
  EXPECT_EQ(got->attr("to"), corvane::DefaultUserServer);

  const Stanza down{
      .tag = "iq",
      .attrs = {{"from", StanzaAddress{.server = std::string(corvane::DefaultUserServer)}},
                {"id", "1A2B"},
                {"type", "result"}},
      .content = std::vector<Stanza>{
          {.tag = "enc", .attrs = {{"v", "2"}}, .content = base::Bytes{0, 1, 0xFE}}}};
  ASSERT_TRUE(sess->SendStanza(down));
  auto atClient = clientReceives();
  ASSERT_TRUE(atClient) << atClient.error().text();
  EXPECT_EQ(toStanza(*atClient), down);

  // A compressed stanza, as the service may send one.
  auto compressed = encodeStanza(down, StanzaCompression::kZlib);
  ASSERT_TRUE(compressed);
  ASSERT_TRUE(sess->Send({*compressed}));
  atClient = clientReceives();
  ASSERT_TRUE(atClient) << atClient.error().text();
  EXPECT_EQ(toStanza(*atClient), down);

  // A frame that is no stanza stays in the transcript, with the reason.
  ASSERT_TRUE(noise->SendFrame(base::Context::Background(), base::Bytes{0, 241}));
  auto bad = sess->RecvStanza(kLoopbackWait);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "readListSize with unknown tag 241 at position 0");

  const auto transcript = sess->StanzaTranscript();
  ASSERT_EQ(transcript.size(), 4u);
  EXPECT_EQ(transcript[0].dir, Direction::kFromClient);
  ASSERT_TRUE(transcript[0].stanza) << transcript[0].error;
  EXPECT_EQ(*transcript[0].stanza, toStanza(up));
  for (int i : {1, 2}) {
    EXPECT_EQ(transcript[i].dir, Direction::kToClient);
    ASSERT_TRUE(transcript[i].stanza) << transcript[i].error;
    EXPECT_EQ(*transcript[i].stanza, down);
  }
  EXPECT_EQ(transcript[3].dir, Direction::kFromClient);
  EXPECT_FALSE(transcript[3].stanza);
  EXPECT_EQ(transcript[3].error, "readListSize with unknown tag 241 at position 0");
  // The frame transcript holds the same frames after the three of the handshake.
  EXPECT_EQ(sess->Transcript().size(), 3u + transcript.size());
}

TEST_F(StanzaTransportTest, StanzaThatDoesNotEncodeIsNotSent) {
  // Device 300 fits the address's field but is past 255, the most one byte can hold, and the
  // encoder refuses it.
  const Stanza bad{
      .tag = "iq",
      .attrs = {{"to", StanzaAddress{.user = "1",
                                     .device = 300,
                                     .server = std::string(corvane::DefaultUserServer)}}}};
  EXPECT_FALSE(sess->SendStanza(bad));
  // A stanza refused before sending leaves no entry, unlike a received frame that fails to decode,
  // which is kept with its error.
  EXPECT_TRUE(sess->StanzaTranscript().empty());
}

}  // namespace
}  // namespace velkor::sim::wa
