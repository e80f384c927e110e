// The SQL store's transactions against its in-memory state: caches follow only what the
// database committed, and no store lock is held while waiting for the database, so a store call
// made inside a transaction never waits on a writer that waits on that transaction.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/store/sqlstore/container.h"
#include "corvane/store/sqlstore/db.h"
#include "corvane/store/sqlstore/lidmap.h"
#include "corvane/store/sqlstore/sqlstore.h"
#include "corvane/testing/device_db.h"
#include "corvane/testing/device_dir.h"

namespace corvane::sqlstore {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far below the database's busy timeout (10 s), which is how long a lock-order stall lasts.
constexpr auto kNoStall = 5s;

class TxnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testing::DeviceDB::Open(dir, NewADJID("100", 0, 9));
    ASSERT_TRUE(db) << db.error().text();
    container = db->container;
    device = db->device;
  }
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    EXPECT_TRUE(container->db().Query(bg, sql, {}, [&](const Row& r) -> base::Status {
      out.push_back(r.text(0));
      return {};
    }));
    return out;
  }
  testing::DeviceDir dir;
  std::shared_ptr<Container> container;
  std::shared_ptr<Device> device;
  base::Context bg = base::Context::Background();
};

// Inside a decryption transaction that then fails, a migration, a LID mapping and a push name
// are rolled back with it; afterwards the store behaves as if they never happened.
TEST_F(TxnTest, RolledBackChangesLeaveNoTraceInTheCaches) {
  const JID pn = NewJID("555", DefaultUserServer);
  const JID lid = NewJID("999", HiddenUserServer);
  const JID user = NewJID("777", DefaultUserServer);
  ASSERT_TRUE(device->Sessions->PutSession(bg, "555:0", base::Bytes{1}));

  auto failed = device->EventBuffer->DoDecryptionTxn(bg, [&](const StoreContext& tx) -> base::Status {
    EXPECT_TRUE(device->Sessions->MigratePNToLID(tx, pn, lid));
    EXPECT_TRUE(device->LIDs->PutLIDMapping(tx, lid, pn));
    // Read back inside the transaction: visible there, but not to be remembered.
    auto inside = device->LIDs->GetPNForLID(tx, lid);
    EXPECT_TRUE(inside && inside->User == "555");
    auto named = device->Contacts->PutPushName(tx, user, "Samir");
    EXPECT_TRUE(named && named->Changed);
    return base::Failf("decryption failed");
  });
  ASSERT_FALSE(failed);

  // The session is still under the phone number, and a later migration does move it.
  EXPECT_TRUE(*device->Sessions->HasSession(bg, "555:0"));
  ASSERT_TRUE(device->Sessions->MigratePNToLID(bg, pn, lid));
  EXPECT_FALSE(*device->Sessions->HasSession(bg, "555:0"));
  EXPECT_TRUE(*device->Sessions->HasSession(bg, "999_1:0"));

  // The mapping is unknown both ways, and putting it again stores it.
  EXPECT_TRUE(device->LIDs->GetLIDForPN(bg, pn)->IsZero());
  EXPECT_TRUE(device->LIDs->GetPNForLID(bg, lid)->IsZero());
  ASSERT_TRUE(device->LIDs->PutLIDMapping(bg, lid, pn));
  EXPECT_EQ(column("SELECT lid FROM corvane_lid_map WHERE pn='555'"), std::vector<std::string>{"999"});

  // The push name was never stored, so setting it again is a change, and it stays.
  auto again = device->Contacts->PutPushName(bg, user, "Samir");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Changed);
  EXPECT_EQ(column("SELECT push_name FROM corvane_contacts WHERE their_jid='777@s.whatsapp.net'"),
            std::vector<std::string>{"Samir"});
}

