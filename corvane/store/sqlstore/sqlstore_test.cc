// The per-device SQL store: conflict rules, batches, trust on first use, migration to LID,
// caches and the decryption transaction.
#include "corvane/store/sqlstore/sqlstore.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/fake_clock.h"
#include "corvane/store/sqlstore/container.h"
#include "corvane/store/sqlstore/db.h"
#include "corvane/testing/device_db.h"
#include "corvane/testing/device_dir.h"

namespace corvane::sqlstore {
namespace {

// A fresh context with no transaction attached, so store calls made with it stand on their own.
base::Context bg() { return base::Context::Background(); }

// Each test gets its own directory, database and device. Tests act through the device's store
// members and use container->db() to inspect rows or to write states that the store methods would
// not produce.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database reads time from the fixture's clock, so tests can age rows by advancing it
    // instead of waiting.
    auto db = testing::DeviceDB::Open(dir, NewADJID("100", 0, 9), ".", &clock);
    ASSERT_TRUE(db) << db.error().text();
    container = db->container;
    device = db->device;
  }
  // Collects the first column of each row as text, in the order the query returns it. A failed
  // query marks the test as failed but does not stop it; queries that expect several rows need an
  // ORDER BY to compare reliably.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    EXPECT_TRUE(container->db().Query(bg(), sql, {}, [&](const Row& r) -> base::Status {
      out.push_back(r.text(0));
      return {};
    }));
    return out;
  }
  // Members are destroyed in reverse order, so the directory and the clock, declared first,
  // outlive the container and device that use them.
  testing::DeviceDir dir;
  base::testing::FakeClock clock{base::Time::FromUnix(1'700'000'000)};
  std::shared_ptr<Container> container;
  std::shared_ptr<Device> device;
  StoreContext ctx = bg();
};

TEST_F(StoreTest, PreKeysAreNumberedOnceAndUploadStateIsKept) {
  auto first = device->PreKeys->GetOrGenPreKeys(ctx, 30);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 30u);
  // An empty table starts at id 1, so index i holds id i + 1.
  for (std::uint32_t i = 0; i < 30; ++i) EXPECT_EQ((*first)[i].KeyID, i + 1);
  auto again = device->PreKeys->GetOrGenPreKeys(ctx, 30);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->back().KeyID, 30u) << "keys not yet uploaded are handed out again";
  EXPECT_EQ(again->back().Keys.Pub, first->back().Keys.Pub);
  EXPECT_EQ(*device->PreKeys->UploadedPreKeyCount(ctx), 0);

  // Marks by upper bound, so the single id 30 covers all thirty keys.
  ASSERT_TRUE(device->PreKeys->MarkPreKeysAsUploaded(ctx, 30));
  EXPECT_EQ(*device->PreKeys->UploadedPreKeyCount(ctx), 30);
  // Continues after the highest id and counts as uploaded at once, which takes the count from 30
  // to 31.
  auto one = device->PreKeys->GenOnePreKey(ctx);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->KeyID, 31u);
  EXPECT_EQ(*device->PreKeys->UploadedPreKeyCount(ctx), 31);
  // Nothing is waiting for upload any more, key 31 included, so both keys are new and start at 32.
  auto more = device->PreKeys->GetOrGenPreKeys(ctx, 2);
  ASSERT_TRUE(more);
  EXPECT_EQ(more->front().KeyID, 32u);

  // Id 5 sits at index 4 of the first batch. Comparing public keys shows that the one derived on
  // reading equals the one generated.
  auto stored = device->PreKeys->GetPreKey(ctx, 5);
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->Keys.Pub, (*first)[4].Keys.Pub) << "public key derived from the private one";
  ASSERT_TRUE(device->PreKeys->RemovePreKey(ctx, 5));
  // The lookup itself succeeds after the removal; only its optional is empty.
  auto gone = device->PreKeys->GetPreKey(ctx, 5);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

