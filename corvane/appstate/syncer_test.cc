#include "corvane/appstate/syncer.h"

#include <deque>

#include <zlib.h>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "corvane/binary/attrs.h"
#include "corvane/iq/errors.h"
#include "corvane/proto/appstate.pb.h"
#include "corvane/proto/e2e.pb.h"
#include "corvane/testing/device_db.h"
#include "corvane/util/cbcutil.h"

namespace corvane::appstate {
namespace {

const base::Bytes kKeyID{0x00, 0x00, 0x07};

// The client around a real device database, answering iq requests from a script.
class FakeClient final : public ClientPort {
 public:
  explicit FakeClient(std::shared_ptr<Device> d) : device_(std::move(d)) {}

  base::Result<Node> SendIQ(const base::Context&, InfoQuery q) override {
    queries.push_back(q);
    if (answers.empty()) return base::Failf("no answer scripted");
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  base::Status SendNode(const base::Context&, const Node&) override { return {}; }
  std::shared_ptr<Device> device() override { return device_; }
  std::shared_ptr<Logger> log() override { return noopLogger(); }
  base::Time now() override { return clock; }
  base::Context backgroundContext() override { return base::Context::Background(); }
  bool DispatchEvent(const Event& e) override {
    events.push_back(e);
    return false;
  }
  bool spawn(std::function<void()> fn) override {
    fn();  // inline: the tests read what it did right after
    return true;
  }
  base::Result<base::Bytes> downloadBlob(const base::Context&,
                                         const proto::ExternalBlobReference&) override {
    return base::Failf("no download scripted");
  }
  base::Status sendPeerMessage(const base::Context&, const proto::Message& m) override {
    peerMessages.push_back(m);
    return {};
  }
  void pushNameChanged(const base::Context&) override { ++pushNameChanges; }

  std::deque<base::Result<Node>> answers;
  std::vector<InfoQuery> queries;
  std::vector<Event> events;
  std::vector<proto::Message> peerMessages;
  int pushNameChanges = 0;
  base::Time clock = base::Time::FromUnix(1'800'000'000);

 private:
  std::shared_ptr<Device> device_;
};

class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testing::DeviceDB::Open(dir_, NewJID("15550001", DefaultUserServer));
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    client_ = std::make_unique<FakeClient>(db_.device);
    syncer_ = std::make_unique<Syncer>(*client_);
  }

  void shareKey() {
    ASSERT_TRUE(db_.device->AppStateKeys->PutAppStateSyncKey(
        base::Context::Background(), kKeyID, AppStateSyncKey{.Data = keyData_, .Timestamp = 1}));
  }

  proto::SyncdMutation pushName(const std::string& name) {
    proto::SyncActionData data;
    data.set_index(R"(["setting_pushName"])");
    data.mutable_value()->mutable_pushnamesetting()->set_name(name);
    return setMutation(data);
  }

  proto::SyncdMutation setMutation(const proto::SyncActionData& data) {
    const std::string plain = data.SerializeAsString();
    base::Bytes blob(16, 0x5a);
    auto ct = cbcutil::Encrypt(keys_.ValueEncryption, blob, base::asBytes(plain));
    blob.insert(blob.end(), ct->begin(), ct->end());
    const Key32 mac = ContentMAC(Operation::kSet, blob, kKeyID, keys_.ValueMAC);
    blob.insert(blob.end(), mac.begin(), mac.end());
    const Key32 index = IndexMAC(base::asBytes(data.index()), keys_.Index);
    proto::SyncdMutation m;
    m.set_operation(proto::SyncdMutation::SET);
    m.mutable_record()->mutable_index()->set_blob(std::string(index.begin(), index.end()));
    m.mutable_record()->mutable_value()->set_blob(std::string(blob.begin(), blob.end()));
    m.mutable_record()->mutable_keyid()->set_id(std::string(kKeyID.begin(), kKeyID.end()));
    return m;
  }