// The same changes in a transaction that commits reach the caches once it commits.
TEST_F(TxnTest, CommittedChangesReachTheCaches) {
  const JID pn = NewJID("556", DefaultUserServer);
  const JID lid = NewJID("998", HiddenUserServer);
  const JID user = NewJID("778", DefaultUserServer);
  ASSERT_TRUE(device->Sessions->PutSession(bg, "556:0", base::Bytes{1}));
  ASSERT_TRUE(device->EventBuffer->DoDecryptionTxn(bg, [&](const StoreContext& tx) -> base::Status {
    if (auto st = device->Sessions->MigratePNToLID(tx, pn, lid); !st) return st;
    if (auto st = device->LIDs->PutLIDMapping(tx, lid, pn); !st) return st;
    auto named = device->Contacts->PutPushName(tx, user, "Amina");
    if (!named) return base::Fail(named.error());
    return {};
  }));
  auto* lids = dynamic_cast<LIDMap*>(device->LIDs.get());
  ASSERT_NE(lids, nullptr);
  std::int64_t before = lids->databaseLookups();
  EXPECT_EQ(device->LIDs->GetLIDForPN(bg, pn)->User, "998");
  EXPECT_EQ(device->LIDs->GetPNForLID(bg, lid)->User, "556");
  EXPECT_EQ(lids->databaseLookups(), before) << "answered from the cache";
  // Migrated once: new phone-number rows stay where they are.
  ASSERT_TRUE(device->Sessions->PutSession(bg, "556:1", base::Bytes{2}));
  ASSERT_TRUE(device->Sessions->MigratePNToLID(bg, pn, lid));
  EXPECT_TRUE(*device->Sessions->HasSession(bg, "556:1"));
  auto same = device->Contacts->PutPushName(bg, user, "Amina");
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->Changed);
}

// A writer that takes its cache lock and then waits for the database's write lock, against a
// transaction that holds the write lock and then needs that cache lock: both must go through at
// once, not after the busy timeout with "database is locked".
TEST_F(TxnTest, WritersDoNotHoldCacheLocksWhileWaitingForTheDatabase) {
  struct Case {
    const char* name;
    std::function<base::Status(const StoreContext&)> writer;
    std::function<base::Status(const StoreContext&)> inside;  // runs in the transaction
  };
  auto lidMiss = [this](const char* pn) {
    return [this, pn](const StoreContext& tx) -> base::Status {
      auto r = device->LIDs->GetLIDForPN(tx, NewJID(pn, DefaultUserServer));
      if (!r) return base::Fail(r.error());
      return {};
    };
  };
  auto pushName = [this](const char* user) {
    return [this, user](const StoreContext& tx) -> base::Status {
      auto r = device->Contacts->PutPushName(tx, NewJID(user, DefaultUserServer), "Name");
      if (!r) return base::Fail(r.error());
      return {};
    };
  };
  const std::vector<Case> cases = {
      {"PutLIDMapping",
       [this](const StoreContext& c) {
         return device->LIDs->PutLIDMapping(c, NewJID("901", HiddenUserServer),
                                            NewJID("601", DefaultUserServer));
       },
       lidMiss("611")},
      {"PutManyLIDMappings",
       [this](const StoreContext& c) {
         return device->LIDs->PutManyLIDMappings(
             c, {{NewJID("902", HiddenUserServer), NewJID("602", DefaultUserServer)},
                 {NewJID("903", HiddenUserServer), NewJID("603", DefaultUserServer)}});
       },
       lidMiss("612")},
      {"PutAllContactNames",
       [this](const StoreContext& c) {
         return device->Contacts->PutAllContactNames(
             c, {{NewJID("701", DefaultUserServer), "A", "A B"}});
       },
       pushName("711")},
      {"PutManyRedactedPhones",
       [this](const StoreContext& c) {
         return device->Contacts->PutManyRedactedPhones(
             c, {{NewJID("702", DefaultUserServer), "+213 5** ** 12"}});
       },
       pushName("712")},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = base::Context::WithTimeout(bg, 20s);
    base::Status writerResult;
    base::Status insideResult;
    std::thread writer;
    auto start = Clock::now();
    auto txResult = device->EventBuffer->DoDecryptionTxn(ctx, [&](const StoreContext& tx) {
      writer = std::thread([&] { writerResult = c.writer(ctx); });
      std::this_thread::sleep_for(200ms);  // the writer now waits for the write lock
      insideResult = c.inside(tx);
      return insideResult;
    });
    writer.join();
    auto took = Clock::now() - start;
    cancel();
    EXPECT_TRUE(txResult) << c.name << ": " << txResult.error().text();
    EXPECT_TRUE(insideResult) << c.name << ": " << insideResult.error().text();
    EXPECT_TRUE(writerResult) << c.name << ": " << writerResult.error().text();
    EXPECT_LT(took, kNoStall) << c.name << " stalled for "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                              << " ms";
  }
}

}  // namespace
}  // namespace corvane::sqlstore
