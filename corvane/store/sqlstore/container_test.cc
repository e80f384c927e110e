// Devices in the container: new, saved, loaded, updated and deleted, with the rows that go with
// them and the rows that must be refused.
#include "corvane/store/sqlstore/container.h"

#include <gtest/gtest.h>

#include "corvane/store/sqlstore/db.h"
#include "corvane/testing/device_db.h"
#include "corvane/testing/device_dir.h"

namespace corvane::sqlstore {
namespace {

base::Context bg() { return base::Context::Background(); }

class ContainerTest : public ::testing::Test {
 protected:
  // Each test gets its own container on the database in its own dir. ASSERT stops a test at once
  // when the open fails, before container is read.
  void SetUp() override {
    auto c = testing::OpenContainer(dir);
    ASSERT_TRUE(c) << c.error().text();
    container = *c;
  }
  // Makes a new device and gives it an address, without which PutDevice refuses it. It is not
  // saved: tests call PutDevice themselves, so they can change fields first.
  std::shared_ptr<Device> pairedDevice(const std::string& user = "111") {
    auto d = container->NewDevice();
    EXPECT_TRUE(d);
    testing::MarkPaired(**d, NewADJID(user, 0, 4));
    return *d;
  }
  // The table name is joined into the text because SQL parameters can stand for values but not for
  // table names; callers pass literals. Starting from -1 keeps a failed query from passing as an
  // empty table.
  std::int64_t count(const std::string& table) {
    std::int64_t n = -1;
    EXPECT_TRUE(container->db().Query(bg(), "SELECT COUNT(*) FROM " + table, {},
                                      [&](const Row& r) -> base::Status {
                                        n = r.integer(0);
                                        return {};
                                      }));
    return n;
  }
  // Declared before container, so it is destroyed after it: the fixture lets go of the database
  // before the directory object goes away.
  testing::DeviceDir dir;
  std::shared_ptr<Container> container;
};

// With no rows, GetFirstDevice falls back to a new device instead of failing. Its prekey signature
// must verify against the identity key over the serialized public key, not over the raw key bytes.
TEST_F(ContainerTest, FreshDatabaseGivesAnUnsavedDeviceThatNeedsAnAddress) {
  auto d = container->GetFirstDevice(bg());
  ASSERT_TRUE(d);
  EXPECT_FALSE((*d)->ID.has_value());
  EXPECT_FALSE((*d)->Initialized);
  EXPECT_EQ((*d)->SignedPreKey.KeyID, 1u);
  ASSERT_TRUE((*d)->SignedPreKey.Signature);
  EXPECT_TRUE(signal::Verify((*d)->IdentityKey.Pub,
                             signal::SerializePublicKey((*d)->SignedPreKey.Keys.Pub),
                             *(*d)->SignedPreKey.Signature));
  // The refusal must come before anything is written, which the zero row count below confirms.
  auto st = container->PutDevice(bg(), **d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "device JID must be known before accessing database");
  EXPECT_EQ(count("corvane_device"), 0);
}

TEST_F(ContainerTest, RoundTripStoresPrivateKeysOnlyAndDerivesPublicOnes) {
  auto d = pairedDevice();
  d->LID = NewJID("777", HiddenUserServer);
  d->PushName = "Shop";
  d->Platform = "android";
  d->LIDMigrationTimestamp = 1700000000;
  // One nonzero byte makes the UUID differ from all zeros, so a value dropped on save or load
  // would show up in the comparison below.
  d->FacebookUUID[15] = 1;
  ASSERT_TRUE(container->PutDevice(bg(), *d));
  EXPECT_TRUE(d->Initialized);

  // A second container on the same file has to read everything back from the database, so the
  // comparisons cannot be met by objects the first one holds in memory.
  auto again = Container::New(bg(), "sqlite", dir.dbAddress(), nullptr);
  ASSERT_TRUE(again);
  auto loaded = (*again)->GetFirstDevice(bg());
  ASSERT_TRUE(loaded);
  Device& l = **loaded;
  EXPECT_TRUE(l.Initialized);
  EXPECT_EQ(l.ID, d->ID);
  EXPECT_EQ(l.LID, d->LID);
  EXPECT_EQ(l.NoiseKey.Pub, d->NoiseKey.Pub);
  EXPECT_EQ(l.NoiseKey.Priv, d->NoiseKey.Priv);
  EXPECT_EQ(l.IdentityKey.Pub, d->IdentityKey.Pub);
  EXPECT_EQ(l.SignedPreKey.Keys.Pub, d->SignedPreKey.Keys.Pub);
  EXPECT_EQ(l.SignedPreKey.Signature, d->SignedPreKey.Signature);
  EXPECT_EQ(l.RegistrationID, d->RegistrationID);
  EXPECT_EQ(l.AdvSecretKey, d->AdvSecretKey);
  EXPECT_EQ(l.Account, d->Account);
  EXPECT_EQ(l.PushName, "Shop");
  EXPECT_EQ(l.Platform, "android");
  EXPECT_EQ(l.LIDMigrationTimestamp, 1700000000);
  EXPECT_EQ(l.FacebookUUID, d->FacebookUUID);
  // Loading must also bind the stores; a device from NewDevice has them unbound until its first
  // PutDevice.
  EXPECT_NE(l.Sessions, nullptr);
  EXPECT_NE(l.LIDs, nullptr);

  // Only the 32 private bytes are kept in the row; no column holds a public key.
  auto& db = container->db();
  ASSERT_TRUE(db.Query(bg(), "SELECT noise_key, identity_key, signed_pre_key FROM corvane_device",
                       {}, [&](const Row& r) -> base::Status {
                         EXPECT_EQ(r.blob(0), base::Bytes(d->NoiseKey.Priv.begin(), d->NoiseKey.Priv.end()));
                         EXPECT_EQ(r.blob(1).size(), 32u);
                         EXPECT_EQ(r.blob(2).size(), 32u);
                         return {};
                       }));
}

// Saving under an address that is already stored updates that row. The test changes one field that
// may change and two that must not, then reads the row back.
TEST_F(ContainerTest, SavingAgainUpdatesNamesButNeverKeys) {
  auto d = pairedDevice();
  ASSERT_TRUE(container->PutDevice(bg(), *d));
  // Copied before the fields are overwritten below, since d will no longer hold the values that
  // the row must keep.
  auto original = d->IdentityKey;
  auto originalRegistration = d->RegistrationID;
  // The same device saved again with new names and (wrongly) new keys.
  d->PushName = "New name";
  d->IdentityKey = *signal::GenerateKeyPair();
  d->RegistrationID = originalRegistration + 1;
  ASSERT_TRUE(container->PutDevice(bg(), *d));
  auto loaded = container->GetFirstDevice(bg());
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->PushName, "New name");
  EXPECT_EQ((*loaded)->IdentityKey.Priv, original.Priv);
  EXPECT_EQ((*loaded)->RegistrationID, originalRegistration);
  EXPECT_EQ(count("corvane_device"), 1);
}

TEST_F(ContainerTest, ChecksRejectWrongLengthsAtWriteTime) {
  auto& db = container->db();
  base::Bytes k31(31, 1), k32(32, 1), s64(64, 1);
  // noise_key gets 31 bytes and is the only key or signature here with a wrong length, so the
  // failed check can be put down to it. The insert bypasses PutDevice to show that the table
  // itself refuses the row.
  auto r = db.Exec(bg(),
                   "INSERT INTO corvane_device (jid, registration_id, noise_key, identity_key, "
                   "signed_pre_key, signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, "
                   "adv_account_sig, adv_account_sig_key, adv_device_sig) "
                   "VALUES (?, 1, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?)",
                   {"1:1@s.whatsapp.net", Blob{k31}, Blob{k32}, Blob{k32}, Blob{s64}, Blob{k32},
                    Blob{k32}, Blob{s64}, Blob{k32}, Blob{s64}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("CHECK constraint failed"), std::string::npos) << r.error().text();
}

TEST_F(ContainerTest, RowsThatDoNotReadBackAreErrorsNotDevices) {
  auto d = pairedDevice();
  ASSERT_TRUE(container->PutDevice(bg(), *d));
  auto& db = container->db();
  // One kind of damage: the statement that causes it, its arguments, and the exact error text that
  // loading must then give.
  struct Case {
    const char* name;
    const char* sql;
    Args args;
    const char* want;
  };
  base::Bytes sig63(63, 0);
  // CHECK constraints guard writes, so the damage is done with them switched off, as another
  // program or a damaged file could leave it.
  ASSERT_TRUE(db.Exec(bg(), "PRAGMA ignore_check_constraints = 1"));
  std::vector<Case> cases = {
      {"short signature", "UPDATE corvane_device SET signed_pre_key_sig=?", {Blob{sig63}},
       "database returned byte array with illegal length"},
      {"bad address", "UPDATE corvane_device SET jid=?", {"1.2.3@s.whatsapp.net"},
       "failed to scan session: unexpected number of dots in JID"},
      {"bad uuid", "UPDATE corvane_device SET facebook_uuid=?", {"not-a-uuid"},
       "failed to scan session: invalid UUID \"not-a-uuid\""},
  };
  for (auto& c : cases) {
    // Each case runs in a transaction that is rolled back, so the next one starts clean.
    auto undone = db.Transaction(bg(), [&](const StoreContext& tx) -> base::Status {
      // Puts foreign key checks off until commit, which never comes here, so changing jid cannot
      // fail on rows that refer to it. SQLite clears the setting when a transaction ends, so each
      // case sets it again.
      if (auto r = db.Exec(tx, "PRAGMA defer_foreign_keys = 1"); !r) return base::Fail(r.error());
      if (auto r = db.Exec(tx, c.sql, c.args); !r) return base::Fail(r.error());
      // Reads through tx to see the uncommitted damage. A single bad row must fail the whole call
      // rather than be left out of the list.
      auto devices = container->GetAllDevices(tx);
      EXPECT_FALSE(devices) << c.name;
      if (!devices) {
        EXPECT_EQ(devices.error().text(), c.want) << c.name;
      }
      return base::Failf("undo");
    });
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error().text(), "undo") << c.name;
  }
}

// Fills the tables through the device's own stores, deletes the device, and checks which rows went
// with it and which stayed.
TEST_F(ContainerTest, DeleteCascadesToEveryPerDeviceTableButPrivacyTokensAndLIDMap) {
  auto d = pairedDevice();
  ASSERT_TRUE(container->PutDevice(bg(), *d));
  StoreContext ctx = bg();
  JID peer = NewJID("222", DefaultUserServer);
  ASSERT_TRUE(d->Identities->PutIdentity(ctx, "222:0", keys::Key{}));
  ASSERT_TRUE(d->Sessions->PutSession(ctx, "222:0", base::Bytes{1}));
  ASSERT_TRUE(d->PreKeys->GetOrGenPreKeys(ctx, 2));
  ASSERT_TRUE(d->SenderKeys->PutSenderKey(ctx, "g", "222:0", base::Bytes{1}));
  ASSERT_TRUE(d->AppStateKeys->PutAppStateSyncKey(ctx, base::Bytes{1}, {{1}, {2}, 3}));
  ASSERT_TRUE(d->AppState->PutAppStateVersion(ctx, "regular", 1, Hash128{}));
  ASSERT_TRUE(d->AppState->PutAppStateMutationMACs(ctx, "regular", 1,
                                                   {{base::Bytes(32, 1), base::Bytes(32, 2)}}));
  ASSERT_TRUE(d->Contacts->PutPushName(ctx, peer, "Peer"));
  ASSERT_TRUE(d->ChatSettings->PutPinned(ctx, peer, true));
  ASSERT_TRUE(d->MsgSecrets->PutMessageSecret(ctx, peer, peer, "id", base::Bytes{1}));
  ASSERT_TRUE(d->PrivacyTokens->PutPrivacyTokens(ctx, {{peer, {1}, base::Time::FromUnix(5), {}}}));
  ASSERT_TRUE(d->NCTSalt->PutNCTSalt(ctx, base::Bytes{1}));
  ASSERT_TRUE(d->EventBuffer->PutBufferedEvent(ctx, Hash32{}, base::Bytes{1}, base::Time::FromUnix(1)));
  ASSERT_TRUE(d->EventBuffer->AddOutgoingEvent(ctx, peer, "id", "fmt", base::Bytes{1}));
  ASSERT_TRUE(d->LIDs->PutLIDMapping(ctx, NewJID("777", HiddenUserServer), peer));

  const char* perDevice[] = {"corvane_identity_keys", "corvane_sessions", "corvane_pre_keys",
                             "corvane_sender_keys", "corvane_app_state_sync_keys",
                             "corvane_app_state_version", "corvane_app_state_mutation_macs",
                             "corvane_contacts", "corvane_chat_settings",
                             "corvane_message_secrets", "corvane_nct_salt",
                             "corvane_event_buffer", "corvane_retry_buffer"};
  // Without rows in every table beforehand, the zero counts after the delete would prove nothing.
  for (const char* t : perDevice) ASSERT_GT(count(t), 0) << t;

  ASSERT_TRUE(d->Delete(ctx));
  for (const char* t : perDevice) EXPECT_EQ(count(t), 0) << t;
  EXPECT_EQ(count("corvane_device"), 0);
  // These two tables are left out of perDevice because their rows must outlive the device.
  EXPECT_EQ(count("corvane_privacy_tokens"), 1);
  EXPECT_EQ(count("corvane_lid_map"), 1);

  // The device object is still held after Delete, but its session store must now answer with an
  // error instead of reading the database. LIDs is the exception, since other devices share that
  // map.
  auto after = d->Sessions->GetSession(ctx, "222:0");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "invalid use of deleted device");
  auto lid = d->LIDs->GetLIDForPN(ctx, peer);
  EXPECT_TRUE(lid) << "the shared LID map stays usable";
}

TEST_F(ContainerTest, DialectOtherThanSQLiteIsRefused) {
  // The address is one that opens under "sqlite", so the dialect name alone is the reason for the
  // refusal.
  auto c = Container::New(bg(), "postgres", dir.dbAddress(), nullptr);
  EXPECT_FALSE(c);
}

}  // namespace
}  // namespace corvane::sqlstore