  // The server's answer carrying one patch from the empty state to version 1.
  Node answerWithPatch(const std::string& collection, proto::SyncdMutation m) {
    return answerWithPatch(collection, {std::move(m)}, 1);
  }

  // The answer carrying one patch to `version` over a state whose hash is all zeros (the empty
  // state when version is 1), setting indexes not set before.
  Node answerWithPatch(const std::string& collection,
                       const std::vector<proto::SyncdMutation>& mutations,
                       std::uint64_t version) {
    proto::SyncdPatch p;
    p.mutable_version()->set_version(version);
    for (const auto& m : mutations) *p.add_mutations() = m;
    p.mutable_keyid()->set_id(std::string(kKeyID.begin(), kKeyID.end()));
    HashState next{.Version = version};
    std::vector<const proto::SyncdMutation*> ms;
    std::vector<base::Bytes> macs;
    for (const auto& m : p.mutations()) {
      ms.push_back(&m);
      const auto& blob = m.record().value().blob();
      macs.emplace_back(blob.end() - 32, blob.end());
    }
    EXPECT_TRUE(UpdateHash(next.Hash, ms, [](auto) -> base::Result<base::Bytes> {
      return base::Bytes{};
    }));
    const Key32 snap = SnapshotMAC(next, collection, keys_.SnapshotMAC);
    p.set_snapshotmac(std::string(snap.begin(), snap.end()));
    const Key32 pm = PatchMAC(snap, macs, version, collection, keys_.PatchMAC);
    p.set_patchmac(std::string(pm.begin(), pm.end()));
    const std::string bytes = p.SerializeAsString();
    Node patch{.Tag = "patch", .Content = base::toBytes(bytes)};
    Node patches{.Tag = "patches", .Content = std::vector<Node>{patch}};
    Node col{.Tag = "collection",
             .Attrs = {{"name", collection}},
             .Content = std::vector<Node>{patches}};
    return Node{.Tag = "iq", .Content = std::vector<Node>{
                                 Node{.Tag = "sync", .Content = std::vector<Node>{col}}}};
  }

  static const Node& collectionOf(const InfoQuery& q) {
    return std::get<std::vector<Node>>(std::get<std::vector<Node>>(q.Content)[0].Content)[0];
  }

  testing::DeviceDir dir_;
  testing::DeviceDB db_;
  std::unique_ptr<FakeClient> client_;
  std::unique_ptr<Syncer> syncer_;
  const base::Bytes keyData_ = base::Bytes(32, 0x33);
  const ExpandedKeys keys_ = ExpandKeys(keyData_);
};

TEST_F(SyncerTest, FirstFetchSetsThePushNameAndLaterFetchesAskFromTheStoredVersion) {
  shareKey();
  client_->answers.push_back(answerWithPatch("critical_block", pushName("Owner Shop")));
  auto st = syncer_->FetchAppState(base::Context::Background(), "critical_block", false, false);
  ASSERT_TRUE(st) << st.error().text();

  const Node& first = collectionOf(client_->queries.at(0));
  EXPECT_EQ(first.AttrGetter().OptionalString("return_snapshot"), "true");
  EXPECT_FALSE(first.Attrs.contains("version"));
  // Set and saved even in a full sync, where no events are collected.
  EXPECT_EQ(db_.device->PushName, "Owner Shop");
  EXPECT_EQ(client_->pushNameChanges, 1);
  auto reopened = db_.container->GetFirstDevice(base::Context::Background());
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->PushName, "Owner Shop");
  ASSERT_EQ(client_->events.size(), 1u);
  const auto* done = std::get_if<events::AppStateSyncComplete>(&client_->events[0]);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->Version, 1u);

  // With the only-when-unsynced flag a stored collection is left alone.
  ASSERT_TRUE(syncer_->FetchAppState(base::Context::Background(), "critical_block", false, true));
  EXPECT_EQ(client_->queries.size(), 1u);

