// The SQL layer: the connection text's _pragma parameters, transactions carried by the
// context, and bound parameters.
#include "corvane/store/sqlstore/db.h"

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "corvane/testing/device_dir.h"

namespace corvane::sqlstore {
namespace {

using namespace std::chrono_literals;

base::Context bg() { return base::Context::Background(); }

std::string pragma(DB& db, const std::string& name) {
  std::string out;
  EXPECT_TRUE(db.Query(bg(), "PRAGMA " + name, {}, [&](const Row& r) -> base::Status {
    out = r.text(0);
    return {};
  }));
  return out;
}

TEST(Open, AppliesThePragmasOfTheConnectionText) {
  testing::DeviceDir dir;
  auto db = DB::Open(dir.dbAddress());
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(pragma(**db, "foreign_keys"), "1");
  EXPECT_EQ(pragma(**db, "busy_timeout"), "10000");
  EXPECT_EQ(pragma(**db, "journal_mode"), "wal");
}

TEST(Open, RefusesPragmaTextThatIsNotAPlainWord) {
  testing::DeviceDir dir;
  std::string file = "file:" + (dir.path() / "x.db").string();
  for (const char* bad : {"?_pragma=foreign_keys(1);DROP TABLE x", "?_pragma=foreign_keys",
                          "?_pragma=journal_mode(WAL%29%3BATTACH%20x)", "?_pragma=(1)"}) {
    auto db = DB::Open(file + bad);
    EXPECT_FALSE(db) << bad;
  }
  auto unknown = DB::Open(file + "?_pragma=no_such_pragma(1)");
  EXPECT_TRUE(unknown) << "SQLite ignores pragmas it does not know";
}

TEST(Transaction, CommitsOnSuccessRollsBackOnErrorAndNestsIntoTheOpenOne) {
  testing::DeviceDir dir;
  auto db = *DB::Open(dir.dbAddress());
  ASSERT_TRUE(db->Exec(bg(), "CREATE TABLE t (v TEXT)"));
  auto count = [&] {
    std::int64_t n = -1;
    EXPECT_TRUE(db->Query(bg(), "SELECT COUNT(*) FROM t", {}, [&](const Row& r) -> base::Status {
      n = r.integer(0);
      return {};
    }));
    return n;
  };
  ASSERT_TRUE(db->Transaction(bg(), [&](const StoreContext& tx) -> base::Status {
    EXPECT_NE(tx.tx, nullptr);
    if (auto r = db->Exec(tx, "INSERT INTO t VALUES (?)", {"a"}); !r) return base::Fail(r.error());
    return db->Transaction(tx, [&](const StoreContext& inner) -> base::Status {
      EXPECT_EQ(inner.tx, tx.tx);
      if (auto r = db->Exec(inner, "INSERT INTO t VALUES (?)", {"b"}); !r) {
        return base::Fail(r.error());
      }
      return {};
    });
  }));
  EXPECT_EQ(count(), 2);
  auto failed = db->Transaction(bg(), [&](const StoreContext& tx) -> base::Status {
    if (auto r = db->Exec(tx, "INSERT INTO t VALUES (?)", {"c"}); !r) return base::Fail(r.error());
    return base::Failf("changed my mind");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "changed my mind");
  EXPECT_EQ(count(), 2);
}

TEST(Statements, ValuesAreBoundNotSpliced) {
  testing::DeviceDir dir;
  auto db = *DB::Open(dir.dbAddress());
  ASSERT_TRUE(db->Exec(bg(), "CREATE TABLE t (v TEXT, b BLOB)"));
  const std::string evil = "x'); DROP TABLE t; --";
  base::Bytes blob{0, 1, 2, 0};
  ASSERT_TRUE(db->Exec(bg(), "INSERT INTO t VALUES (?, ?)", {evil, Blob{blob}}));
  std::string text;
  base::Bytes back;
  ASSERT_TRUE(db->Query(bg(), "SELECT v, b FROM t", {}, [&](const Row& r) -> base::Status {
    text = r.text(0);
    back = r.blob(1);
    return {};
  }));
  EXPECT_EQ(text, evil);
  EXPECT_EQ(back, blob);
  auto wrongCount = db->Exec(bg(), "INSERT INTO t VALUES (?, ?)", {"only one"});
  EXPECT_FALSE(wrongCount);
}

TEST(Context, CancelledContextIsRefused) {
  testing::DeviceDir dir;
  auto db = *DB::Open(dir.dbAddress());
  auto [ctx, cancel] = base::Context::WithCancel(bg());
  cancel();
  auto r = db->Exec(ctx, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kErrCanceled));
}

// Runs `fn` on a thread of its own and waits for it at most `limit`; a call still blocked then
// is released by closing the database (its wait then fails), so the test itself never hangs.
bool finishesWithin(DB& db, std::chrono::milliseconds limit, const std::function<void()>& fn) {
  base::Event done;
  std::thread t([&] {
    fn();
    done.set();
  });
  bool ok = done.wait(bg(), limit);
  if (!ok) db.Close();
  t.join();
  return ok;
}

// A store call made inside a transaction with a context that does not carry it, on the thread
// that runs the transaction, needs a connection of its own: with every connection taken (an
// in-memory database has only one; a file database four) it waited for ever. It now joins the
// transaction its thread holds.
TEST(Pool, CallInsideATransactionWithoutItsContextJoinsIt) {
  testing::DeviceDir dir;
  for (std::string address : {std::string("file::memory:"), dir.dbAddress()}) {
    SCOPED_TRACE(address);
    auto db = *DB::Open(address);
    ASSERT_TRUE(db->Exec(bg(), "CREATE TABLE IF NOT EXISTS t (v INTEGER)"));
    ASSERT_TRUE(db->Exec(bg(), "DELETE FROM t"));
    // On a file database, three readers in the middle of their rows hold the other three
    // connections.
    std::vector<std::thread> others;
    base::Event release;
    if (!address.starts_with("file::memory")) {
      for (int i = 0; i < 3; ++i) {
        others.emplace_back([&] {
          EXPECT_TRUE(db->Query(bg(), "SELECT 1", {}, [&](const Row&) -> base::Status {
            release.wait(bg(), 5s);
            return {};
          }));
        });
      }
    }
    std::this_thread::sleep_for(50ms);
    base::Status inner;
    bool finished = finishesWithin(*db, 3s, [&] {
      auto st = db->Transaction(bg(), [&](const StoreContext&) -> base::Status {
        if (auto r = db->Exec(bg(), "INSERT INTO t VALUES (1)"); !r) return base::Fail(r.error());
        return base::Failf("roll back");
      });
      inner = st;
    });
    release.set();
    for (auto& t : others) t.join();
    ASSERT_TRUE(finished) << "the call waited for a connection for ever";
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error().text(), "roll back");
    // It joined: the insert went with the rollback.
    int rows = -1;
    ASSERT_TRUE(db->Query(bg(), "SELECT count(*) FROM t", {}, [&](const Row& r) -> base::Status {
      rows = static_cast<int>(r.integer(0));
      return {};
    }));
    EXPECT_EQ(rows, 0);
  }
}

// Another thread finding every connection held waits a bounded time, then fails with a named
// error instead of waiting for ever.
TEST(Pool, WaitForAConnectionHasADeadline) {
  testing::DeviceDir dir;
  auto db = *DB::Open("file::memory:");
  db->SetConnectionWaitForTesting(200ms);
  base::Event inside, release;
  std::thread holder([&] {
    EXPECT_TRUE(db->Transaction(bg(), [&](const StoreContext&) -> base::Status {
      inside.set();
      release.wait(bg(), 5s);
      return {};
    }));
  });
  ASSERT_TRUE(inside.wait(bg(), 5s));
  base::Result<std::int64_t> r = 0;
  bool finished = finishesWithin(*db, 3s, [&] { r = db->Exec(bg(), "SELECT 1"); });
  release.set();
  holder.join();
  ASSERT_TRUE(finished);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrNoConnection)) << r.error().text();
}

}  // namespace
}  // namespace corvane::sqlstore
