// The SQL layer: the connection text's _pragma parameters, transactions carried by the
// context, and bound parameters.
#include "corvane/store/sqlstore/db.h"

#include <gtest/gtest.h>

#include "corvane/testing/device_dir.h"

namespace corvane::sqlstore {
namespace {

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

}  // namespace
}  // namespace corvane::sqlstore
