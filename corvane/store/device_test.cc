// The Device as the Signal Protocol's store: the adapter's answers, the per-send session
// cache, deletion and the alternate-address lookup. In-memory stores stand in for the database.
#include "corvane/store/device.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/store/memstore.h"
#include "corvane/testing/device_db.h"
#include "corvane/testing/device_dir.h"
#include "corvane/testing/two_peers.h"

namespace corvane {
namespace {

base::Context bg() { return base::Context::Background(); }

// Stands in for the container and counts DeleteDevice calls. The count goes up before fail is
// looked at, so a refused delete is counted too.
class RecordingContainer : public DeviceContainer {
 public:
  base::Status PutDevice(const StoreContext&, Device&) override { return {}; }
  base::Status DeleteDevice(const StoreContext&, Device&) override {
    ++deletes;
    if (fail) return base::Failf("disk full");
    return {};
  }
  int deletes = 0;
  bool fail = false;
};

// Answers the two single lookups with a fixed user, 999 for LIDs and 555 for phone numbers, and
// copies only the device number from its argument. A test can thus tell which direction was asked
// and that the device number came through.
class FakeLIDs : public LIDStore {
 public:
  base::Result<JID> GetLIDForPN(const StoreContext&, const JID& pn) override {
    JID l = NewJID("999", HiddenUserServer);
    l.Device = pn.Device;
    return l;
  }
  base::Result<std::map<JID, JID>> GetManyLIDsForPNs(const StoreContext&,
                                                     const std::vector<JID>&) override {
    return std::map<JID, JID>{};
  }
  base::Result<JID> GetPNForLID(const StoreContext&, const JID& lid) override {
    JID p = NewJID("555", DefaultUserServer);
    p.Device = lid.Device;
    return p;
  }
  base::Status PutLIDMapping(const StoreContext&, const JID&, const JID&) override { return {}; }
  base::Status PutManyLIDMappings(const StoreContext&, const std::vector<LIDMapping>&) override {
    return {};
  }
};

// Members are built in declaration order before the constructor body runs: device first, then mem,
// which plugs its stores into that device, then container. The body can therefore hand a non-null
// container to the device; moving these members around would break that.
struct Fixture {
  Fixture() {
    device.Log = noopLogger();
    device.LIDs = std::make_shared<FakeLIDs>();
    device.Container = container;
    device.ID = NewADJID("555", 0, 7);
    device.SignedPreKey.KeyID = 1;
    device.SignedPreKey.Signature = xeddsa::Signature{};
  }
  Device device;
  std::shared_ptr<MemorySignalStore> mem = testing::UseMemorySignalStores(device);
  std::shared_ptr<RecordingContainer> container = std::make_shared<RecordingContainer>();
};

TEST(DeviceAdapter, LoadSessionWithoutStoredSessionIsEmptyAndStoresNothing) {
  Fixture f;
  auto rec = f.device.LoadSession(bg(), "123:0");
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->has_value());
  auto has = f.mem->HasSession(bg(), "123:0");
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
}

TEST(DeviceAdapter, UnparsableStoredSessionIsAnErrorNamingTheAddress) {
  Fixture f;
  base::Bytes junk{0xff, 0xff, 0xff};
  ASSERT_TRUE(f.mem->PutSession(bg(), "123:0", junk));
  auto rec = f.device.LoadSession(bg(), "123:0");
  ASSERT_FALSE(rec);
  EXPECT_TRUE(rec.error().text().starts_with("failed to deserialize session with 123:0: "))
      << rec.error().text();
}

// The fixture's signed prekey has id 1. Its neighbours 0 and 2 must come back empty instead of
// falling back to the one key there is.
TEST(DeviceAdapter, SignedPreKeyOnlyForItsOwnID) {
  Fixture f;
  EXPECT_TRUE(f.device.LoadSignedPreKey(1).has_value());
  EXPECT_FALSE(f.device.LoadSignedPreKey(2).has_value());
  EXPECT_FALSE(f.device.LoadSignedPreKey(0).has_value());
}

TEST(DeviceAdapter, StoreErrorsAreWrappedWithTheAddress) {
  Fixture f;
  // Swapping in the deleted-device store gives each call below a known failure without going
  // through Delete.
  f.device.SetPerDeviceStores(deletedDeviceStore());
  auto trusted = f.device.IsTrustedIdentity(bg(), "123:4", keys::Key{});
  ASSERT_FALSE(trusted);
  EXPECT_EQ(trusted.error().text(),
            "failed to check if 123:4's identity is trusted: invalid use of deleted device");
  EXPECT_TRUE(trusted.error().Is(kErrInvalidUseOfDeletedDevice));
  auto load = f.device.LoadSenderKey(bg(), {"g@g.us", {"123", 4}});
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().text(),
            "failed to load sender key from 123:4 for g@g.us: invalid use of deleted device");
  auto pk = f.device.LoadPreKey(bg(), 9);
  ASSERT_FALSE(pk);
  EXPECT_EQ(pk.error().text(), "failed to load prekey 9: invalid use of deleted device");
}