  client_->answers.push_back(Node{
      .Tag = "iq",
      .Content = std::vector<Node>{Node{
          .Tag = "sync",
          .Content = std::vector<Node>{Node{.Tag = "collection",
                                            .Attrs = {{"name", "critical_block"}}}}}}});
  ASSERT_TRUE(syncer_->FetchAppState(base::Context::Background(), "critical_block", false, false));
  const Node& second = collectionOf(client_->queries.at(1));
  EXPECT_EQ(second.AttrGetter().OptionalString("return_snapshot"), "false");
  EXPECT_EQ(second.AttrGetter().OptionalString("version"), "1");
}

// Stars and labels only become events; a WASA root secret, whose layout inside its action this
// client does not know, leaves the chat's stored secret ID as it was.
TEST_F(SyncerTest, AnIncrementalPatchReportsAStarAndStoresNoGuessedRootSecret) {
  shareKey();
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(db_.device->AppState->PutAppStateVersion(ctx, "regular_high", 1, Hash128{}));
  const JID chat = NewJID("15550002", DefaultUserServer);
  proto::SyncActionData star;
  star.set_index(R"(["star","15550002@s.whatsapp.net","MSG1","1","0"])");
  star.mutable_value()->set_timestamp(1'800'000'000'000);
  proto::SyncActionData secret;
  secret.set_index(R"(["wasa_root_secret","15550002@s.whatsapp.net"])");
  ASSERT_TRUE(secret.mutable_value()->mutable_wasarootsecretaction()->ParseFromString(
      std::string("\x0a\x03" "abc", 5)));
  client_->answers.push_back(
      answerWithPatch("regular_high", {setMutation(star), setMutation(secret)}, 2));

  auto st = syncer_->FetchAppState(ctx, "regular_high", false, false);
  ASSERT_TRUE(st) << st.error().text();

  std::vector<const events::Star*> stars;
  for (const auto& e : client_->events) {
    if (const auto* s = std::get_if<events::Star>(&e)) stars.push_back(s);
  }
  ASSERT_EQ(stars.size(), 1u);
  EXPECT_EQ(stars[0]->ChatJID, chat);
  EXPECT_EQ(stars[0]->MessageID, "MSG1");
  EXPECT_TRUE(stars[0]->IsFromMe);
  EXPECT_TRUE(stars[0]->SenderJID.IsZero());
  EXPECT_EQ(stars[0]->Timestamp, base::Time::FromUnix(1'800'000'000));
  EXPECT_FALSE(stars[0]->FromFullSync);
  EXPECT_EQ(*db_.device->ChatSettings->GetWASARootSecretID(ctx, chat), "");
}

// The client makes its syncer when it is created, before a fresh device links and gets its
// stores: the keys shared after linking must still be found.
TEST_F(SyncerTest, ASyncerMadeBeforeLinkingFindsTheKeysSharedAfter) {
  auto stores = db_.device->AppStateKeys;
  db_.device->AppStateKeys = nullptr;  // a device not linked yet
  Syncer early(*client_);
  client_->answers.push_back(answerWithPatch("critical_block", pushName("Owner Shop")));
  auto unlinked = early.FetchAppState(base::Context::Background(), "critical_block", false, false);
  ASSERT_FALSE(unlinked);
  EXPECT_TRUE(unlinked.error().Is(kErrNoKeyStore)) << unlinked.error().text();

  db_.device->AppStateKeys = stores;  // linking binds them
  shareKey();
  client_->answers.push_back(answerWithPatch("critical_block", pushName("Owner Shop")));
  auto st = early.FetchAppState(base::Context::Background(), "critical_block", false, false);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(db_.device->PushName, "Owner Shop");
}

TEST_F(SyncerTest, TooManyRequestsWithABackOffHoldsTheNextFetch) {
  auto errorNode = std::make_shared<const Node>(
      Node{.Tag = "error", .Attrs = {{"code", "429"}, {"backoff", "60"}}});
  client_->answers.push_back(base::Fail(
      base::Error::Typed(IQError{.Code = 429, .Text = "rate-overlimit", .ErrorNode = errorNode})));
  ASSERT_FALSE(syncer_->FetchAppState(base::Context::Background(), "regular", false, false));

  auto held = syncer_->FetchAppState(base::Context::Background(), "regular", false, false);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().Is(kErrRateLimited)) << held.error().text();
  EXPECT_EQ(client_->queries.size(), 1u) << "nothing is asked during the back-off";

  client_->clock = client_->clock.add(std::chrono::seconds(61));
  (void)syncer_->FetchAppState(base::Context::Background(), "regular", false, false);
  EXPECT_EQ(client_->queries.size(), 2u);
}

TEST_F(SyncerTest, AMissingKeyIsRequestedOnceADay) {
  // No key stored: decoding fails and the phone is asked for the key.
  for (int round = 0; round < 2; ++round) {
    client_->answers.push_back(answerWithPatch("critical_block", pushName("X")));
    auto st = syncer_->FetchAppState(base::Context::Background(), "critical_block", false, false);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrKeyNotFound)) << st.error().text();
  }
  ASSERT_EQ(client_->peerMessages.size(), 1u);
  const auto& req = client_->peerMessages[0].protocolmessage();
  EXPECT_EQ(req.type(), proto::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
  ASSERT_EQ(req.appstatesynckeyrequest().keyids_size(), 1);
  EXPECT_EQ(base::toBytes(req.appstatesynckeyrequest().keyids(0).keyid()), kKeyID);
  EXPECT_EQ(db_.device->PushName, "") << "nothing of a failed patch is applied";

  client_->clock = client_->clock.add(kKeyRequestInterval + std::chrono::seconds(1));
  client_->answers.push_back(answerWithPatch("critical_block", pushName("X")));
  (void)syncer_->FetchAppState(base::Context::Background(), "critical_block", false, false);
  EXPECT_EQ(client_->peerMessages.size(), 2u);
}