// Four threads draw ten keys each. If two draws could read the same highest id, the run would end
// with failures or with fewer than 40 distinct ids.
TEST_F(StoreTest, ConcurrentPreKeyGenerationNeverRepeatsAnID) {
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::uint32_t> ids;
  int failures = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto pk = device->PreKeys->GenOnePreKey(bg());
        // Taken after the key is generated, so the test's own mutex does not serialise the calls
        // under test. It guards the set and the failure count.
        std::lock_guard lock(mu);
        if (pk) {
          ids.insert(pk->KeyID);
        } else {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // The set drops duplicates, so a size of 40 proves that no id came up twice.
  EXPECT_EQ(ids.size(), 40u);
}

TEST_F(StoreTest, IdentitiesAreTrustedOnFirstUseOnly) {
  // Two keys that differ in the first byte only, enough to make the comparison fail.
  keys::Key a{}, b{};
  a[0] = 1;
  b[0] = 2;
  // Nothing is stored for the address yet, so the first key is accepted; the check does not store
  // it, which is why PutIdentity follows.
  EXPECT_TRUE(*device->Identities->IsTrustedIdentity(ctx, "200:1", a));
  ASSERT_TRUE(device->Identities->PutIdentity(ctx, "200:1", a));
  EXPECT_TRUE(*device->Identities->IsTrustedIdentity(ctx, "200:1", a));
  EXPECT_FALSE(*device->Identities->IsTrustedIdentity(ctx, "200:1", b));

  // Goes around PutIdentity, whose fixed-size key type cannot carry 31 bytes.
  auto refused = container->db().Exec(
      ctx, "UPDATE corvane_identity_keys SET identity=? WHERE their_id=?",
      {Blob{base::Bytes(31, 0)}, "200:1"});
  EXPECT_FALSE(refused) << "the CHECK refuses a short key at write time";
  // A damaged file can still hold one; reading it back is an error, not a verdict.
  ASSERT_TRUE(container->db().Exec(ctx, "PRAGMA ignore_check_constraints = 1"));
  // The same update now goes through, which sets up the length mismatch that IsTrustedIdentity has
  // to report.
  ASSERT_TRUE(container->db().Exec(ctx,
                                   "UPDATE corvane_identity_keys SET identity=? WHERE their_id=?",
                                   {Blob{base::Bytes(31, 0)}, "200:1"}));
  auto bad = device->Identities->IsTrustedIdentity(ctx, "200:1", a);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrIllegalLength));
}

TEST_F(StoreTest, DeletingAllOfAUserMatchesOnlyThatUser) {
  // The addresses are picked to catch loose matching. "1234:0" begins with "123" but is another
  // user, while "12341:0" and "12301:5" would both match "123_1:%" if the underscore were a
  // wildcard.
  for (const char* a : {"123:0", "123:5", "1234:0", "123_1:0", "12341:0", "12301:5"}) {
    ASSERT_TRUE(device->Sessions->PutSession(ctx, a, base::Bytes{1}));
    ASSERT_TRUE(device->Identities->PutIdentity(ctx, a, keys::Key{}));
  }
  // Removes "123:0" and "123:5" from the sessions only; the identities of the same user remain.
  ASSERT_TRUE(device->Sessions->DeleteAllSessions(ctx, "123"));
  ASSERT_TRUE(device->Identities->DeleteAllIdentities(ctx, "123_1"));
  ASSERT_TRUE(device->Identities->DeleteIdentity(ctx, "12301:5"));
  // In byte order digits come before ":" and ":" before "_", which is why "12341:0" is listed
  // ahead of "1234:0".
  EXPECT_EQ(column("SELECT their_id FROM corvane_sessions ORDER BY their_id"),
            (std::vector<std::string>{"12301:5", "12341:0", "1234:0", "123_1:0"}));
  // "_" in a LID user is not a wildcard: 12341:0 keeps its identity.
  EXPECT_EQ(column("SELECT their_id FROM corvane_identity_keys ORDER BY their_id"),
            (std::vector<std::string>{"12341:0", "1234:0", "123:0", "123:5"}));
}

