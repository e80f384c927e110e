// App-state sync against the stand-in's phone: the phone writes its collections with its own
// encryption, MACs and LTHash, the client fetches, verifies and applies them. Each fault of the
// stand-in shows its outcome: a rejected answer applies and stores nothing and the next sync
// heals; the one LTHash mismatch a valid patch MAC vouches for is taken; a key the client lacks
// is asked of the phone; a 429 holds the collection for its back-off.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "corvane/store/sqlstore/db.h"
#include "sim/wa/app_state.h"
#include "tests/standin_client.h"

namespace velkor::testing {
namespace {

using sim::wa::AppStateFault;
using sim::wa::kCriticalBlock;
using sim::wa::kCriticalUnblockLow;
using sim::wa::kRegularHigh;

const corvane::JID kAlice{.User = "213661000001", .Server = "s.whatsapp.net"};
const corvane::JID kBob{.User = "213661000002", .Server = "s.whatsapp.net"};

// Every line the client logs, for the tests that look for its failures and warnings.
class RecordingLogger final : public corvane::Logger {
 public:
  void error(std::string_view t) override { add(t); }
  void warn(std::string_view t) override { add(t); }
  void info(std::string_view t) override { add(t); }
  void debug(std::string_view t) override { add(t); }
  std::shared_ptr<Logger> Sub(std::string_view) override { return self_.lock(); }

  static std::shared_ptr<RecordingLogger> Make() {
    auto l = std::make_shared<RecordingLogger>();
    l->self_ = l;
    return l;
  }
  // The first line containing `part` logged after the `from`th line, waiting for it.
  std::optional<std::string> wait(std::string_view part, std::size_t from = 0,
                                  std::chrono::nanoseconds timeout = kLoopbackWait) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        base::MutexLock lock(mu_);
        for (std::size_t i = from; i < lines_.size(); ++i) {
          if (lines_[i].find(part) != std::string::npos) return lines_[i];
        }
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::size_t size() {
    base::MutexLock lock(mu_);
    return lines_.size();
  }

 private:
  void add(std::string_view t) {
    base::MutexLock lock(mu_);
    lines_.emplace_back(t);
  }
  base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  std::weak_ptr<RecordingLogger> self_;
};

class AppStateCrossTest : public StandInClientTest {
 protected:
  AppStateCrossTest() { log_ = lines_ = RecordingLogger::Make(); }

  sim::wa::PhoneAppState& phone() { return service().AppState(); }

  // The phone shares its keys; the client fetches all five collections, empty so far.
  void shareKeys() {
    ASSERT_TRUE(service().ShareAppStateKeys());
    for (auto name : corvane::appstate::kCollections) {
      auto done = events_->wait<ev::AppStateSyncComplete>(kLoopbackWait);
      ASSERT_TRUE(done) << "no full sync of " << name;
      EXPECT_EQ(done->Version, 0u);
    }
  }

  corvane::AppStateVersion stored(std::string_view name) {
    auto v = device_->AppState->GetAppStateVersion(base::Context::Background(), std::string(name));
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : corvane::AppStateVersion{};
  }
  // Waits until the client holds `name` at `version`.
  bool waitVersion(std::string_view name, std::uint64_t version) {
    for (auto until = std::chrono::steady_clock::now() + kLoopbackWait;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (stored(name).Version == version) return true;
    }
    ADD_FAILURE() << name << " never reached v" << version << " (at v" << stored(name).Version
                  << ")";
    return false;
  }
  // Waits for the end of the full sync of `name` at `version`, after which all of it is applied
  // (its version is stored before its mutations take effect).
  bool waitFullSync(std::string_view name, std::uint64_t version) {
    const auto until = std::chrono::steady_clock::now() + kLoopbackWait;
    while (auto done = events_->wait<ev::AppStateSyncComplete>(
               until - std::chrono::steady_clock::now())) {
      if (done->Name == name && done->Version == version) return true;
    }
    ADD_FAILURE() << "no full sync of " << name << " to v" << version;
    return false;
  }
  // The stored state of `name` is the phone's, hash included.
  void expectInStep(std::string_view name) {
    const auto v = stored(name);
    EXPECT_EQ(v.Version, phone().Version(name));
    EXPECT_EQ(v.Hash, phone().Hash(name).bytes()) << name << " hash differs from the phone's";
  }