TEST(SessionCache, NoAddressesGivesTheSameContextWithoutCache) {
  Fixture f;
  auto res = f.device.WithCachedSessions(bg(), {});
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->first.empty());
  EXPECT_EQ(res->second.sessions, nullptr);
  // With no cache in the context this is a successful no-op: the counter below stays at 0, so not
  // even an empty batch is sent.
  EXPECT_TRUE(f.device.PutCachedSessions(res->second));
  EXPECT_EQ(f.mem->putManyCalls(), 0);
}

TEST(SessionCache, WritesGoToTheCacheUntilPutCachedSessionsWritesThemOnce) {
  Fixture f;
  auto res = f.device.WithCachedSessions(bg(), {"1:0", "2:0"});
  ASSERT_TRUE(res);
  const StoreContext& ctx = res->second;
  ASSERT_NE(ctx.sessions, nullptr);
  // A prefetched address and one that was not prefetched both stay in the cache.
  ASSERT_TRUE(f.device.StoreSession(ctx, "1:0", base::Bytes{1}));
  ASSERT_TRUE(f.device.StoreSession(ctx, "3:0", base::Bytes{3}));
  // bg() carries no cache, so this looks at the store itself, where the write to 1:0 must not have
  // arrived yet.
  auto has = f.mem->HasSession(bg(), "1:0");
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
  auto fromCache = f.device.LoadSession(ctx, "3:0");
  ASSERT_TRUE(fromCache && fromCache->has_value());
  EXPECT_EQ(**fromCache, base::Bytes{3});

  ASSERT_TRUE(f.device.PutCachedSessions(ctx));
  // Two sessions changed, 1:0 and 3:0, and both travel in one PutManySessions call. A putCalls of
  // 0 shows that StoreSession never wrote through on its own.
  EXPECT_EQ(f.mem->putManyCalls(), 1);
  EXPECT_EQ(f.mem->putCalls(), 0);
  auto one = f.mem->GetSession(bg(), "1:0");
  auto three = f.mem->GetSession(bg(), "3:0");
  auto two = f.mem->GetSession(bg(), "2:0");
  ASSERT_TRUE(one && three && two);
  EXPECT_EQ(**one, base::Bytes{1});
  EXPECT_EQ(**three, base::Bytes{3});
  EXPECT_FALSE(two->has_value()) << "an untouched entry is not written";
  EXPECT_EQ(ctx.sessions->size(), 0u);
}

TEST(SessionCache, UnparsableStoredSessionIsLeftOutOfFoundAndCache) {
  Fixture f;
  ASSERT_TRUE(f.mem->PutSession(bg(), "1:0", base::Bytes{0xff, 0xff}));
  auto res = f.device.WithCachedSessions(bg(), {"1:0", "2:0"});
  ASSERT_TRUE(res);
  // A broken record is missing from the map, which differs from false: 2:0 was looked up and has
  // no session, so it is present with false. A caller that uses at() on every address would throw
  // for 1:0.
  EXPECT_FALSE(res->first.contains("1:0"));
  EXPECT_EQ(res->first.at("2:0"), false);
  EXPECT_FALSE(res->second.sessions->get("1:0").has_value());
}

TEST(DeviceDelete, DeletedDeviceFailsEveryStoreAndSecondDeleteDoesNothing) {
  Fixture f;
  // Set so that the IsZero check after the delete proves something; the fixture leaves LID empty.
  f.device.LID = NewJID("999", HiddenUserServer);
  ASSERT_TRUE(f.device.Delete(bg()));
  EXPECT_TRUE(f.device.Deleted);
  EXPECT_FALSE(f.device.ID.has_value());
  EXPECT_TRUE(f.device.LID.IsZero());
  EXPECT_NE(f.device.LIDs, nullptr);
  EXPECT_NE(f.device.Container, nullptr);

  // One operation for each of the twelve per-device stores. A failure message gives the index in
  // this list, so 0 is Sessions and 11 is EventBuffer.
  std::vector<base::Status> results = {
      f.device.Sessions->PutSession(bg(), "1:0", base::Bytes{1}),
      f.device.Identities->DeleteIdentity(bg(), "1:0"),
      f.device.PreKeys->RemovePreKey(bg(), 1),
      f.device.SenderKeys->PutSenderKey(bg(), "g", "1:0", base::Bytes{}),
      f.device.AppStateKeys->PutAppStateSyncKey(bg(), base::Bytes{1}, {}),
      f.device.AppState->DeleteAppStateVersion(bg(), "regular"),
      f.device.Contacts->PutAllContactNames(bg(), {}),
      f.device.ChatSettings->PutPinned(bg(), JID{}, true),
      f.device.MsgSecrets->PutMessageSecrets(bg(), {}),
      f.device.PrivacyTokens->PutPrivacyTokens(bg(), {}),
      f.device.NCTSalt->DeleteNCTSalt(bg()),
      f.device.EventBuffer->DeleteOldOutgoingEvents(bg()),
  };
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_FALSE(results[i]) << "store " << i;
    EXPECT_TRUE(results[i].error().Is(kErrInvalidUseOfDeletedDevice));
    EXPECT_EQ(results[i].error().text(), "invalid use of deleted device");
  }
  // The second call reports success without reaching the container, so the count stays at 1.
  ASSERT_TRUE(f.device.Delete(bg()));
  EXPECT_EQ(f.container->deletes, 1);
}