TEST_F(StoreTest, ManySessionsAnswerEveryAskedAddress) {
  ASSERT_TRUE(device->Sessions->PutManySessions(ctx, {{"1:0", {1}}, {"2:0", {2}}}));
  std::vector<std::string> asked;
  // 1200 addresses exceed two chunks of 500, so the lookup takes three queries and its results
  // have to be merged.
  for (int i = 0; i < 1200; ++i) asked.push_back(std::to_string(i) + ":0");
  auto many = device->Sessions->GetManySessions(ctx, asked);
  ASSERT_TRUE(many);
  // As many entries as addresses, although just two sessions exist.
  EXPECT_EQ(many->size(), 1200u);
  EXPECT_EQ(many->at("1:0"), base::Bytes{1});
  EXPECT_EQ(many->at("2:0"), base::Bytes{2});
  EXPECT_FALSE(many->at("3:0").has_value());
}

TEST_F(StoreTest, MigrationToLIDMovesRowsOncePerProcess) {
  JID pn = NewJID("555", DefaultUserServer);
  // The LID's address user comes out as "999_1", as the expected rows below show, so it contains
  // the underscore that LIKE treats specially.
  JID lid = NewJID("999", HiddenUserServer);
  ASSERT_TRUE(device->Sessions->PutSession(ctx, "555:0", base::Bytes{1}));
  ASSERT_TRUE(device->Sessions->PutSession(ctx, "555:55", base::Bytes{2}));
  // Already holds the address that "555:55" will move to. The value 02 expected below shows that
  // the phone row wins over 09.
  ASSERT_TRUE(device->Sessions->PutSession(ctx, "999_1:55", base::Bytes{9}));
  // Another user whose number merely begins with 555; it must keep its address.
  ASSERT_TRUE(device->Sessions->PutSession(ctx, "5555:0", base::Bytes{7}));
  ASSERT_TRUE(device->Identities->PutIdentity(ctx, "555:55", keys::Key{}));
  // Sender keys have to move along with sessions and identities, with the chat left unchanged.
  ASSERT_TRUE(device->SenderKeys->PutSenderKey(ctx, "g@g.us", "555:55", base::Bytes{3}));

  ASSERT_TRUE(device->Sessions->MigratePNToLID(ctx, pn, lid));
  EXPECT_EQ(column("SELECT their_id || '=' || hex(session) FROM corvane_sessions ORDER BY their_id"),
            (std::vector<std::string>{"5555:0=07", "999_1:0=01", "999_1:55=02"}));
  EXPECT_EQ(column("SELECT their_id FROM corvane_identity_keys"),
            std::vector<std::string>{"999_1:55"});
  EXPECT_EQ(column("SELECT sender_id FROM corvane_sender_keys"),
            std::vector<std::string>{"999_1:55"});

  // Written after the migration. The second call returns early because the user is already
  // remembered, so the row is still under the phone number; a repeated move would have renamed it.
  ASSERT_TRUE(device->Sessions->PutSession(ctx, "555:1", base::Bytes{4}));
  ASSERT_TRUE(device->Sessions->MigratePNToLID(ctx, pn, lid));
  EXPECT_EQ(column("SELECT their_id FROM corvane_sessions WHERE their_id='555:1'"),
            std::vector<std::string>{"555:1"});
}