  // The push name of the device as saved. Mutations are applied after their version is stored,
  // so a test that saw the version waits for the name too.
  std::string storedName() {
    std::string out;
    EXPECT_TRUE(container_->db().Query(base::Context::Background(),
                                       "SELECT push_name FROM corvane_device", {},
                                       [&](const corvane::sqlstore::Row& r) -> base::Status {
                                         out = r.text(0);
                                         return {};
                                       }));
    return out;
  }
  bool waitName(const std::string& want) {
    for (auto until = std::chrono::steady_clock::now() + kLoopbackWait;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (storedName() == want) return true;
    }
    ADD_FAILURE() << "push name never became " << want << " (is " << storedName() << ")";
    return false;
  }

  corvane::ContactInfo contact(const corvane::JID& jid) {
    auto c = device_->Contacts->GetContact(base::Context::Background(), jid);
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : corvane::ContactInfo{};
  }
  // A column (or expression) of the chat's stored settings; "none" without a row.
  std::string chatSetting(const corvane::JID& chat, const std::string& column) {
    std::string out = "none";
    EXPECT_TRUE(container_->db().Query(
        base::Context::Background(),
        "SELECT " + column + " FROM corvane_chat_settings WHERE chat_jid = ?", {chat.String()},
        [&](const corvane::sqlstore::Row& r) -> base::Status {
          out = r.text(0);
          return {};
        }));
    return out;
  }

  std::shared_ptr<RecordingLogger> lines_;
};

TEST_F(AppStateCrossTest, ThePhonesSettingsReachTheDeviceRecordTheStoresAndTheEvents) {
  shareKeys();
  // First writes: each collection is new to the client and comes as a snapshot (no events).
  ASSERT_TRUE(phone().SetPushName("Dar Amina"));
  ASSERT_TRUE(waitFullSync(kCriticalBlock, 1));
  EXPECT_EQ(storedName(), "Dar Amina");
  // With a name, the client announces itself.
  EXPECT_TRUE(service().WaitClientStanzas(
      [](const std::vector<sim::wa::ClientStanzaRecord>& records) {
        for (const auto& r : records) {
          if (r.stanza.tag == "presence" && r.stanza.attr("type") == "available" &&
              r.stanza.attr("name") == "Dar Amina") {
            return true;
          }
        }
        return false;
      },
      kLoopbackWait));

  ASSERT_TRUE(phone().Commit(
      kCriticalUnblockLow,
      {sim::wa::AppStateMutation{.index = {"contact", kAlice.String()},
                                 .value = [] {
                                   pb::SyncActionValue v;
                                   v.mutable_contactaction()->set_fullname("Amina Benali");
                                   v.mutable_contactaction()->set_firstname("Amina");
                                   return v;
                                 }()},
       sim::wa::AppStateMutation{.index = {"contact", kBob.String()}, .value = [] {
                                   pb::SyncActionValue v;
                                   v.mutable_contactaction()->set_fullname("Karim Haddad");
                                   return v;
                                 }()}}));
  ASSERT_TRUE(waitFullSync(kCriticalUnblockLow, 1));
  EXPECT_EQ(contact(kAlice).FullName, "Amina Benali");
  EXPECT_EQ(contact(kAlice).FirstName, "Amina");
  EXPECT_EQ(contact(kBob).FullName, "Karim Haddad");

  ASSERT_TRUE(phone().Mute(kAlice.String(), -1));
  ASSERT_TRUE(waitFullSync(kRegularHigh, 1));
  EXPECT_EQ(chatSetting(kAlice, "muted_until"), "-1");

  // Later writes come as patches from the stored version, with their events.
  ASSERT_TRUE(phone().SetPushName("Dar Amina Oran"));
  auto named = events_->wait<ev::PushNameSetting>(kLoopbackWait);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Name, "Dar Amina Oran");
  EXPECT_FALSE(named->FromFullSync);
  EXPECT_EQ(device_->PushName, "Dar Amina Oran");