TEST_F(SyncerTest, AKeyShareAnsweringARequestFetchesEveryCollection) {
  client_->answers.push_back(answerWithPatch("critical_block", pushName("X")));
  (void)syncer_->FetchAppState(base::Context::Background(), "critical_block", false, false);
  ASSERT_EQ(client_->peerMessages.size(), 1u);

  proto::AppStateSyncKeyShare share;
  auto* k = share.add_keys();
  k->mutable_keyid()->set_keyid(std::string(kKeyID.begin(), kKeyID.end()));
  k->mutable_keydata()->set_keydata(std::string(keyData_.begin(), keyData_.end()));
  k->mutable_keydata()->set_timestamp(5);
  client_->answers.push_back(answerWithPatch("critical_block", pushName("Owner")));
  syncer_->HandleKeyShare(base::Context::Background(), share);
  EXPECT_EQ(db_.device->PushName, "Owner");
  // Every collection was asked for, although none but the first has an answer scripted.
  EXPECT_EQ(client_->queries.size(), 1u + kCollections.size());
}

// ---- the phone's plain copy of a collection ----

base::Bytes gzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  base::Bytes out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

class RecoveryTest : public SyncerTest {
 protected:
  // The phone's copy of critical_block at `version` holding its push name `name`.
  proto::SyncdSnapshotRecovery copy(std::uint64_t version, const std::string& name) {
    proto::SyncdSnapshotRecovery r;
    r.mutable_version()->set_version(version);
    r.set_collectionname("critical_block");
    auto* rec = r.add_mutationrecords();
    rec->mutable_value()->set_index(R"(["setting_pushName"])");
    rec->mutable_value()->mutable_value()->mutable_pushnamesetting()->set_name(name);
    rec->mutable_keyid()->set_id(std::string(kKeyID.begin(), kKeyID.end()));
    rec->set_mac(std::string(32, 'v'));
    r.set_collectionlthash(std::string(128, 'h'));
    return r;
  }
  base::Status recover(const proto::SyncdSnapshotRecovery& r, bool compressed) {
    const std::string bytes = r.SerializeAsString();
    const base::Bytes sent = compressed ? gzip(bytes) : base::toBytes(bytes);
    return syncer_->HandleRecovery(base::Context::Background(), sent, compressed);
  }
  AppStateVersion stored() {
    auto v = db_.device->AppState->GetAppStateVersion(base::Context::Background(),
                                                      "critical_block");
    EXPECT_TRUE(v);
    return v ? *v : AppStateVersion{};
  }
};