TEST_F(StoreTest, ContactNamesReportChangesAndBatchesKeepTheLastEntry) {
  JID a = NewJID("201", DefaultUserServer);
  auto first = device->Contacts->PutPushName(ctx, a, "Ann");
  ASSERT_TRUE(first);
  // A first name counts as a change from the empty string.
  EXPECT_TRUE(first->Changed);
  EXPECT_EQ(first->Previous, "");
  auto same = device->Contacts->PutPushName(ctx, a, "Ann");
  ASSERT_TRUE(same);
  // Writing the same name again succeeds but reports no change, which lets callers skip a
  // notification.
  EXPECT_FALSE(same->Changed);
  auto renamed = device->Contacts->PutPushName(ctx, a, "Anna");
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(renamed->Changed);
  EXPECT_EQ(renamed->Previous, "Ann");
  ASSERT_TRUE(device->Contacts->PutBusinessName(ctx, a, "Ann's"));

  std::vector<ContactEntry> entries;
  // 700 contacts plus two entries for the same person make 702 entries and 701 contacts. The
  // numbers run from 1000 to 1699, so none collides with 201.
  for (int i = 0; i < 700; ++i) {
    entries.push_back({NewJID(std::to_string(1000 + i), DefaultUserServer), "F", "Full"});
  }
  entries.push_back({a, "First", "Old full"});
  // A second entry for one contact in the same batch must neither fail nor lose to the first.
  entries.push_back({a, "First", "New full"});
  ASSERT_TRUE(device->Contacts->PutAllContactNames(ctx, entries));
  auto all = device->Contacts->GetAllContacts(ctx);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 701u);
  const ContactInfo& info = all->at(a);
  EXPECT_EQ(info.FullName, "New full");
  EXPECT_EQ(info.PushName, "Anna") << "a name batch leaves the push name alone";
  EXPECT_EQ(info.BusinessName, "Ann's");

  // With redacted phones it is the other way round from names: of two entries for one contact, the
  // first is kept.
  ASSERT_TRUE(device->Contacts->PutManyRedactedPhones(ctx, {{a, "+1 2**"}, {a, "+9 9**"}}));
  auto one = device->Contacts->GetContact(ctx, a);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->RedactedPhone, "+1 2**");
  EXPECT_EQ(one->FullName, "New full");
  // An unknown contact is a successful answer with Found unset, not an error.
  auto unknown = device->Contacts->GetContact(ctx, NewJID("404", DefaultUserServer));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->Found);
}

TEST_F(StoreTest, AppStateVersionsMACsAndSyncKeys) {
  // A name that was never saved reads as version 0 with a zero hash, a valid starting state.
  auto none = device->AppState->GetAppStateVersion(ctx, "regular");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Version, 0u);
  EXPECT_EQ(none->Hash, Hash128{});
  Hash128 hash{};
  // Sets the last byte, so a hash cut short on its way through the database would not compare
  // equal.
  hash[127] = 7;
  ASSERT_TRUE(device->AppState->PutAppStateVersion(ctx, "regular", 3, hash));
  auto got = device->AppState->GetAppStateVersion(ctx, "regular");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Version, 3u);
  EXPECT_EQ(got->Hash, hash);

  std::vector<AppStateMutationMAC> macs;
  for (int i = 0; i < 900; ++i) {
    // The counter is spread over two bytes because one would repeat after 256 values: 300 becomes
    // 44 and 1. This gives 900 distinct indexes.
    base::Bytes index(32, 0);
    index[0] = static_cast<std::uint8_t>(i);
    index[1] = static_cast<std::uint8_t>(i >> 8);
    macs.push_back({index, base::Bytes(32, 1)});
  }
  ASSERT_TRUE(device->AppState->PutAppStateMutationMACs(ctx, "regular", 3, macs));
  // Saves the same index again under a later version; the lookup must then return the later value.
  ASSERT_TRUE(device->AppState->PutAppStateMutationMACs(ctx, "regular", 4,
                                                        {{macs[0].IndexMAC, base::Bytes(32, 4)}}));
  EXPECT_EQ(*device->AppState->GetAppStateMutationMAC(ctx, "regular", macs[0].IndexMAC),
            base::Bytes(32, 4));
  // Deletes by index, not by version. Of the 900 indexes 899 rows remain, so no row of the deleted
  // one is left at either version.
  ASSERT_TRUE(device->AppState->DeleteAppStateMutationMACs(ctx, "regular", {macs[0].IndexMAC}));
  EXPECT_TRUE(device->AppState->GetAppStateMutationMAC(ctx, "regular", macs[0].IndexMAC)->empty());
  EXPECT_EQ(column("SELECT COUNT(*) FROM corvane_app_state_mutation_macs"),
            std::vector<std::string>{"899"});

  // A stored version 0 is refused on reading, unlike the never-saved name above, which gives 0
  // without an error.
  ASSERT_TRUE(device->AppState->PutAppStateVersion(ctx, "critical", 0, hash));
  auto zero = device->AppState->GetAppStateVersion(ctx, "critical");
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().text().starts_with("invalid saved app state version 0 for name critical (hash 0000"));

  base::Bytes id{1, 2};
  ASSERT_TRUE(device->AppStateKeys->PutAppStateSyncKey(ctx, id, {{1}, {9}, 100}));
  // Stamped 50 against the stored 100, so the write succeeds without taking effect. The next one,
  // stamped 101, does replace the key.
  ASSERT_TRUE(device->AppStateKeys->PutAppStateSyncKey(ctx, id, {{2}, {9}, 50}));
  EXPECT_EQ(device->AppStateKeys->GetAppStateSyncKey(ctx, id)->value().Data, base::Bytes{1})
      << "an older key never replaces a newer one";
  ASSERT_TRUE(device->AppStateKeys->PutAppStateSyncKey(ctx, id, {{3}, {9}, 101}));
  EXPECT_EQ(device->AppStateKeys->GetAppStateSyncKey(ctx, id)->value().Data, base::Bytes{3});
  EXPECT_FALSE(device->AppStateKeys->GetAppStateSyncKey(ctx, base::Bytes{9})->has_value());
}

