#include "corvane/history/history.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/bytes.h"
#include "base/testing/fake_timers.h"
#include "corvane/proto/e2e.pb.h"
#include "corvane/proto/history.pb.h"
#include "corvane/testing/device_db.h"
#include "corvane/testing/device_dir.h"

namespace corvane::history {
namespace {

using namespace std::chrono_literals;
using proto::HistorySync;

base::Context bg() { return base::Context::Background(); }

JID pnJID(std::string user) { return NewJID(std::move(user), DefaultUserServer); }
JID lidJID(std::string user) { return NewJID(std::move(user), HiddenUserServer); }

base::Bytes zlibOf(std::string_view raw) {
  uLongf size = compressBound(raw.size());
  base::Bytes out(size);
  EXPECT_EQ(compress(out.data(), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size()),
            Z_OK);
  out.resize(size);
  return out;
}

base::Bytes zlibOf(const HistorySync& chunk) { return zlibOf(chunk.SerializeAsString()); }

// Every line logged, with its level.
class Lines final : public Logger {
 public:
  void error(std::string_view t) override { add("E " + std::string(t)); }
  void warn(std::string_view t) override { add("W " + std::string(t)); }
  void info(std::string_view t) override { add("I " + std::string(t)); }
  void debug(std::string_view t) override { add("D " + std::string(t)); }
  std::shared_ptr<Logger> Sub(std::string_view) override { return nullptr; }

  bool has(std::string_view part) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Waits (real time) until a line containing `part` was logged.
  bool waitFor(std::string_view part, std::chrono::milliseconds limit = 5s) const {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      if (has(part)) return true;
    }
    return false;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The client as the syncer sees it: a real device database, scripted downloads keyed by
// direct path, and a record of the deletions and events.
class FakePort final : public Port {
 public:
  explicit FakePort(std::shared_ptr<Device> device) : device_(std::move(device)) {}

  std::shared_ptr<Logger> log() override { return lines; }
  base::Timers& timers() override { return timers_; }
  std::shared_ptr<Device> device() override { return device_; }
  base::Context backgroundContext() override { return bg(); }

  base::Result<base::Bytes> download(const base::Context&,
                                     const proto::HistorySyncNotification& n) override {
    if (n.directpath() == "/throw") {
      release.wait(bg(), 5s);
      throw std::runtime_error("boom");
    }
    std::lock_guard lock(mu_);
    ++downloads;
    auto it = blobs.find(n.directpath());
    if (it == blobs.end()) return base::Fail(base::Error("download failed with status code 404"));
    return it->second;
  }
  base::Status deleteMedia(const base::Context&, const proto::HistorySyncNotification& n,
                           const std::string& nonce) override {
    std::lock_guard lock(mu_);
    deleted.push_back(n.directpath() + "|" + nonce);
    return {};
  }
  void dispatchEvent(const Event& event) override {
    std::lock_guard lock(mu_);
    if (auto* h = std::get_if<events::HistorySync>(&event)) chunks.push_back(*h);
  }

  std::size_t chunkCount() {
    std::lock_guard lock(mu_);
    return chunks.size();
  }
  bool waitForChunks(std::size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      if (chunkCount() >= n) return true;
    }
    return false;
  }

  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  base::testing::FakeTimers timers_;
  base::Event release;  // lets the download of "/throw" go on, to throw
  std::mutex mu_;
  std::map<std::string, base::Bytes> blobs;  // guarded by mu_
  int downloads = 0;                          // guarded by mu_
  std::vector<std::string> deleted;           // guarded by mu_
  std::vector<events::HistorySync> chunks;    // guarded by mu_

 private:
  std::shared_ptr<Device> device_;
};

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testing::DeviceDB::Open(dir, JID{.User = "213550000001", .Device = 7,
                                               .Server = std::string(DefaultUserServer)});
    ASSERT_TRUE(db) << db.error().text();
    device = db->device;
    port = std::make_unique<FakePort>(device);
    syncer = std::make_unique<Syncer>(*port);
  }
  void TearDown() override { syncer.reset(); }

  // Decodes and stores `chunk` as an inline payload, waiting for the storing to end.
  void process(const HistorySync& chunk) {
    proto::HistorySyncNotification n;
    const base::Bytes z = zlibOf(chunk);
    n.set_initialhistbootstrapinlinepayload(std::string(z.begin(), z.end()));
    ASSERT_TRUE(syncer->DownloadAndProcess(bg(), n));
    syncer->Close();  // joins the storage task
  }