  ASSERT_TRUE(phone().SetContactName(kBob.String(), "Karim H.", "Karim"));
  auto renamed = events_->wait<ev::Contact>(kLoopbackWait);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->JID, kBob);
  EXPECT_EQ(renamed->FullName, "Karim H.");
  ASSERT_TRUE(phone().RemoveContact(kAlice.String()));
  auto removed = events_->wait<ev::Contact>(kLoopbackWait);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->Removed);
  EXPECT_EQ(contact(kAlice).FullName, "");

  const std::int64_t untilMs = 1'900'000'000'000;
  ASSERT_TRUE(phone().Mute(kAlice.String(), untilMs));
  auto muted = events_->wait<ev::Mute>(kLoopbackWait);
  ASSERT_TRUE(muted);
  EXPECT_TRUE(muted->Muted);
  EXPECT_EQ(muted->MutedUntil.unix(), untilMs / 1000);
  EXPECT_EQ(chatSetting(kAlice, "muted_until"), std::to_string(untilMs / 1000));

  ASSERT_TRUE(phone().Pin(kAlice.String(), true));
  ASSERT_TRUE(waitFullSync(sim::wa::kRegularLow, 1));
  ASSERT_TRUE(phone().Archive(kAlice.String(), true));
  auto archived = events_->wait<ev::Archive>(kLoopbackWait);
  ASSERT_TRUE(archived);
  EXPECT_TRUE(archived->Archived);
  EXPECT_EQ(chatSetting(kAlice, "pinned || ',' || archived"), "1,1");

  ASSERT_TRUE(phone().SetNctSalt({1, 2, 3}));
  ASSERT_TRUE(waitFullSync(sim::wa::kRegular, 1));
  auto salt = device_->NCTSalt->GetNCTSalt(base::Context::Background());
  ASSERT_TRUE(salt && *salt);
  EXPECT_EQ(**salt, (base::Bytes{1, 2, 3}));

  for (auto name : corvane::appstate::kCollections) expectInStep(name);
  const auto answers = phone().Answers();
  for (const auto& a : answers) EXPECT_TRUE(a.problems.empty()) << a.problems.front();
}

// Stars and labels change nothing the client stores; they reach the program as events with the
// message and label the phone's index names, and with the action as the phone wrote it.
TEST_F(AppStateCrossTest, ThePhonesStarsAndLabelsArriveAsEvents) {
  shareKeys();
  const corvane::JID group{.User = "120363000000000001", .Server = "g.us"};
  const std::string starred = "\x08\x01";  // the phone's own field, unknown to the client
  auto star = [&](const corvane::JID& chat, const std::string& id, const std::string& sender) {
    pb::SyncActionValue v;
    EXPECT_TRUE(v.mutable_staraction()->ParseFromString(starred));
    return sim::wa::AppStateMutation{.index = {"star", chat.String(), id, "0", sender},
                                     .value = v};
  };
  ASSERT_TRUE(phone().Commit(kRegularHigh, {star(kAlice, "3EB0A1", "0")}));
  ASSERT_TRUE(waitFullSync(kRegularHigh, 1));  // a snapshot: applied without events

  ASSERT_TRUE(phone().Commit(
      kRegularHigh,
      {star(group, "3EB0B2", kBob.String()),
       sim::wa::AppStateMutation{.index = {"label_jid", "4", group.String()}},
       sim::wa::AppStateMutation{.index = {"label_message", "4", kAlice.String(), "3EB0A1",
                                           "0", "0"}}}));
  auto got = events_->wait<ev::Star>(kLoopbackWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ChatJID, group);
  EXPECT_EQ(got->SenderJID, kBob);
  EXPECT_EQ(got->MessageID, "3EB0B2");
  EXPECT_FALSE(got->IsFromMe);
  EXPECT_FALSE(got->FromFullSync);
  ASSERT_NE(got->Action, nullptr);
  EXPECT_EQ(got->Action->SerializeAsString(), starred);
  auto labelled = events_->wait<ev::LabelAssociationChat>(kLoopbackWait);
  ASSERT_TRUE(labelled);
  EXPECT_EQ(labelled->JID, group);
  EXPECT_EQ(labelled->LabelID, "4");
  auto message = events_->wait<ev::LabelAssociationMessage>(kLoopbackWait);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->JID, kAlice);
  EXPECT_EQ(message->MessageID, "3EB0A1");
  EXPECT_FALSE(events_->wait<ev::Star>(kQuiet)) << "the snapshot's star was reported";
  expectInStep(kRegularHigh);
}