TEST_F(RecoveryTest, ACopyNewerThanTheStoredStateReplacesItAndAppliesItsRecords) {
  shareKey();
  ASSERT_TRUE(recover(copy(7, "Owner Shop"), /*compressed=*/true));
  EXPECT_EQ(db_.device->PushName, "Owner Shop");
  const auto v = stored();
  EXPECT_EQ(v.Version, 7u);
  EXPECT_EQ(v.Hash, [] { Hash128 h; h.fill('h'); return h; }());
  // The pair is kept under the index MAC computed here, so later patches find it.
  const Key32 indexMAC =
      IndexMAC(base::asBytes(std::string(R"(["setting_pushName"])")), keys_.Index);
  auto mac = db_.device->AppState->GetAppStateMutationMAC(base::Context::Background(),
                                                          "critical_block", indexMAC);
  ASSERT_TRUE(mac);
  EXPECT_EQ(*mac, base::Bytes(32, 'v'));
  bool named = false;
  for (const auto& e : client_->events) {
    if (const auto* p = std::get_if<events::PushNameSetting>(&e)) named = p->Name == "Owner Shop";
  }
  EXPECT_TRUE(named);

  // A copy no newer than what is stored is ignored, in plain or compressed.
  ASSERT_TRUE(recover(copy(7, "Stale"), false));
  ASSERT_TRUE(recover(copy(3, "Older"), true));
  EXPECT_EQ(db_.device->PushName, "Owner Shop");
  EXPECT_EQ(stored().Version, 7u);
}

TEST_F(RecoveryTest, ABrokenCopyIsRefusedWithNothingStored) {
  shareKey();
  const std::string good = copy(4, "X").SerializeAsString();
  base::Bytes truncated = gzip(good);
  truncated.resize(truncated.size() / 2);
  auto shortHash = copy(4, "X");
  shortHash.set_collectionlthash(std::string(127, 'h'));
  auto badIndex = copy(4, "X");
  badIndex.mutable_mutationrecords(0)->mutable_value()->set_index(R"({"a":1})");
  auto unknownKey = copy(4, "X");
  unknownKey.mutable_mutationrecords(0)->mutable_keyid()->set_id("\x09\x09");
  struct Case {
    const char* name;
    base::Bytes sent;
    bool compressed;
    const char* error;
  } cases[] = {
      {"not gzip", base::toBytes(good), true, "failed to start decompressing"},
      {"truncated gzip", truncated, true, "failed to decompress"},
      {"short hash", base::toBytes(shortHash.SerializeAsString()), false,
       "invalid lthash length: 127"},
      {"index not texts", base::toBytes(badIndex.SerializeAsString()), false,
       "failed to unmarshal index of mutation #1"},
      {"unknown key", base::toBytes(unknownKey.SerializeAsString()), false,
       "didn't find app state key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = syncer_->HandleRecovery(base::Context::Background(), c.sent, c.compressed);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find(c.error), std::string::npos) << st.error().text();
    EXPECT_EQ(stored().Version, 0u);
    EXPECT_EQ(db_.device->PushName, "");
  }
  // The key the copy needs is asked of the phone.
  ASSERT_EQ(client_->peerMessages.size(), 1u);
  EXPECT_EQ(client_->peerMessages[0].protocolmessage().appstatesynckeyrequest().keyids(0).keyid(),
            "\x09\x09");
}

}  // namespace
}  // namespace corvane::appstate