  JID lidFor(const JID& pn) {
    auto got = device->LIDs->GetLIDForPN(bg(), pn);
    EXPECT_TRUE(got);
    return got ? *got : JID{};
  }
  std::string pushName(const JID& user) {
    auto got = device->Contacts->GetContact(bg(), user);
    EXPECT_TRUE(got);
    return got ? got->PushName : "";
  }
  bool hasSecret(const JID& chat, const JID& sender, const std::string& id) {
    auto got = device->MsgSecrets->GetMessageSecret(bg(), chat, sender, id);
    EXPECT_TRUE(got);
    return got && got->has_value();
  }

  testing::DeviceDir dir;
  std::shared_ptr<Device> device;
  std::unique_ptr<FakePort> port;
  std::unique_ptr<Syncer> syncer;
};

// ---- inflating and decoding ----

TEST(Inflate, RefusesWhatIsNotABoundedZlibStream) {
  const base::Bytes good = zlibOf(std::string(1000, 'a'));
  base::Bytes truncated(good.begin(), good.end() - 6);
  base::Bytes corrupt = good;
  corrupt[4] ^= 0xff;
  struct Case {
    const char* name;
    base::Bytes input;
    std::size_t limit;
    const char* error;
  } cases[] = {
      {"empty", {}, 1000, "failed to prepare to decompress"},
      {"not zlib", base::toBytes("plain text, not deflated"), 1000,
       "failed to prepare to decompress"},
      {"truncated", truncated, 1000, "failed to decompress: unexpected EOF"},
      {"corrupt", corrupt, 1000, "failed to decompress"},
      {"one past the limit", good, 999, "failed to decompress"},
  };
  for (const auto& c : cases) {
    auto got = Inflate(c.input, c.limit);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().text().find(c.error), std::string::npos)
        << c.name << ": " << got.error().text();
  }
  auto over = Inflate(good, 999);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kErrChunkTooLarge));
  auto exact = Inflate(good, 1000);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(*exact, base::Bytes(1000, 'a'));
}

TEST(DecodeChunk, RefusesBytesThatAreNotAHistoryRecord) {
  HistorySync noType;  // the type is required
  noType.set_chunkorder(3);
  auto got = DecodeChunk(zlibOf(noType.SerializePartialAsString()));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("failed to unmarshal: ")) << got.error().text();
  EXPECT_FALSE(DecodeChunk(zlibOf(std::string("\xff\xff\xff", 3))));
}

// ---- storing ----

TEST_F(HistoryTest, PushNameChunkStoresNamesButNoSecrets) {
  HistorySync chunk;
  chunk.set_synctype(HistorySync::PUSH_NAME);
  auto* named = chunk.add_pushnames();
  named->set_id("213550000002@s.whatsapp.net");
  named->set_pushname("Karim");
  auto* placeholder = chunk.add_pushnames();
  placeholder->set_id("213550000003@s.whatsapp.net");
  placeholder->set_pushname("-");
  auto* bad = chunk.add_pushnames();
  bad->set_id("a:b:c@s.whatsapp.net");
  bad->set_pushname("Nobody");
  // Conversations of a push-name chunk are not read.
  auto* conv = chunk.add_conversations();
  conv->set_id("213550000002@s.whatsapp.net");
  conv->set_tctoken("token");
  auto* msg = conv->add_messages()->mutable_message();
  msg->mutable_key()->set_id("M1");
  msg->set_messagesecret(std::string(32, 's'));

  process(chunk);
  EXPECT_EQ(pushName(pnJID("213550000002")), "Karim");
  EXPECT_EQ(pushName(pnJID("213550000003")), "") << "\"-\" is no name";
  EXPECT_TRUE(port->lines->has("Failed to parse user ID 'a:b:c@s.whatsapp.net'"));
  EXPECT_FALSE(hasSecret(pnJID("213550000002"), pnJID("213550000002"), "M1"));
  auto token = device->PrivacyTokens->GetPrivacyToken(bg(), pnJID("213550000002"));
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->has_value());
}