TEST_F(StoreTest, PrivacyTokensKeepTheNewestAndFollowTheLIDMap) {
  JID pn = NewADJID("301", 0, 4);
  JID lid = NewJID("801", HiddenUserServer);
  // Links the two addresses without a device part, the form in which altAddressSQL looks them up.
  ASSERT_TRUE(device->LIDs->PutLIDMapping(ctx, lid, NewJID("301", DefaultUserServer)));
  ASSERT_TRUE(device->PrivacyTokens->PutPrivacyTokens(
      ctx, {{pn, {1}, base::Time::FromUnix(100), base::Time::FromUnix(90)}}));
  // Older than the stored 100, so the update rule leaves the row alone.
  ASSERT_TRUE(device->PrivacyTokens->PutPrivacyTokens(ctx, {{pn, {2}, base::Time::FromUnix(50), {}}}));
  auto kept = device->PrivacyTokens->GetPrivacyToken(ctx, pn);
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ((*kept)->Token, base::Bytes{1});
  EXPECT_EQ((*kept)->User.String(), "301@s.whatsapp.net") << "stored without the device";

  // An equal timestamp is enough to replace the token. The missing sender time arrives as NULL, so
  // the stored 90 survives.
  ASSERT_TRUE(device->PrivacyTokens->PutPrivacyTokens(ctx, {{pn, {3}, base::Time::FromUnix(100), {}}}));
  auto newer = device->PrivacyTokens->GetPrivacyToken(ctx, pn);
  EXPECT_EQ((*newer)->Token, base::Bytes{3});
  EXPECT_EQ((*newer)->SenderTimestamp, base::Time::FromUnix(90)) << "absent sender time keeps the old";

  // Creates a second row, because the LID is a different their_jid. Asking by phone number now
  // finds both and must choose 200 over 100.
  ASSERT_TRUE(device->PrivacyTokens->PutPrivacyTokens(ctx, {{lid, {4}, base::Time::FromUnix(200), {}}}));
  auto viaLID = device->PrivacyTokens->GetPrivacyToken(ctx, pn);
  EXPECT_EQ((*viaLID)->Token, base::Bytes{4}) << "the newest of both addresses";
  // The cutoff of 150 lies between the two rows: the phone row at 100 goes and the LID row at 200
  // stays.
  auto expired = device->PrivacyTokens->DeleteExpiredPrivacyTokens(ctx, base::Time::FromUnix(150));
  ASSERT_TRUE(expired);
  EXPECT_EQ(*expired, 1);
  EXPECT_FALSE(device->PrivacyTokens->GetPrivacyToken(ctx, NewJID("302", DefaultUserServer))->has_value());
}

