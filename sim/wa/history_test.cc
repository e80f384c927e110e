// The owner's phone as the producer of history: its chunks of every type, inflated by the test's
// own zlib loop and decoded from the schema alone; the faulty blobs failing where they claim to;
// and, over a real connection, the notification and the LID migration as the phone's peer
// messages, the blob on the media host, and the device's hist_sync receipts.
#include <zlib.h>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "corvane/proto/client_payload.pb.h"
#include "corvane/proto/history.pb.h"
#include "sim/wa/history.h"
#include "sim/wa/media_crypto.h"
#include "sim/wa/testing/companion.h"

namespace velkor::sim::wa {
namespace {

namespace pb = corvane::proto;
using testing::kLoopbackWait;

// How the test's inflation of a blob ended.
enum class Inflated { kEnded, kBadStream, kUnfinished, kOverLimit };

struct Inflation {
  Inflated end = Inflated::kBadStream;
  std::string bytes;        // kept up to `keep`
  std::uint64_t total = 0;  // inflated bytes seen
};

// Inflates a zlib stream in 64 KiB steps, keeping at most `keep` bytes and stopping past `limit`.
Inflation inflateBlob(const base::Bytes& blob, std::uint64_t limit,
                      std::size_t keep = std::size_t{16} << 20) {
  Inflation out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return out;
  z.next_in = const_cast<Bytef*>(blob.data());
  z.avail_in = static_cast<uInt>(blob.size());
  std::string buffer(std::size_t{64} << 10, '\0');
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t n = buffer.size() - z.avail_out;
    out.total += n;
    if (out.bytes.size() < keep) out.bytes.append(buffer.data(), std::min(n, keep - out.bytes.size()));
    if (out.total > limit) {
      out.end = Inflated::kOverLimit;
      break;
    }
    if (rc == Z_STREAM_END) {
      out.end = Inflated::kEnded;
      break;
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR) {
      out.end = Inflated::kBadStream;
      break;
    }
    if (rc == Z_BUF_ERROR || (z.avail_in == 0 && n == 0)) {
      out.end = Inflated::kUnfinished;
      break;
    }
  }
  inflateEnd(&z);
  return out;
}

const std::vector<HistoryPeer> kPeers = {
    {.phone = "21355500001", .lid = "900001", .pushName = "Alice"},
    {.phone = "21355500002", .lid = "900002", .pushName = "Badr"},
};

bool hasSecrets(const pb::HistorySync& h) {
  for (const auto& c : h.conversations()) {
    for (const auto& m : c.messages()) {
      if (m.message().messagesecret().size() == 32) return true;
    }
  }
  return false;
}

struct TypeCase {
  HistorySyncType type;
  bool conversations, pushNames, mappings, accountValues;
};

TEST(HistoryChunkTest, EveryTypeInflatesAndDecodesWithWhatItsTypeCarries) {
  using H = pb::HistorySync;
  const std::vector<TypeCase> cases = {
      {H::INITIAL_BOOTSTRAP, true, false, true, true},
      {H::INITIAL_STATUS_V3, false, false, false, false},
      {H::FULL, true, false, false, false},
      {H::RECENT, true, false, false, false},
      {H::PUSH_NAME, false, true, false, false},
      {H::NON_BLOCKING_DATA, false, false, true, true},
      {H::ON_DEMAND, true, false, false, false},
      {H::NO_HISTORY, false, false, false, false},
      {H::MESSAGE_ACCESS_STATUS, false, false, false, false},
      {H::RECENT_CONVERSATIONS_ON_DEMAND, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(H::HistorySyncType_Name(c.type));
    HistoryChunk chunk = SampleHistoryChunk(c.type, kPeers, "123");
    chunk.chunkOrder = 3;
    chunk.progress = 42;
    auto blob = ChunkBlob(BuildHistorySync(chunk), ChunkFault::kNone);
    ASSERT_TRUE(blob) << blob.error().text();
    const Inflation in = inflateBlob(*blob, 1 << 20);
    ASSERT_EQ(in.end, Inflated::kEnded);
    H h;
    ASSERT_TRUE(h.ParseFromString(in.bytes));
    EXPECT_EQ(h.synctype(), c.type);
    EXPECT_EQ(h.chunkorder(), 3u);
    EXPECT_EQ(h.progress(), 42u);
    EXPECT_EQ(h.conversations_size() > 0, c.conversations);
    EXPECT_EQ(hasSecrets(h), c.conversations);
    EXPECT_EQ(h.pushnames_size() > 0, c.pushNames);
    EXPECT_EQ(h.phonenumbertolidmappings_size() > 0, c.mappings);
    EXPECT_EQ(h.nctsalt().size() == 32, c.accountValues);
    EXPECT_EQ(!h.companionmetanonce().empty(), c.accountValues);
  }
}

TEST(HistoryChunkTest, SampleContentNamesItsAddressesAsTheReaderMustSortThem) {
  const pb::HistorySync boot = BuildHistorySync(
      SampleHistoryChunk(pb::HistorySync::INITIAL_BOOTSTRAP, kPeers, "123"));
  ASSERT_EQ(boot.phonenumbertolidmappings_size(), 2);
  EXPECT_EQ(boot.phonenumbertolidmappings(0).pnjid(), "21355500001@c.us");
  EXPECT_EQ(boot.phonenumbertolidmappings(0).lidjid(), "900001@lid");
  EXPECT_EQ(boot.phonenumbertolidmappings(1).pnjid(), "21355500002@s.whatsapp.net");
  EXPECT_GT(boot.globalsettings().chatdblidmigrationtimestamp(), 0);

  // One chat by LID, one by phone number, and a group whose senders show in either participant.
  ASSERT_EQ(boot.conversations_size(), 3);
  EXPECT_EQ(boot.conversations(0).id(), "900001@lid");
  EXPECT_EQ(boot.conversations(1).id(), "21355500002@s.whatsapp.net");
  const auto& direct = boot.conversations(1);
  EXPECT_EQ(direct.tctoken().size(), 24u);
  EXPECT_GT(direct.tctokentimestamp(), direct.tctokensendertimestamp());
  ASSERT_EQ(direct.messages_size(), 2);
  EXPECT_FALSE(direct.messages(0).message().key().fromme());
  EXPECT_TRUE(direct.messages(1).message().key().fromme());
  EXPECT_EQ(direct.messages(0).message().key().remotejid(), direct.id());
  const auto& group = boot.conversations(2);
  EXPECT_EQ(group.id(), "120363000000000001@g.us");
  ASSERT_EQ(group.messages_size(), 3);
  EXPECT_EQ(group.messages(0).message().key().participant(), "900001@lid");
  EXPECT_FALSE(group.messages(0).message().has_participant());
  EXPECT_FALSE(group.messages(1).message().key().has_participant());
  EXPECT_EQ(group.messages(1).message().participant(), "21355500002@s.whatsapp.net");

  const pb::HistorySync names =
      BuildHistorySync(SampleHistoryChunk(pb::HistorySync::PUSH_NAME, kPeers, "123"));
  ASSERT_EQ(names.pushnames_size(), 3);
  EXPECT_EQ(names.pushnames(0).id(), "21355500001@s.whatsapp.net");
  EXPECT_EQ(names.pushnames(0).pushname(), "Alice");
  EXPECT_EQ(names.pushnames(2).pushname(), "-");
}

struct FaultCase {
  ChunkFault fault;
  Inflated end;
  bool decodes;  // when it ended
};

TEST(HistoryChunkTest, FaultyBlobsFailAtTheStepTheyAreMeantFor) {
  const pb::HistorySync record =
      BuildHistorySync(SampleHistoryChunk(pb::HistorySync::RECENT, kPeers, "123"));
  const std::vector<FaultCase> cases = {
      {ChunkFault::kNone, Inflated::kEnded, true},
      {ChunkFault::kNotZlib, Inflated::kBadStream, false},
      {ChunkFault::kTruncatedZlib, Inflated::kUnfinished, false},
      {ChunkFault::kNotHistorySync, Inflated::kEnded, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    auto blob = ChunkBlob(record, c.fault);
    ASSERT_TRUE(blob) << blob.error().text();
    const Inflation in = inflateBlob(*blob, 1 << 20);
    EXPECT_EQ(in.end, c.end);
    if (in.end != Inflated::kEnded) continue;
    pb::HistorySync h;
    EXPECT_EQ(h.ParseFromString(in.bytes), c.decodes);
  }
}

TEST(HistoryChunkTest, ZipBombIsSmallInflatesPastItsSizeAndIsTheChunkOnlyWhenWhole) {
  const pb::HistorySync record =
      BuildHistorySync(SampleHistoryChunk(pb::HistorySync::PUSH_NAME, kPeers, "123"));
  auto bomb = ChunkBlob(record, ChunkFault::kZipBomb);
  ASSERT_TRUE(bomb) << bomb.error().text();
  EXPECT_LT(bomb->size(), std::size_t{1} << 20);
  const Inflation all = inflateBlob(*bomb, ~std::uint64_t{0}, 0);
  EXPECT_EQ(all.end, Inflated::kEnded);
  EXPECT_GT(all.total, kDefaultBombSize);

  // A small one, whole: the chunk with an unknown field, so only a bound stops a reader.
  auto small = ChunkBlob(record, ChunkFault::kZipBomb, 1 << 20);
  ASSERT_TRUE(small);
  const Inflation in = inflateBlob(*small, 2 << 20);
  ASSERT_EQ(in.end, Inflated::kEnded);
  pb::HistorySync h;
  ASSERT_TRUE(h.ParseFromString(in.bytes));
  EXPECT_EQ(h.pushnames_size(), record.pushnames_size());
  EXPECT_EQ(inflateBlob(*small, 1 << 20).end, Inflated::kOverLimit);
}

// Over a real connection, the companion 123.3 logged in.
class HistoryTest : public testing::CompanionTest {
 protected:
  // The next peer message of the phone, opened.
  base::Result<pb::Message> nextPeerMessage(const SentMessage& sent) {
    auto got = waitFor([&](const Stanza& s) { return s.tag == "message" && s.attr("id") == sent.id; });
    if (!got) return base::Fail(got.error());
    if (got->attr("category") != "peer") return base::Failf("not a peer message: {}", got->Text());
    return testing::openAt(*client, *got, ownPhone->Address(0, AddressForm::kLID));
  }
  Stanza histSyncReceipt(const std::string& id, const std::string& to = "123@s.whatsapp.net") {
    Stanza r{.tag = "receipt"};
    r.attrs["id"] = id;
    r.attrs["type"] = std::string(kHistSyncReceiptType);
    r.attrs["to"] = to;
    return r;
  }
};

TEST_F(HistoryTest, UploadedChunkComesAsThePhonesNotificationAndItsBlobOpens) {
  const HistoryChunk chunk = SampleHistoryChunk(pb::HistorySync::INITIAL_BOOTSTRAP, kPeers, "123");
  auto sent = service().History().SendChunk(chunk);
  ASSERT_TRUE(sent) << sent.error().text();
  auto m = nextPeerMessage(sent->message);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->protocolmessage().type(), pb::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  const auto& n = m->protocolmessage().historysyncnotification();
  EXPECT_EQ(n.synctype(), pb::HistorySyncNotification::INITIAL_BOOTSTRAP);
  EXPECT_FALSE(n.has_initialhistbootstrapinlinepayload());
  EXPECT_FALSE(n.enchandle().empty());
  ASSERT_TRUE(sent->stored);
  EXPECT_EQ(n.directpath(), sent->stored->directPath);
  EXPECT_EQ(n.filelength(), sent->blob.size());
  // The first chunk has no earlier nonce, so its delete carries no secret.
  EXPECT_FALSE(sent->companionSecret);

  auto file = service().Media()->Stored(n.directpath());
  ASSERT_TRUE(file);
  auto plain = DecryptMedia(*file, base::asBytes(n.mediakey()), kMediaHistory,
                            base::asBytes(n.fileencsha256()), base::asBytes(n.filesha256()));
  ASSERT_TRUE(plain) << plain.error().text();
  const Inflation in = inflateBlob(*plain, 1 << 20);
  ASSERT_EQ(in.end, Inflated::kEnded);
  pb::HistorySync h;
  ASSERT_TRUE(h.ParseFromString(in.bytes));
  EXPECT_EQ(h.companionmetanonce(), chunk.companionNonce);
  EXPECT_EQ(h.phonenumbertolidmappings_size(), 2);

  // The next uploaded chunk's delete must carry the nonce the first one handed over.
  auto next = service().History().SendChunk(
      SampleHistoryChunk(pb::HistorySync::RECENT, kPeers, "123"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->companionSecret, chunk.companionNonce);
  auto bare = service().History().SendChunk(
      SampleHistoryChunk(pb::HistorySync::RECENT, kPeers, "123"), {.withEncHandle = false});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->companionSecret);
  EXPECT_FALSE(bare->notification.has_enchandle());
}

TEST_F(HistoryTest, InlineChunkCarriesItsPayloadAndPutsNothingOnTheMediaHost) {
  auto sent = service().History().SendChunk(
      SampleHistoryChunk(pb::HistorySync::PUSH_NAME, kPeers, "123"),
      {.carrier = ChunkCarrier::kInline});
  ASSERT_TRUE(sent) << sent.error().text();
  auto m = nextPeerMessage(sent->message);
  ASSERT_TRUE(m) << m.error().text();
  const auto& n = m->protocolmessage().historysyncnotification();
  EXPECT_FALSE(n.has_directpath());
  EXPECT_FALSE(n.has_mediakey());
  EXPECT_FALSE(sent->stored);
  const Inflation in =
      inflateBlob(base::toBytes(n.initialhistbootstrapinlinepayload()), 1 << 20);
  ASSERT_EQ(in.end, Inflated::kEnded);
  pb::HistorySync h;
  ASSERT_TRUE(h.ParseFromString(in.bytes));
  EXPECT_EQ(h.synctype(), pb::HistorySync::PUSH_NAME);
  EXPECT_EQ(h.pushnames_size(), 3);
}

TEST_F(HistoryTest, HistSyncReceiptsAreRecordedAgainstTheirChunk) {
  auto sent = service().History().SendChunk(
      SampleHistoryChunk(pb::HistorySync::RECENT, kPeers, "123"), {.carrier = ChunkCarrier::kInline});
  ASSERT_TRUE(sent);
  ASSERT_TRUE(nextPeerMessage(sent->message));
  ASSERT_TRUE(c->Send(histSyncReceipt(sent->message.id)));
  ASSERT_TRUE(c->Send(histSyncReceipt(sent->message.id, "123:3@s.whatsapp.net")));
  ASSERT_TRUE(c->Send(histSyncReceipt("NOT-A-CHUNK")));
  ASSERT_TRUE(service().History().WaitReceipts([](const auto& r) { return r.size() == 3; },
                                               kLoopbackWait));
  const auto receipts = service().History().Receipts();
  EXPECT_EQ(receipts[0].chunk, 0u);
  EXPECT_TRUE(receipts[0].problems.empty()) << receipts[0].problems.front();
  EXPECT_EQ(receipts[1].chunk, 0u);
  ASSERT_EQ(receipts[1].problems.size(), 1u);
  EXPECT_NE(receipts[1].problems[0].find("want \"123@s.whatsapp.net\""), std::string::npos);
  EXPECT_FALSE(receipts[2].chunk);
  EXPECT_FALSE(receipts[2].problems.empty());
  EXPECT_TRUE(service().Handled(sent->message.id));
}

TEST_F(HistoryTest, LIDMigrationPayloadDecodesUnlessMadeUndecodable) {
  auto sent = service().History().SendLIDMigration(
      {.pairs = {{.pn = 21355500001, .assignedLid = 900001, .latestLid = 900011},
                 {.pn = 21355500002, .assignedLid = 900002}},
       .migrationTime = 1690000000});
  ASSERT_TRUE(sent) << sent.error().text();
  auto m = nextPeerMessage(*sent);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->protocolmessage().type(), pb::ProtocolMessage::LID_MIGRATION_MAPPING_SYNC);
  pb::LIDMigrationMappingSyncPayload p;
  ASSERT_TRUE(p.ParseFromString(
      m->protocolmessage().lidmigrationmappingsyncmessage().encodedmappingpayload()));
  ASSERT_EQ(p.pntolidmappings_size(), 2);
  EXPECT_EQ(p.pntolidmappings(0).pn(), 21355500001u);
  EXPECT_EQ(p.pntolidmappings(0).assignedlid(), 900001u);
  EXPECT_EQ(p.pntolidmappings(0).latestlid(), 900011u);
  EXPECT_FALSE(p.pntolidmappings(1).has_latestlid());
  EXPECT_EQ(p.chatdbmigrationtimestamp(), 1690000000u);

  auto bad = service().History().SendLIDMigration({.pairs = {{.pn = 1, .assignedLid = 2}},
                                                    .undecodable = true});
  ASSERT_TRUE(bad);
  auto badMessage = nextPeerMessage(*bad);
  ASSERT_TRUE(badMessage) << badMessage.error().text();
  pb::LIDMigrationMappingSyncPayload none;
  EXPECT_FALSE(none.ParseFromString(
      badMessage->protocolmessage().lidmigrationmappingsyncmessage().encodedmappingpayload()));
}

}  // namespace
}  // namespace velkor::sim::wa