TEST_F(HistoryTest, RecentChunkStoresSecretsAndTokensButNoNames) {
  const JID own = device->ID->ToNonAD();
  ASSERT_TRUE(device->LIDs->PutLIDMapping(bg(), lidJID("900002"), pnJID("213550000002")));
  HistorySync chunk;
  chunk.set_synctype(HistorySync::RECENT);
  auto* name = chunk.add_pushnames();
  name->set_id("213550000002@s.whatsapp.net");
  name->set_pushname("Karim");

  auto addMessage = [](proto::Conversation* conv, std::string id, bool fromMe,
                       std::string keyParticipant, std::string participant) {
    auto* m = conv->add_messages()->mutable_message();
    m->mutable_key()->set_id(std::move(id));
    m->mutable_key()->set_fromme(fromMe);
    if (!keyParticipant.empty()) m->mutable_key()->set_participant(std::move(keyParticipant));
    if (!participant.empty()) m->set_participant(std::move(participant));
    m->set_messagesecret(std::string(32, 'x'));
  };
  // A chat with a mapped phone number: its token goes to the LID.
  auto* mapped = chunk.add_conversations();
  mapped->set_id("213550000002@s.whatsapp.net");
  mapped->set_tctoken("tok-2");
  mapped->set_tctokentimestamp(1750000000);
  mapped->set_tctokensendertimestamp(1750000100);
  addMessage(mapped, "IN", false, "", "");
  addMessage(mapped, "OUT", true, "", "");
  // A phone number without a LID keeps its token; a LID chat is its own owner.
  auto* unmapped = chunk.add_conversations();
  unmapped->set_id("213550000004@s.whatsapp.net");
  unmapped->set_tctoken("tok-4");
  auto* lidChat = chunk.add_conversations();
  lidChat->set_id("900005@lid");
  lidChat->set_tctoken("tok-5");
  addMessage(lidChat, "L1", false, "", "");
  // In a group the sender is the key's participant, else the message's.
  auto* group = chunk.add_conversations();
  group->set_id("120363000000000001@g.us");
  addMessage(group, "G1", false, "213550000006@s.whatsapp.net", "213550000007@s.whatsapp.net");
  addMessage(group, "G2", false, "", "213550000007@s.whatsapp.net");
  // A message without a secret contributes none.
  group->add_messages()->mutable_message()->mutable_key()->set_id("G3");

  process(chunk);

  const JID chat2 = pnJID("213550000002"), groupJID = NewJID("120363000000000001", GroupServer);
  EXPECT_TRUE(hasSecret(chat2, chat2, "IN"));
  EXPECT_TRUE(hasSecret(chat2, own, "OUT"));
  EXPECT_TRUE(hasSecret(lidJID("900005"), lidJID("900005"), "L1"));
  EXPECT_TRUE(hasSecret(groupJID, pnJID("213550000006"), "G1"));
  EXPECT_FALSE(hasSecret(groupJID, pnJID("213550000007"), "G1"));
  EXPECT_TRUE(hasSecret(groupJID, pnJID("213550000007"), "G2"));
  EXPECT_FALSE(hasSecret(groupJID, pnJID("213550000007"), "G3"));
  EXPECT_EQ(pushName(chat2), "") << "names come only with PUSH_NAME chunks";

  struct Owner {
    JID user;
    std::string token;
  } owners[] = {{lidJID("900002"), "tok-2"},
                {pnJID("213550000004"), "tok-4"},
                {lidJID("900005"), "tok-5"}};
  for (const auto& o : owners) {
    auto got = device->PrivacyTokens->GetPrivacyToken(bg(), o.user);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->has_value()) << o.user.String();
    EXPECT_EQ((*got)->Token, base::toBytes(o.token));
    EXPECT_EQ((*got)->User, o.user) << "kept under another owner";
  }
  auto tok2 = device->PrivacyTokens->GetPrivacyToken(bg(), lidJID("900002"));
  EXPECT_EQ((*tok2)->Timestamp, base::Time::FromUnix(1750000000));
  EXPECT_EQ((*tok2)->SenderTimestamp, base::Time::FromUnix(1750000100));
}

TEST_F(HistoryTest, LIDMappingsAreStoredOnTheDefaultServerAndBadPairsSkipped) {
  HistorySync chunk;
  chunk.set_synctype(HistorySync::INITIAL_BOOTSTRAP);
  auto add = [&](std::string pn, std::string lid) {
    auto* m = chunk.add_phonenumbertolidmappings();
    m->set_pnjid(std::move(pn));
    m->set_lidjid(std::move(lid));
  };
  add("213550000010@c.us", "900010@lid");
  add("213550000011@s.whatsapp.net", "900011@lid");
  add("1.2.3@s.whatsapp.net", "900012@lid");
  add("213550000013@s.whatsapp.net", "9:0:0@lid");
  process(chunk);
  EXPECT_EQ(lidFor(pnJID("213550000010")), lidJID("900010"));
  EXPECT_EQ(lidFor(pnJID("213550000011")), lidJID("900011"));
  EXPECT_TRUE(lidFor(pnJID("213550000013")).IsZero());
  EXPECT_TRUE(port->lines->has("Failed to parse phone number from history sync"));
  EXPECT_TRUE(port->lines->has("Failed to parse LID from history sync"));
}