TEST_F(StoreTest, MessageSecretsAreNeverOverwrittenAndFoundUnderTheOtherAddress) {
  JID pnChat = NewJID("401", DefaultUserServer);
  JID lidChat = NewJID("901", HiddenUserServer);
  JID pnSender = NewADJID("402", 0, 3);
  JID lidSender = NewJID("902", HiddenUserServer);
  ASSERT_TRUE(device->LIDs->PutManyLIDMappings(ctx, {{lidChat, pnChat}, {lidSender, NewJID("402", DefaultUserServer)}}));
  ASSERT_TRUE(device->MsgSecrets->PutMessageSecrets(ctx, {{pnChat, pnSender, "m1", {1}}}));
  // Accepted without an error but ignored, so the lookup below still gives the first secret.
  ASSERT_TRUE(device->MsgSecrets->PutMessageSecret(ctx, pnChat, pnSender, "m1", base::Bytes{2}));
  auto direct = device->MsgSecrets->GetMessageSecret(ctx, pnChat, pnSender, "m1");
  ASSERT_TRUE(direct && direct->has_value());
  EXPECT_EQ((*direct)->Secret, base::Bytes{1});
  // Neither the chat nor the sender is asked for under its stored address, so both have to be
  // resolved through the LID map.
  auto other = device->MsgSecrets->GetMessageSecret(ctx, lidChat, lidSender, "m1");
  ASSERT_TRUE(other && other->has_value()) << (other ? "" : other.error().text());
  EXPECT_EQ((*other)->Secret, base::Bytes{1});
  // The answer names the sender as stored: phone number, device removed, although the question
  // used the LID.
  EXPECT_EQ((*other)->Sender.String(), "402@s.whatsapp.net");
  EXPECT_FALSE(device->MsgSecrets->GetMessageSecret(ctx, pnChat, pnSender, "m2")->has_value());
}

TEST_F(StoreTest, DecryptionTransactionCommitsOrRollsBackSessionAndBufferTogether) {
  Hash32 hash{};
  hash[0] = 1;
  // Both writes succeed before the handler fails, so what the checks below look for is the
  // rollback, not a write that never happened.
  auto failed = device->EventBuffer->DoDecryptionTxn(ctx, [&](const StoreContext& tx) -> base::Status {
    if (auto st = device->Sessions->PutSession(tx, "1:0", base::Bytes{1}); !st) return st;
    if (auto st = device->EventBuffer->PutBufferedEvent(tx, hash, base::Bytes{5}, base::Time::FromUnix(10)); !st) return st;
    return base::Failf("handler failed");
  });
  ASSERT_FALSE(failed);
  EXPECT_FALSE(*device->Sessions->HasSession(ctx, "1:0"));
  EXPECT_FALSE(device->EventBuffer->GetBufferedEvent(ctx, hash)->has_value());

  // Uses the same hash again. PutBufferedEvent refuses duplicates, so this works only if the
  // failed run left no row behind.
  ASSERT_TRUE(device->EventBuffer->DoDecryptionTxn(ctx, [&](const StoreContext& tx) -> base::Status {
    if (auto st = device->Sessions->PutSession(tx, "1:0", base::Bytes{1}); !st) return st;
    return device->EventBuffer->PutBufferedEvent(tx, hash, base::Bytes{5}, base::Time::FromUnix(10));
  }));
  EXPECT_TRUE(*device->Sessions->HasSession(ctx, "1:0"));
  auto ev = device->EventBuffer->GetBufferedEvent(ctx, hash);
  ASSERT_TRUE(ev && ev->has_value());
  EXPECT_EQ((*ev)->Plaintext, base::Bytes{5});
  EXPECT_EQ((*ev)->ServerTime, base::Time::FromUnix(10));
  // Compared in whole seconds and taken from the fixture's clock, not from the system time.
  EXPECT_EQ((*ev)->InsertTime.unix(), clock.now().unix());
  EXPECT_FALSE(device->EventBuffer->PutBufferedEvent(ctx, hash, base::Bytes{6}, {})) << "duplicate hash";

  ASSERT_TRUE(device->EventBuffer->ClearBufferedEventPlaintext(ctx, hash));
  // The dereference shows the entry still exists; only its content is gone.
  EXPECT_TRUE((*device->EventBuffer->GetBufferedEvent(ctx, hash))->Plaintext.empty());
  // One hour short of fourteen days, so the row must survive the sweep. Two more hours put it one
  // hour past the limit.
  clock.advance(std::chrono::hours(24 * 14 - 1));
  ASSERT_TRUE(device->EventBuffer->DeleteOldBufferedHashes(ctx));
  EXPECT_TRUE(device->EventBuffer->GetBufferedEvent(ctx, hash)->has_value());
  clock.advance(std::chrono::hours(2));
  ASSERT_TRUE(device->EventBuffer->DeleteOldBufferedHashes(ctx));
  EXPECT_FALSE(device->EventBuffer->GetBufferedEvent(ctx, hash)->has_value());
}

