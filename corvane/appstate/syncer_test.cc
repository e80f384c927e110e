#include "corvane/appstate/syncer.h"

#include <deque>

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
    proto::SyncdPatch p;
    p.mutable_version()->set_version(1);
    *p.add_mutations() = m;
    p.mutable_keyid()->set_id(std::string(kKeyID.begin(), kKeyID.end()));
    HashState next{.Version = 1};
    const std::vector<const proto::SyncdMutation*> ms{&p.mutations(0)};
    EXPECT_TRUE(UpdateHash(next.Hash, ms, [](auto) -> base::Result<base::Bytes> {
      return base::Bytes{};
    }));
    const Key32 snap = SnapshotMAC(next, collection, keys_.SnapshotMAC);
    p.set_snapshotmac(std::string(snap.begin(), snap.end()));
    const auto& blob = m.record().value().blob();
    const std::vector<base::Bytes> macs{base::Bytes(blob.end() - 32, blob.end())};
    const Key32 pm = PatchMAC(snap, macs, 1, collection, keys_.PatchMAC);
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

}  // namespace
}  // namespace corvane::appstate