TEST_F(HistoryTest, AccountSecretsAreKeptAndTheMigrationTimeNotReplaced) {
  HistorySync chunk;
  chunk.set_synctype(HistorySync::INITIAL_BOOTSTRAP);
  chunk.set_nctsalt("salt-bytes");
  chunk.mutable_globalsettings()->set_chatdblidmigrationtimestamp(1740000000);
  chunk.set_companionmetanonce("nonce-1");
  process(chunk);
  auto salt = device->NCTSalt->GetNCTSalt(bg());
  ASSERT_TRUE(salt && salt->has_value());
  EXPECT_EQ(**salt, base::toBytes("salt-bytes"));
  EXPECT_EQ(device->LIDMigrationTimestamp, 1740000000);
  EXPECT_EQ(device->CompanionMetaNonce, "nonce-1");

  // Saved: a reopened database has them.
  auto reopened = testing::DeviceDB::Open(dir, *device->ID);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->device->LIDMigrationTimestamp, 1740000000);
  EXPECT_EQ(reopened->device->CompanionMetaNonce, "nonce-1");

  // A later chunk changes the nonce but not the migration time.
  syncer = std::make_unique<Syncer>(*port);
  chunk.mutable_globalsettings()->set_chatdblidmigrationtimestamp(1760000000);
  chunk.set_companionmetanonce("nonce-2");
  process(chunk);
  EXPECT_EQ(device->LIDMigrationTimestamp, 1740000000);
  EXPECT_EQ(device->CompanionMetaNonce, "nonce-2");
}

TEST_F(HistoryTest, LIDMigrationPayloadStoresPairsAndTime) {
  proto::LIDMigrationMappingSyncPayload payload;
  auto* pair = payload.add_pntolidmappings();
  pair->set_pn(213550000020);
  pair->set_assignedlid(900020);
  pair->set_latestlid(900021);
  payload.set_chatdbmigrationtimestamp(1745000000);
  syncer->ImportLIDMigration(bg(), payload.SerializeAsString());
  EXPECT_EQ(lidFor(pnJID("213550000020")), lidJID("900020"));
  EXPECT_EQ(device->LIDMigrationTimestamp, 1745000000);

  syncer->ImportLIDMigration(bg(), "\xff\xff");
  EXPECT_TRUE(port->lines->has("Failed to unmarshal LID migration mapping sync payload"));
}

// ---- the worker ----

proto::HistorySyncNotification notice(std::string path) {
  proto::HistorySyncNotification n;
  n.set_directpath(std::move(path));
  return n;
}

HistorySync namesChunk(std::string user, std::string name) {
  HistorySync chunk;
  chunk.set_synctype(HistorySync::PUSH_NAME);
  auto* p = chunk.add_pushnames();
  p->set_id(user + "@s.whatsapp.net");
  p->set_pushname(std::move(name));
  return chunk;
}

TEST_F(HistoryTest, InlinePayloadNeedsNoDownload) {
  proto::HistorySyncNotification n = notice("/v/t62/inline");
  const base::Bytes z = zlibOf(namesChunk("213550000030", "Inline"));
  n.set_initialhistbootstrapinlinepayload(std::string(z.begin(), z.end()));
  ASSERT_TRUE(syncer->Queue(n));
  ASSERT_TRUE(port->waitForChunks(1));
  syncer->Close();
  EXPECT_EQ(port->downloads, 0);
  EXPECT_EQ(pushName(pnJID("213550000030")), "Inline");
  EXPECT_EQ(port->chunks[0].Notification->directpath(), "/v/t62/inline");
  EXPECT_EQ(port->chunks[0].Data->pushnames(0).pushname(), "Inline");
}