TEST_F(StoreTest, OutgoingEventsMatchEitherChatAddressAndExpire) {
  JID pn = NewJID("501", DefaultUserServer);
  JID lid = NewJID("951", HiddenUserServer);
  ASSERT_TRUE(device->EventBuffer->AddOutgoingEvent(ctx, lid, "m1", "old", base::Bytes{1}));
  // Same chat and message id as the line above, so this replaces the entry instead of adding a
  // second.
  ASSERT_TRUE(device->EventBuffer->AddOutgoingEvent(ctx, lid, "m1", "new", base::Bytes{2}));
  // The event is stored under the LID but asked for by phone number, with the LID as the
  // alternative.
  auto found = device->EventBuffer->GetOutgoingEvent(ctx, pn, lid, "m1");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->Format, "new");
  EXPECT_EQ((*found)->Plaintext, base::Bytes{2});
  // With the phone number on both sides nothing matches, since this lookup does not use the LID
  // map.
  EXPECT_FALSE(device->EventBuffer->GetOutgoingEvent(ctx, pn, pn, "m1")->has_value());
  // One hour past the seven days that outgoing events are kept.
  clock.advance(std::chrono::hours(24 * 7 + 1));
  ASSERT_TRUE(device->EventBuffer->DeleteOldOutgoingEvents(ctx));
  EXPECT_FALSE(device->EventBuffer->GetOutgoingEvent(ctx, pn, lid, "m1")->has_value());
}

TEST_F(StoreTest, ChatSettingsAndSalt) {
  JID chat = NewJID("601", DefaultUserServer);
  // A permanent mute is stored as -1 and the zero time as 0, so neither can be confused with a
  // real end time such as 1234.
  ASSERT_TRUE(device->ChatSettings->PutMutedUntil(ctx, chat, MutedForever()));
  EXPECT_EQ(column("SELECT muted_until FROM corvane_chat_settings"), std::vector<std::string>{"-1"});
  ASSERT_TRUE(device->ChatSettings->PutMutedUntil(ctx, chat, base::Time{}));
  EXPECT_EQ(column("SELECT muted_until FROM corvane_chat_settings"), std::vector<std::string>{"0"});
  ASSERT_TRUE(device->ChatSettings->PutMutedUntil(ctx, chat, base::Time::FromUnix(1234)));
  // Writes one setting of an existing row; the mute time of 1234 must still be there afterwards.
  ASSERT_TRUE(device->ChatSettings->PutPinned(ctx, chat, true));
  EXPECT_EQ(column("SELECT muted_until || ',' || pinned || ',' || archived FROM corvane_chat_settings"),
            std::vector<std::string>{"1234,1,0"});
  // An id that was never set reads as an empty string, not as an error.
  EXPECT_EQ(*device->ChatSettings->GetWASARootSecretID(ctx, chat), "");
  ASSERT_TRUE(device->ChatSettings->PutWASARootSecretID(ctx, chat, "secret-id"));
  EXPECT_EQ(*device->ChatSettings->GetWASARootSecretID(ctx, chat), "secret-id");

  EXPECT_FALSE(device->NCTSalt->GetNCTSalt(ctx)->has_value());
  ASSERT_TRUE(device->NCTSalt->PutNCTSalt(ctx, base::Bytes{1}));
  // A second salt replaces the first, as an account has room for one.
  ASSERT_TRUE(device->NCTSalt->PutNCTSalt(ctx, base::Bytes{2}));
  EXPECT_EQ(device->NCTSalt->GetNCTSalt(ctx)->value(), base::Bytes{2});
  ASSERT_TRUE(device->NCTSalt->DeleteNCTSalt(ctx));
  EXPECT_FALSE(device->NCTSalt->GetNCTSalt(ctx)->has_value());
}

}  // namespace
}  // namespace corvane::sqlstore