// Other tasks keep using the device's stores while a logout deletes it. The store fields are
// never written by Delete (a plain shared_ptr written while another thread copies it is a data
// race): they keep pointing at the same object, whose target switches atomically, and every call
// made meanwhile either works or fails with the deleted-device error.
TEST(DeviceDelete, StoresReadDuringDeleteStayValid) {
  // Declared before db and so destroyed after it, which keeps the directory in place while the
  // database is open.
  testing::DeviceDir dir;
  auto db = testing::DeviceDB::Open(dir, NewADJID("555", 0, 7));
  ASSERT_TRUE(db) << db.error().text();
  Device& device = *db->device;
  ASSERT_TRUE(device.Sessions->PutSession(bg(), "1:0", base::Bytes{1}));
  const void* sessionsBefore = device.Sessions.get();
  const void* eventsBefore = device.EventBuffer.get();

  std::atomic<bool> stop{false};
  std::atomic<int> worked{0}, refused{0}, unexpected{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto sessions = device.Sessions;  // what every task does to reach a store
        auto r = sessions->HasSession(bg(), "1:0");
        if (r) {
          ++worked;
        } else if (r.error().Is(kErrInvalidUseOfDeletedDevice)) {
          ++refused;
        } else {
          ++unexpected;
        }
      }
    });
  }
  // Waits until a counter reaches 10 or five seconds pass. The deadline turns a missing outcome
  // into a failed EXPECT_GE below instead of a hang.
  auto until = [](std::atomic<int>& n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (n.load() < 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  // Deleting only after ten good calls, and stopping only after ten refused ones, makes sure the
  // readers were running on both sides of the switch.
  until(worked);
  auto deleted = device.Delete(bg());
  until(refused);
  stop = true;
  for (auto& t : readers) t.join();
  // Checked only now because a failing ASSERT returns at once, and destroying a std::thread that
  // is still joinable terminates the program.
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_GE(worked.load(), 10);
  EXPECT_GE(refused.load(), 10);
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(device.Sessions.get(), sessionsBefore) << "Delete wrote a store field";
  EXPECT_EQ(device.EventBuffer.get(), eventsBefore) << "Delete wrote a store field";
  auto after = device.Sessions->HasSession(bg(), "1:0");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kErrInvalidUseOfDeletedDevice));
}

TEST(DeviceDelete, FailedDeleteChangesNothing) {
  Fixture f;
  // The container refuses first, so the device must keep its ID and its working stores; the
  // PutSession at the end shows that the switch was not thrown.
  f.container->fail = true;
  EXPECT_FALSE(f.device.Delete(bg()));
  EXPECT_FALSE(f.device.Deleted);
  EXPECT_TRUE(f.device.ID.has_value());
  EXPECT_TRUE(f.device.Sessions->PutSession(bg(), "1:0", base::Bytes{1}));
}

TEST(DeviceAltJID, MapsByServerAndIgnoresOthers) {
  Fixture f;
  JID pn = NewADJID("555", 0, 3);
  auto lid = f.device.GetAltJID(bg(), pn);
  ASSERT_TRUE(lid);
  EXPECT_EQ(lid->String(), "999:3@lid");
  auto back = f.device.GetAltJID(bg(), NewJID("999", HiddenUserServer));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Server, DefaultUserServer);
  // A group has no other address. That is a success with the empty JID, not an error.
  auto group = f.device.GetAltJID(bg(), NewJID("123-456", GroupServer));
  ASSERT_TRUE(group);
  EXPECT_TRUE(group->IsZero());
}

}  // namespace
}  // namespace corvane