TEST_F(AppStateCrossTest, ARestartFetchesOnlyFromTheStoredVersion) {
  shareKeys();
  ASSERT_TRUE(phone().SetPushName("Dar Amina"));
  ASSERT_TRUE(waitVersion(kCriticalBlock, 1));
  ASSERT_TRUE(phone().SetPushName("Dar Amina Oran"));
  ASSERT_TRUE(waitVersion(kCriticalBlock, 2));
  ASSERT_TRUE(waitName("Dar Amina Oran"));

  disconnect();
  device_.reset();
  openDevice();  // the record as stored
  EXPECT_EQ(device_->PushName, "Dar Amina Oran");
  // Meanwhile the phone writes three more, one with its mutations on the media hosts, and
  // answers two patches at a time.
  const std::size_t before = phone().Answers().size();
  phone().SetPatchesPerAnswer(2);
  ASSERT_TRUE(phone().SetPushName("Dar Amina Alger"));
  ASSERT_TRUE(phone().Commit(kCriticalBlock,
                             {sim::wa::AppStateMutation{.index = {"setting_pushName"}, .value = [] {
                               pb::SyncActionValue v;
                               v.mutable_pushnamesetting()->set_name("Dar Amina Blida");
                               return v;
                             }()}},
                             {.external = true}));
  ASSERT_TRUE(phone().SetPushName("Dar Amina Setif"));
  connect();
  ASSERT_TRUE(client_->AppState().FetchAppState(base::Context::Background(),
                                                std::string(kCriticalBlock), false, false));
  EXPECT_EQ(device_->PushName, "Dar Amina Setif");
  expectInStep(kCriticalBlock);

  const auto answers = phone().Answers();
  ASSERT_GT(answers.size(), before);
  EXPECT_EQ(answers[before].versionAsked, 2u);
  std::vector<std::uint64_t> patches;
  bool more = false;
  for (std::size_t i = before; i < answers.size(); ++i) {
    EXPECT_FALSE(answers[i].snapshotAsked);
    EXPECT_GE(answers[i].versionAsked.value_or(0), 2u);
    patches.insert(patches.end(), answers[i].patches.begin(), answers[i].patches.end());
    more = more || answers[i].hasMore;
  }
  EXPECT_EQ(patches, (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_TRUE(more);

  // A share nobody asked for fetches only the collections not stored yet.
  const std::size_t beforeShare = phone().Answers().size();
  events_->clear();
  ASSERT_TRUE(service().ShareAppStateKeys());
  for (std::size_t i = 0; i + 1 < corvane::appstate::kCollections.size(); ++i) {
    ASSERT_TRUE(events_->wait<ev::AppStateSyncComplete>(kLoopbackWait));
  }
  EXPECT_FALSE(events_->wait<ev::AppStateSyncComplete>(kQuiet));
  const auto afterShare = phone().Answers();
  for (std::size_t i = beforeShare; i < afterShare.size(); ++i) {
    EXPECT_NE(afterShare[i].collection, kCriticalBlock);
  }
}

// Within one patch a SET and a REMOVE of the same index leave no pair behind, and a second SET
// replaces the first: the pairs the client keeps must be the phone's, or the hash of a later
// patch over those indexes stops matching and the patch is refused.
TEST_F(AppStateCrossTest, PairsSetAndRemovedWithinAPatchKeepTheHashInStep) {
  shareKeys();
  auto contactSet = [](const corvane::JID& jid, const std::string& full) {
    pb::SyncActionValue v;
    v.mutable_contactaction()->set_fullname(full);
    return sim::wa::AppStateMutation{.index = {"contact", jid.String()}, .value = v};
  };
  auto contactRemove = [](const corvane::JID& jid) {
    return sim::wa::AppStateMutation{.op = sim::wa::AppStateOp::kRemove,
                                     .index = {"contact", jid.String()}};
  };
  ASSERT_TRUE(phone().Commit(kCriticalUnblockLow, {contactSet(kBob, "Karim")}));
  ASSERT_TRUE(waitVersion(kCriticalUnblockLow, 1));
  ASSERT_TRUE(phone().Commit(kCriticalUnblockLow,
                             {contactSet(kAlice, "Amina"), contactRemove(kAlice),
                              contactSet(kBob, "Karim H."), contactSet(kBob, "Karim Haddad")}));
  ASSERT_TRUE(waitVersion(kCriticalUnblockLow, 2));
  expectInStep(kCriticalUnblockLow);
  // A later patch over both indexes subtracts what the client kept for them.
  ASSERT_TRUE(phone().Commit(kCriticalUnblockLow,
                             {contactSet(kAlice, "Amina Benali"), contactRemove(kBob)}));
  ASSERT_TRUE(waitVersion(kCriticalUnblockLow, 3));
  expectInStep(kCriticalUnblockLow);
  for (auto until = std::chrono::steady_clock::now() + kLoopbackWait;
       contact(kBob).FullName != "" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);  // the mutations take effect after the version is stored
  }
  EXPECT_EQ(contact(kAlice).FullName, "Amina Benali");
  EXPECT_EQ(contact(kBob).FullName, "");
}

// One fault of the stand-in on one answer of critical_block, and what the client makes of it.
struct FaultCase {
  const char* name;
  AppStateFault fault;
  bool onSnapshot;  // the faulted answer is the first (full) sync, else a patch over v1
  bool accepted;
  const char* logged;       // in the line the client logs
  bool errorEvent;          // an AppStateSyncError is dispatched
};

class AppStateFaultTest : public AppStateCrossTest,
                          public ::testing::WithParamInterface<FaultCase> {};

TEST_P(AppStateFaultTest, ARejectedAnswerKeepsTheStateAndTheNextSyncHeals) {
  const FaultCase& c = GetParam();
  shareKeys();
  if (!c.onSnapshot) {
    ASSERT_TRUE(phone().SetPushName("Dar Amina"));
    ASSERT_TRUE(waitVersion(kCriticalBlock, 1));
    ASSERT_TRUE(waitName("Dar Amina"));
  }
  const auto before = stored(kCriticalBlock);
  const std::string nameBefore = storedName();
  const std::size_t linesBefore = lines_->size();
  events_->clear();

  phone().Fail({.fault = c.fault, .collection = std::string(kCriticalBlock)});
  ASSERT_TRUE(phone().SetPushName("Dar Amina Oran"));
  ASSERT_TRUE(lines_->wait(c.logged, linesBefore)) << "no log line with: " << c.logged;
  ASSERT_EQ(phone().Answers().back().fault, c.fault);

  if (c.accepted) {
    ASSERT_TRUE(waitVersion(kCriticalBlock, before.Version + 1));
    EXPECT_TRUE(waitName("Dar Amina Oran"));
    expectInStep(kCriticalBlock);  // the client's own hash, not the one claimed
    EXPECT_FALSE(events_->wait<ev::AppStateSyncError>(kQuiet));
    return;
  }
  ASSERT_TRUE(lines_->wait("Failed to sync app state after notification", linesBefore));
  const auto after = stored(kCriticalBlock);
  EXPECT_EQ(after.Version, before.Version);
  EXPECT_EQ(after.Hash, before.Hash);
  EXPECT_EQ(storedName(), nameBefore);
  auto error = events_->wait<ev::AppStateSyncError>(c.errorEvent ? kLoopbackWait : kQuiet);
  ASSERT_EQ(error.has_value(), c.errorEvent);
  if (error) {
    EXPECT_EQ(error->Name, kCriticalBlock);
    EXPECT_EQ(error->FullSync, c.onSnapshot);
    EXPECT_NE(error->Error.text().find(c.logged), std::string::npos) << error->Error.text();
  }

  // The next change brings both.
  ASSERT_TRUE(phone().SetPushName("Dar Amina Alger"));
  ASSERT_TRUE(waitVersion(kCriticalBlock, phone().Version(kCriticalBlock)));
  EXPECT_TRUE(waitName("Dar Amina Alger"));
  expectInStep(kCriticalBlock);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AppStateFaultTest,
    ::testing::Values(
        FaultCase{"SnapshotIndexMac", AppStateFault::kIndexMac, true, false,
                  "mismatching index MAC", true},
        FaultCase{"SnapshotContentMac", AppStateFault::kContentMac, true, false,
                  "mismatching content MAC", true},
        FaultCase{"SnapshotMac", AppStateFault::kSnapshotMac, true, false,
                  "failed to verify snapshot", true},
        FaultCase{"PatchIndexMac", AppStateFault::kIndexMac, false, false,
                  "mismatching index MAC", true},
        FaultCase{"PatchContentMac", AppStateFault::kContentMac, false, false,
                  "mismatching content MAC", true},
        FaultCase{"PatchMac", AppStateFault::kPatchMac, false, false, "mismatching patch MAC",
                  true},
        FaultCase{"LTHashWithInvalidPatchMac", AppStateFault::kLTHashInvalidPatchMac, false,
                  false, "mismatching patch MAC", true},
        FaultCase{"LTHashWithValidPatchMac", AppStateFault::kLTHashValidPatchMac, false, true,
                  "Ignoring mismatching LTHash in critical_block v2 as patch MAC is valid",
                  false},
        FaultCase{"UnsolicitedSnapshot", AppStateFault::kUnsolicitedSnapshot, false, false,
                  "server unexpectedly returned snapshot for critical_block without asking",
                  false},
        FaultCase{"EmptyExternalMutations", AppStateFault::kEmptyExternal, false, false,
                  "didn't get any mutations from download", false}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(AppStateCrossTest, AMissingKeyIsAskedOfThePhoneOnceAndItsShareHealsTheFetch) {
  shareKeys();
  ASSERT_TRUE(phone().SetPushName("Dar Amina"));
  ASSERT_TRUE(waitVersion(kCriticalBlock, 1));
  events_->clear();

  // The phone signs with a key it has not shared yet.
  auto key = phone().NewKey(sim::wa::KeyShare::kWhenAsked);
  ASSERT_TRUE(key);
  ASSERT_TRUE(phone().SetPushName("Dar Amina Oran"));
  ASSERT_TRUE(lines_->wait("Sending key request for app state keys"));
  ASSERT_TRUE(lines_->wait("(ts: " + std::to_string(key->timestamp) + ", requested: true)"));
  ASSERT_TRUE(waitVersion(kCriticalBlock, 2));
  EXPECT_TRUE(waitName("Dar Amina Oran"));
  expectInStep(kCriticalBlock);

  const auto requests = phone().KeyRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], std::vector<base::Bytes>{key->id});
  // A missing key is no sync error: the request is the answer to it.
  EXPECT_FALSE(events_->wait<ev::AppStateSyncError>(kQuiet));
}

TEST_F(AppStateCrossTest, TooManyRequestsHoldsTheCollectionForItsBackOff) {
  shareKeys();
  ASSERT_TRUE(phone().SetPushName("Dar Amina"));
  ASSERT_TRUE(waitVersion(kCriticalBlock, 1));
  const std::size_t linesBefore = lines_->size();

  constexpr int kBackoffSeconds = 3;
  phone().Fail({.fault = AppStateFault::kRateLimited,
                .collection = std::string(kCriticalBlock),
                .backoffSeconds = kBackoffSeconds});
  ASSERT_TRUE(phone().SetPushName("Dar Amina Oran"));
  ASSERT_TRUE(lines_->wait("Failed to sync app state after notification", linesBefore));
  const auto refusedBy = std::chrono::steady_clock::now();  // the back-off began before this
  ASSERT_EQ(phone().Answers().back().backoffSeconds, kBackoffSeconds);

  // Within the back-off the client does not ask; other collections are not held.
  const std::size_t asked = phone().Answers().size();
  auto held = client_->AppState().FetchAppState(base::Context::Background(),
                                                std::string(kCriticalBlock), false, false);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().Is(corvane::appstate::kErrRateLimited)) << held.error().text();
  EXPECT_EQ(phone().Answers().size(), asked);
  EXPECT_TRUE(client_->AppState().FetchAppState(base::Context::Background(),
                                                std::string(kRegularHigh), false, false));
  EXPECT_EQ(stored(kCriticalBlock).Version, 1u);

  std::this_thread::sleep_until(refusedBy + std::chrono::seconds(kBackoffSeconds) + 200ms);
  auto healed = client_->AppState().FetchAppState(base::Context::Background(),
                                                  std::string(kCriticalBlock), false, false);
  ASSERT_TRUE(healed) << healed.error().text();
  EXPECT_EQ(device_->PushName, "Dar Amina Oran");
  expectInStep(kCriticalBlock);
}

}  // namespace
}  // namespace velkor::testing
