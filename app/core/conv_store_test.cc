#include "app/core/conv_store.h"

#include <gtest/gtest.h>

#include "app/core/core.h"
#include "app/testing/conv_rows.h"
#include "app/testing/core_fixture.h"
#include "base/files.h"
#include "base/json_file.h"

namespace velkor {
namespace {

using CoreConvs = testing::CoreFixture;

ConvState withFailCount(std::int64_t n) {
  ConvState cs;
  cs.FailCount = n;
  return cs;
}

// A state.json as earlier versions wrote it, with the conversations "a" (failCount 1) and "b".
constexpr std::string_view kStateWithConvs = R"({
 "floor": "2026-03-01T00:00:00Z",
 "convs": {
  "a": {"failCount": 1, "answered": ["m1"]},
  "b": {"failCount": 2}
 },
 "needs": [],
 "orders": [],
 "sent": 4
})";

// The move out of state.json, on a fresh start and on a start after a crash that came between
// committing the rows and rewriting state.json (the rows of that first start are there already,
// and one has changed since): every conversation once, the database's rows kept.
TEST_F(CoreConvs, ConversationsInStateJSONMoveIntoTheDatabaseOnce) {
  struct Case {
    const char* name;
    bool rowsThere;
    std::int64_t wantFailCountA;
  } cases[] = {
      {"first start", false, 1},
      {"after a crash between the two steps", true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir() / c.name;
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(base::writeFileAtomic(folder / "state.json", kStateWithConvs));
    if (c.rowsThere) {
      auto store = ConvStore::Open(folder / "conversations.db");
      ASSERT_TRUE(store) << store.error().text();
      ConvMap earlier;
      earlier["a"] = withFailCount(7);
      earlier["b"] = withFailCount(2);
      ASSERT_TRUE((*store)->Write(earlier, earlier.noted()));
    }

    for (int start = 0; start < 2; ++start) {
      auto core = Core::Open(folder, clock_);
      ASSERT_TRUE(core) << core.error().text();
      Core::Locked locked(**core);
      ASSERT_EQ(locked.state().Convs.size(), 2u);
      EXPECT_EQ(locked.state().Convs.at("a").FailCount, c.wantFailCountA);
      EXPECT_EQ(locked.state().Convs.at("b").FailCount, 2);
      EXPECT_EQ(locked.state().Sent, 4);
      EXPECT_EQ(testing::convRows((*core)->convsPath()).size(), 2u);
      const std::string state = *base::readFile(folder / "state.json");
      EXPECT_EQ(state.find("convs"), std::string::npos) << state;
      EXPECT_NE(state.find("\"sent\": 4"), std::string::npos) << state;
    }
  }
}

// A save writes the conversations changed since the last one and no other row: a row changed
// behind the core's back stays as it was.
TEST_F(CoreConvs, SaveWritesOnlyTheConversationsItChanged) {
  ASSERT_NO_FATAL_FAILURE(open());
  Core::Locked locked(*core_);
  for (const char* id : {"a", "b", "c"}) locked.state().Convs[id].TouchedAt = clock_.now();
  ASSERT_TRUE(locked.persist());
  const auto db = core_->convsPath();
  ASSERT_EQ(testing::convRows(db).size(), 3u);
  ASSERT_TRUE(testing::convSQL(db, R"(UPDATE convs SET record = '{"settled":"planted"}')"));

  locked.state().Convs["a"].Settled = "seen";
  locked.state().Convs.erase("c");
  ASSERT_TRUE(locked.persist());
  auto rows = testing::convRows(db);
  EXPECT_NE(rows["a"].find("\"settled\":\"seen\""), std::string::npos) << rows["a"];
  EXPECT_EQ(rows["b"], R"({"settled":"planted"})");
  EXPECT_FALSE(rows.contains("c"));

  // Nothing changed since: nothing written, also not the state the prune walk looked at.
  clock_.advance(2 * kPruneEvery);
  ASSERT_TRUE(testing::convSQL(db, R"(UPDATE convs SET record = '{"settled":"planted"}')"));
  ASSERT_TRUE(locked.persistChanged());
  ASSERT_TRUE(locked.persist());
  for (const auto& [id, record] : testing::convRows(db))
    EXPECT_EQ(record, R"({"settled":"planted"})") << id;
}

// A failed write of the rows keeps them noted: the next save writes them.
TEST_F(CoreConvs, FailedRowWriteIsRetried) {
  ASSERT_NO_FATAL_FAILURE(open());
  Core::Locked locked(*core_);
  const auto db = core_->convsPath();
  ASSERT_TRUE(testing::convSQL(db, "CREATE TRIGGER no_writes BEFORE INSERT ON convs BEGIN "
                                   "SELECT RAISE(ABORT, 'refused'); END"));
  locked.state().Convs["a"].FailCount = 3;
  EXPECT_FALSE(locked.persist());
  EXPECT_TRUE(testing::convRows(db).empty());
  ASSERT_TRUE(testing::convSQL(db, "DROP TRIGGER no_writes"));
  EXPECT_TRUE(locked.persistChanged());
  EXPECT_NE(testing::convRows(db)["a"].find("\"failCount\":3"), std::string::npos);
}

// A damaged file (not a database at all, or a row that does not decode) is set aside and
// reported; the start goes on with a fresh one and a floor at now, so that the messages whose
// answers it recorded are not answered again.
TEST_F(CoreConvs, DamagedDatabaseIsSetAsideAndOldMessagesAreNotAnsweredAgain) {
  struct Case {
    const char* name;
    bool sqlFile;
    const char* content;
  } cases[] = {
      {"not a database", false, "this is not an SQLite file, only words, many of them......"},
      {"a row that does not decode", true, "INSERT INTO convs VALUES ('a', '{\"answered\": 5')"},
      {"a row of the wrong type", true, "INSERT INTO convs VALUES ('a', '[1]')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir() / c.name;
    std::filesystem::create_directories(folder);
    const auto db = folder / "conversations.db";
    if (c.sqlFile) {
      ASSERT_TRUE(ConvStore::Open(db));
      ASSERT_TRUE(testing::convSQL(db, c.content));
    } else {
      ASSERT_TRUE(base::writeFileAtomic(db, c.content));
    }
    ASSERT_TRUE(
        base::writeFileAtomic(folder / "state.json", R"({"floor": "2026-01-01T00:00:00Z"})"));

    auto core = Core::Open(folder, clock_);
    ASSERT_TRUE(core) << core.error().text();
    ASSERT_EQ((*core)->startProblems().size(), 1u);
    EXPECT_NE((*core)->startProblems()[0].find("conversations.db.damaged-"), std::string::npos)
        << (*core)->startProblems()[0];
    int asideFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.path().filename().string().starts_with("conversations.db.damaged-")) ++asideFiles;
    EXPECT_GE(asideFiles, 1);
    Core::Locked locked(**core);
    EXPECT_TRUE(locked.state().Convs.empty());
    EXPECT_EQ(locked.state().Floor, clock_.now());
    locked.state().Convs["b"].FailCount = 1;
    ASSERT_TRUE(locked.persist());
    EXPECT_EQ(testing::convRows(db).size(), 1u);
  }
}

}  // namespace
}  // namespace velkor