TEST_F(HistoryTest, BadBlobsAreLoggedAndSkippedKeepingWhatCameBefore) {
  HistorySync big = namesChunk("213550000041", std::string(1000, 'b'));
  {
    std::lock_guard lock(port->mu_);
    port->blobs["/good"] = zlibOf(namesChunk("213550000040", "Before"));
    port->blobs["/not-zlib"] = base::toBytes("not deflated at all");
    port->blobs["/not-history"] = zlibOf(std::string("\x08\x63\x10", 3));
    // One byte past the bound: kMaxInflatedSize zeros and one more.
    port->blobs["/too-big"] = zlibOf(std::string(kMaxInflatedSize + 1, '\0'));
    port->blobs["/after"] = zlibOf(namesChunk("213550000042", "After"));
  }
  ASSERT_TRUE(syncer->Queue(notice("/good")));
  for (const char* p : {"/not-zlib", "/not-history", "/too-big", "/missing", "/after"}) {
    ASSERT_TRUE(syncer->Queue(notice(p)));
  }
  ASSERT_TRUE(port->waitForChunks(2));
  syncer->Close();

  EXPECT_EQ(pushName(pnJID("213550000040")), "Before");
  EXPECT_EQ(pushName(pnJID("213550000042")), "After");
  ASSERT_EQ(port->chunks.size(), 2u);
  EXPECT_EQ(port->deleted, (std::vector<std::string>{"/good|", "/after|"}))
      << "a blob that failed is left on the server";
  for (const char* line : {"Failed to download history sync: failed to prepare to decompress",
                           "Failed to download history sync: failed to unmarshal",
                           "Failed to download history sync: failed to decompress: history sync "
                           "chunk inflates beyond the limit",
                           "Failed to download history sync: failed to download: "}) {
    EXPECT_TRUE(port->lines->has(line)) << line;
  }
}

TEST_F(HistoryTest, DeletionCarriesTheStoredCompanionNonce) {
  HistorySync chunk = namesChunk("213550000050", "N");
  chunk.set_companionmetanonce("nonce-9");
  {
    std::lock_guard lock(port->mu_);
    port->blobs["/first"] = zlibOf(chunk);
    port->blobs["/second"] = zlibOf(namesChunk("213550000051", "M"));
  }
  ASSERT_TRUE(syncer->Queue(notice("/first")));
  ASSERT_TRUE(port->lines->waitFor("Saved companion meta nonce"));
  ASSERT_TRUE(syncer->Queue(notice("/second")));
  ASSERT_TRUE(port->waitForChunks(2));
  syncer->Close();
  ASSERT_EQ(port->deleted.size(), 2u);
  EXPECT_EQ(port->deleted[0], "/first|") << "a chunk's own nonce is not the stored one yet";
  EXPECT_EQ(port->deleted[1], "/second|nonce-9");
}

TEST_F(HistoryTest, WorkerEndsAfterAMinuteIdleAndRestartsOnTheNextNotification) {
  {
    std::lock_guard lock(port->mu_);
    port->blobs["/one"] = zlibOf(namesChunk("213550000060", "One"));
    port->blobs["/two"] = zlibOf(namesChunk("213550000061", "Two"));
  }
  EXPECT_FALSE(syncer->TEST_running());
  ASSERT_TRUE(syncer->Queue(notice("/one")));
  ASSERT_TRUE(port->waitForChunks(1));
  ASSERT_TRUE(port->timers_.waitForAlarmIn(kIdleTimeout));
  port->timers_.advance(kIdleTimeout - 1s);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(syncer->TEST_running()) << "ended before a minute passed";
  port->timers_.advance(1s);
  for (auto until = std::chrono::steady_clock::now() + 5s;
       syncer->TEST_running() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(syncer->TEST_running()) << "still running after a minute idle";

  ASSERT_TRUE(syncer->Queue(notice("/two")));
  ASSERT_TRUE(port->waitForChunks(2)) << "no worker for the next notification";
  syncer->Close();
  EXPECT_EQ(pushName(pnJID("213550000061")), "Two");
}

TEST_F(HistoryTest, AFailureInsideTheWorkerIsLoggedAndWaitingNoticesGetANewWorker) {
  {
    std::lock_guard lock(port->mu_);
    port->blobs["/after"] = zlibOf(namesChunk("213550000070", "After"));
  }
  ASSERT_TRUE(syncer->Queue(notice("/throw")));
  // Queued while the worker runs: no second worker is started for it.
  ASSERT_TRUE(syncer->Queue(notice("/after")));
  port->release.set();
  ASSERT_TRUE(port->waitForChunks(1)) << "the waiting notice was left without a worker";
  syncer->Close();
  EXPECT_TRUE(port->lines->has("E History sync handler panicked: boom"));
  EXPECT_TRUE(port->lines->has(
      "New history sync notifications appeared after loop stopped, restarting loop..."));
  EXPECT_EQ(pushName(pnJID("213550000070")), "After");
}

}  // namespace
}  // namespace corvane::history
