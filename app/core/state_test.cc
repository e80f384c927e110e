#include "app/core/state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/core.h"
#include "app/testing/conv_rows.h"
#include "app/testing/core_fixture.h"
#include "base/files.h"
#include "base/json_file.h"
#include "base/testing/fake_clock.h"
#include "base/testing/file_identity.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using CoreFiles = testing::CoreFixture;

// `text` must be a valid time, since the parse result is dereferenced without a check.
base::Time at(std::string_view text) { return *base::Time::Parse(text); }

// A pending reply's follow-up is saved by its word; a word read back must give the same action,
// or a reply that arrived after a failed send would raise the wrong need or order.
TEST(FollowUpFile, ActionsKeepTheirSavedWords) {
  const std::pair<FollowUpAction, std::string_view> cases[] = {
      {FollowUpAction::kNone, ""},
      {FollowUpAction::kHandoff, "handoff"},
      {FollowUpAction::kOrder, "order"},
  };
  for (const auto& [action, word] : cases) {
    nlohmann::ordered_json j;
    to_json(j, FollowUp{.Action = action});
    EXPECT_EQ(j.at("action"), word);
    FollowUp back;
    back.Action = action == FollowUpAction::kOrder ? FollowUpAction::kHandoff : FollowUpAction::kOrder;
    from_json(j, back);
    EXPECT_EQ(back.Action, action) << word;
  }
}

TEST_F(CoreFiles, FreshFolderGivesDefaults) {
  auto folder = dir() / "a" / "b";
  auto app = Core::Open(folder, clock_);
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  Core::Locked locked(**app);
  EXPECT_FALSE(locked.cfg().Enabled);
  EXPECT_TRUE(locked.state().Convs.empty());
  EXPECT_FALSE(std::filesystem::exists(folder / "config.json")) << "nothing is written at load";
}

TEST_F(CoreFiles, LeftoverTemporaryFilesGoAtOpen) {
  ASSERT_TRUE(base::writeFileAtomic(dir() / "state.json", R"({"optOuts": ["213661234567"]})"));
  for (const char* name : {"config.json.tmp", "state.json.tmp", "campaign.json.tmp", "orders.csv.tmp"})
    ASSERT_TRUE(base::writeFileAtomic(dir() / name, "{cut sh"));
  auto core = Core::Open(dir(), clock_);
  ASSERT_TRUE(core) << core.error().text();
  for (const char* name : {"config.json.tmp", "state.json.tmp", "campaign.json.tmp", "orders.csv.tmp"})
    EXPECT_FALSE(std::filesystem::exists(dir() / name)) << name;
  Core::Locked locked(*(*core));
  EXPECT_EQ(locked.state().OptOuts, std::vector<std::string>{"213661234567"});
}

TEST_F(CoreFiles, NullListsAndMapsLoadEmpty) {
  ASSERT_TRUE(base::writeFileAtomic(
      dir() / "state.json",
      R"({"convs": null, "needs": null, "orders": null, "accountFloors": null, "sent": 4})"));
  ASSERT_NO_FATAL_FAILURE(open());
  Core::Locked locked(*core_);
  EXPECT_TRUE(locked.state().Convs.empty());
  EXPECT_TRUE(locked.state().Needs.empty());
  EXPECT_EQ(locked.state().Sent, 4);
}

TEST_F(CoreFiles, LegacyBusinessFieldsFoldIntoCatalogAndVanish) {
  ASSERT_TRUE(base::writeFileAtomic(dir() / "config.json", R"({"store": {
    "name": "متجر", "catalog": "أحذية", "about": "منذ 2010", "delivery": " 48 ولاية ",
    "payment": "", "returns": "7 أيام"}})"));
  ASSERT_NO_FATAL_FAILURE(open());
  Core& a = *core_;
  Core::Locked locked(a);
  EXPECT_EQ(locked.cfg().Store.Catalog,
            "أحذية\nنبذة: منذ 2010\nالتوصيل: 48 ولاية\nالإرجاع: 7 أيام");
  locked.persist();
  std::string saved = *base::readFile(a.configPath());
  for (std::string_view key : {"\"about\"", "\"delivery\"", "\"payment\"", "\"returns\""}) {
    EXPECT_EQ(saved.find(key), std::string::npos) << key;
  }
}

// A damaged file is never dropped or overwritten: it is set aside byte for byte, the core starts
// from defaults for it and the owner is told. A file that cannot be read at all (here a folder
// in its place) stops the start and stays.
TEST_F(CoreFiles, DamagedFilesAreSetAsideUnreadableOnesStopTheStart) {
  struct Case {
    const char* file;
    const char* content;
    const char* told;
  } cases[] = {
      {"config.json", "{not json", "تعذّرت قراءة ملف الإعدادات (config.json) لأن محتواه تالف"},
      {"state.json", R"({"convs": {"c": {"pausedUntil": "yesterday"}}})",
       "تعذّرت قراءة ملف المحادثات والطلبات (state.json) لأن محتواه تالف"},
      {"config.json", R"({"enabled": "yes"})", "بدأ البرنامج بإعدادات جديدة"},
      {"state.json", "[]", "ولن يرد إلا على الرسائل الجديدة"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.content);
    auto folder = dir() / std::to_string(++n);
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(base::writeFileAtomic(folder / c.file, c.content));
    auto core = Core::Open(folder, clock_);
    ASSERT_TRUE(core) << core.error().text();
    auto aside = folder / (std::string(c.file) + ".damaged-20260305T100000");
    EXPECT_FALSE(std::filesystem::exists(folder / c.file));
    EXPECT_EQ(*base::readFile(aside), c.content);
    ASSERT_EQ((*core)->startProblems().size(), 1u);
    EXPECT_NE((*core)->startProblems()[0].find(c.told), std::string::npos) << (*core)->startProblems()[0];
    EXPECT_NE((*core)->startProblems()[0].find(aside.filename().string()), std::string::npos);
    Core::Locked locked(*(*core));
    EXPECT_FALSE(locked.cfg().Enabled);
    if (std::string_view(c.file) == "state.json") {
      EXPECT_EQ(locked.state().Floor, clock_.now()) << "only messages from now on are answered";
    }
    ASSERT_EQ(locked.logs().size(), 1u);
    EXPECT_EQ(locked.logs()[0].Level, "warn");
  }

  auto folder = dir() / "unreadable";
  std::filesystem::create_directories(folder / "config.json");
  EXPECT_FALSE(Core::Open(folder, clock_));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "config.json"));
}

TEST_F(CoreFiles, SavedFilesHaveDeclaredKeyOrderAndTimes) {
  clock_.set(at("2026-03-05T14:07:00.25+01:00"));
  ASSERT_NO_FATAL_FAILURE(open());
  Core& a = *core_;
  Core::Locked locked(a);
  locked.cfg().Store.Name = "Shop";
  locked.cfg().DailyCap = 0;
  locked.state().Convs["whatsapp:1"].TouchedAt = clock_.now();
  locked.state().Convs["whatsapp:1"].SentHashes = {"h1"};
  locked.persist();

  EXPECT_EQ(*base::readFile(a.configPath()), R"({
 "geminiKey": "",
 "model": "",
 "store": {
  "name": "Shop",
  "instructions": "",
  "catalog": "",
  "collect": "",
  "lessons": ""
 },
 "enabled": false,
 "accountsOff": [],
 "installId": ""
})");
  EXPECT_EQ(*base::readFile(a.statePath()), R"({
 "floor": "0001-01-01T00:00:00Z",
 "accountFloors": {},
 "needs": [],
 "orders": [],
 "sent": 0
})");
  EXPECT_EQ(testing::convRows(a.convsPath()),
            (std::map<std::string, std::string>{
                {"whatsapp:1",
                 R"({"settled":"","sent":["h1"],"answered":[],"pendingHash":"","pendingIds":[],)"
                 R"("pausedUntil":"0001-01-01T00:00:00Z","ignoreOwnerTill":"0001-01-01T00:00:00Z",)"
                 R"("failMessageId":"","failCount":0,"orders":[],)"
                 R"("touchedAt":"2026-03-05T14:07:00.25+01:00"})"}}));

  auto again = reload();
  ASSERT_TRUE(again);
  Core::Locked againLocked(**again);
  EXPECT_EQ(againLocked.state().Convs.at("whatsapp:1").TouchedAt, clock_.now());
}

TEST_F(CoreFiles, SaveKeepsOptionalFieldsAndRoundTrips) {
  ASSERT_NO_FATAL_FAILURE(open());
  Core& a = *core_;
  Core::Locked locked(a);
  locked.cfg().DailyCap = 30;
  locked.cfg().DailyModelCalls = 40;
  locked.cfg().InstallID = "abc";
  locked.state().OptOuts = {"213555000111"};
  locked.state().SendDay = "2026-03-05";
  locked.state().SentToday = 12;
  locked.state().AccountFloors["whatsapp"] = at("2026-01-01T00:00:00Z");
  locked.state().Orders.push_back(Order{at("2026-03-05T13:07:00Z"), "whatsapp", "Amine", "+213",
                                 "Oran", "2 pairs", ""});
  locked.state().Needs.push_back(Need{"c1", "زبون", "whatsapp", "يريد التحدث", "", at("2026-03-05T13:07:00Z")});
  locked.state().Convs["c1"].PendingFollowUp = {.Action = FollowUpAction::kOrder, .Phone = "0555", .Items = "2 pairs"};
  locked.state().Convs["c1"].CallDay = "2026-03-05";
  locked.state().Convs["c1"].CallsToday = 7;
  locked.state().Convs["c1"].FailReason = "تعذّر توليد رد";
  locked.state().Convs["c1"].Notes = {
      ReplyNote{.Hash = "h1", .At = at("2026-03-05T13:07:00Z"),
                .Then = {.Action = FollowUpAction::kHandoff, .Reason = "يريد خصمًا"}}};
  locked.persist();

  auto b = reload();
  ASSERT_TRUE(b);
  Core::Locked bLocked(**b);
  EXPECT_EQ(bLocked.cfg().DailyCap, 30);
  EXPECT_EQ(bLocked.cfg().InstallID, "abc");
  EXPECT_EQ(bLocked.state().OptOuts, locked.state().OptOuts);
  EXPECT_EQ(bLocked.state().SendDay, "2026-03-05");
  EXPECT_EQ(bLocked.state().SentToday, 12);
  EXPECT_EQ(bLocked.state().AccountFloors, locked.state().AccountFloors);
  ASSERT_EQ(bLocked.state().Orders.size(), 1u);
  EXPECT_EQ(bLocked.state().Orders[0].Items, "2 pairs");
  ASSERT_EQ(bLocked.state().Needs.size(), 1u);
  EXPECT_EQ(bLocked.state().Needs[0].Name, "زبون");
  EXPECT_EQ(bLocked.state().Convs["c1"].PendingFollowUp, locked.state().Convs["c1"].PendingFollowUp);
  EXPECT_EQ(bLocked.cfg().DailyModelCalls, 40);
  EXPECT_EQ(bLocked.state().Convs["c1"].CallDay, "2026-03-05");
  EXPECT_EQ(bLocked.state().Convs["c1"].CallsToday, 7);
  EXPECT_EQ(bLocked.state().Convs["c1"].FailReason, "تعذّر توليد رد");
  EXPECT_EQ(bLocked.state().Convs["c1"].Notes, locked.state().Convs["c1"].Notes);
}

TEST_F(CoreFiles, SaveDropsConversationsUntouchedFor60DaysADayAfterSeeingIt) {
  clock_.set(at("2026-06-01T00:00:00Z"));
  ASSERT_NO_FATAL_FAILURE(open());
  Core& a = *core_;
  Core::Locked locked(a);
  locked.state().Convs["fresh"].TouchedAt = clock_.now().add(-59 * 24h);
  locked.state().Convs["edge"].TouchedAt = clock_.now().add(-60 * 24h);
  locked.state().Convs["old"].TouchedAt = clock_.now().add(-60 * 24h - 1s);
  locked.state().Convs["never"];
  locked.persist();
  EXPECT_EQ(locked.state().Convs.size(), 4u) << "first seen stale: kept for a day";
  clock_.advance(24h);
  locked.persist();
  EXPECT_TRUE(locked.state().Convs.contains("fresh"));
  EXPECT_TRUE(locked.state().Convs.contains("edge")) << "stale since this save only";
  EXPECT_FALSE(locked.state().Convs.contains("old"));
  EXPECT_FALSE(locked.state().Convs.contains("never"));
  auto reloaded = reload();
  ASSERT_TRUE(reloaded);
  Core::Locked reloadedLocked(**reloaded);
  EXPECT_EQ(reloadedLocked.state().Convs.size(), 2u);
}

TEST_F(CoreFiles, UnchangedFilesAreNotWrittenAgain) {
  ASSERT_NO_FATAL_FAILURE(open());
  Core& a = *core_;
  Core::Locked locked(a);
  const auto inode = &base::testing::fileIdentity;
  locked.persist();
  const auto config = inode(a.configPath()), state = inode(a.statePath());
  ASSERT_NE(config, 0u);
  ASSERT_NE(state, 0u);
  locked.persist();  // every file is replaced by a new one when written
  EXPECT_EQ(inode(a.configPath()), config);
  EXPECT_EQ(inode(a.statePath()), state);
  locked.state().Sent = 1;
  locked.persist();
  EXPECT_EQ(inode(a.configPath()), config);
  EXPECT_NE(inode(a.statePath()), state);
  EXPECT_NE(base::readFile(a.statePath())->find("\"sent\": 1"), std::string::npos);
}

// The assistant's pass ends with persistChanged every 3 seconds: without a marked change
// it writes nothing (not even a missing file), a marked change is written, and so is a prune.
TEST_F(CoreFiles, SaveOfChangesWritesOnlyAfterAChange) {
  clock_.set(at("2026-06-01T00:00:00Z"));
  ASSERT_NO_FATAL_FAILURE(open());
  Core& a = *core_;
  Core::Locked locked(a);
  locked.state().Convs["c"].TouchedAt = clock_.now();
  locked.persist();
  std::filesystem::remove(a.statePath());
  locked.persistChanged();
  EXPECT_FALSE(std::filesystem::exists(a.statePath())) << "nothing changed, nothing written";

  locked.state().Sent = 5;
  locked.markChanged();
  locked.persistChanged();
  EXPECT_NE(base::readFile(a.statePath())->find("\"sent\": 5"), std::string::npos);

  clock_.advance(61 * 24h);  // the 60-day rule notes "c" as stale: a change of its own
  locked.persistChanged();
  EXPECT_NE(testing::convRows(a.convsPath())["c"].find("\"staleSince\""), std::string::npos);
  clock_.advance(24h);  // and drops it a day later: another
  locked.persistChanged();
  EXPECT_FALSE(testing::convRows(a.convsPath()).contains("c"));
}

// A failed write is tried again at the next save even though nothing changed since.
TEST_F(CoreFiles, FailedSaveIsRetriedWithoutAChange) {
  ASSERT_NO_FATAL_FAILURE(open());
  Core& a = *core_;
  std::filesystem::create_directories(a.statePath() / "blocker");
  Core::Locked locked(a);
  locked.state().Sent = 3;
  locked.persist();
  std::filesystem::remove_all(a.statePath());
  locked.persist();
  ASSERT_TRUE(std::filesystem::is_regular_file(a.statePath()));
  EXPECT_NE(base::readFile(a.statePath())->find("\"sent\": 3"), std::string::npos);
}

TEST_F(CoreFiles, FailedSaveIsLoggedAndKeepsMemory) {
  ASSERT_NO_FATAL_FAILURE(open());
  Core& a = *core_;
  std::filesystem::create_directories(a.statePath() / "blocker");  // state.json can't be replaced
  Core::Locked locked(a);
  locked.state().Sent = 9;
  locked.persist();
  ASSERT_EQ(locked.logs().size(), 1u);
  EXPECT_EQ(locked.logs().back().Level, "warn");
  EXPECT_TRUE(locked.logs().back().Text.starts_with("تعذّر حفظ البيانات: ")) << locked.logs().back().Text;
  EXPECT_EQ(locked.state().Sent, 9);
}

TEST_F(CoreFiles, InAppLogKeepsNewest200) {
  ASSERT_NO_FATAL_FAILURE(open());
  Core& a = *core_;
  Core::Locked locked(a);
  for (int i = 1; i <= 201; ++i) locked.log("info", std::to_string(i));
  ASSERT_EQ(locked.logs().size(), 200u);
  EXPECT_EQ(locked.logs().front().Text, "2");
  EXPECT_EQ(locked.logs().back().Text, "201");
}

TEST_F(CoreFiles, AddOptOutRecordsOnceAndSaves) {
  ASSERT_NO_FATAL_FAILURE(open());
  core_->addOptOut("213661234567");
  core_->addOptOut("213661234567");
  core_->addOptOut("");
  Core::Locked locked(*core_);
  EXPECT_EQ(locked.state().OptOuts, (std::vector<std::string>{"213661234567"}));
  ASSERT_EQ(locked.logs().size(), 1u);
  EXPECT_EQ(locked.logs()[0].Text, "طلب +213661234567 التوقف عن استلام الرسائل، فلن نرسل له بعد الآن.");
  auto reloaded = reload();
  ASSERT_TRUE(reloaded);
  Core::Locked reloadedLocked(**reloaded);
  EXPECT_EQ(reloadedLocked.state().OptOuts.size(), 1u);
}

// A chat saved under the customer's LID (as earlier versions keyed it) goes by the phone
// number once that is known: its pause, answered messages and need follow it, alone or joined
// with a record already kept under the number.
TEST_F(CoreFiles, MovedConvKeepsItsPauseAnsweredAndNeed) {
  const std::string lid = "100200300@lid", pn = "213661234567@s.whatsapp.net";
  ASSERT_NO_FATAL_FAILURE(open());
  for (const bool bothKept : {false, true}) {
    SCOPED_TRACE(bothKept ? "joined with the number's record" : "alone");
    {
      Core::Locked locked(*core_);
      locked.state().Convs.clear();
      locked.state().Needs.clear();
      ConvState& old = locked.state().Convs[lid];
      old.PausedUntil = at("2026-03-06T10:00:00Z");
      old.AnsweredIDs = {"m1"};
      locked.state().Needs.push_back(Need{lid, "زبون", "whatsapp", "يريد التحدث", "", at("2026-03-05T10:00:00Z")});
      if (bothKept) {
        ConvState& kept = locked.state().Convs[pn];
        kept.AnsweredIDs = {"m2"};
        kept.PausedUntil = at("2026-03-05T11:00:00Z");
      }
    }
    core_->moveConv(lid, pn);
    Core::Locked locked(*core_);
    EXPECT_FALSE(locked.state().Convs.contains(lid));
    ASSERT_TRUE(locked.state().Convs.contains(pn));
    const ConvState& moved = locked.state().Convs.at(pn);
    EXPECT_EQ(moved.PausedUntil, at("2026-03-06T10:00:00Z"));
    EXPECT_EQ(moved.AnsweredIDs, bothKept ? (std::vector<std::string>{"m1", "m2"})
                                          : std::vector<std::string>{"m1"});
    ASSERT_EQ(locked.state().Needs.size(), 1u);
    EXPECT_EQ(locked.state().Needs[0].ConversationID, pn);
  }
}

TEST(ConvState, CommitPendingKeepsLast100Answered) {
  ConvState c;
  // 99 old IDs and 3 pending ones make 102, so the two oldest, "old0" and "old1", must go.
  for (int i = 0; i < 99; ++i) c.AnsweredIDs.push_back("old" + std::to_string(i));
  c.PendingHash = "h";
  c.PendingIDs = {"a", "b", "c"};
  c.commitPending();
  ASSERT_EQ(c.AnsweredIDs.size(), 100u);
  EXPECT_EQ(c.AnsweredIDs.front(), "old2");
  EXPECT_EQ(c.AnsweredIDs.back(), "c");
  EXPECT_TRUE(c.PendingHash.empty());
  EXPECT_TRUE(c.PendingIDs.empty());
}

// Rows written when the record held its texts and lists as std::strings read and write back byte
// for byte, every kind of field set; a field of the wrong type is still an error.
TEST(ConvState, SavedRowsRoundTripByteForByte) {
  const std::string rows[] = {
      R"({"settled":"2026-03-05T14:07:00Z","sent":[],"answered":[],"pendingHash":"",)"
      R"("pendingIds":[],"pausedUntil":"2026-03-05T14:07:00Z",)"
      R"("ignoreOwnerTill":"2026-03-05T14:07:00Z","failMessageId":"","failCount":0,"orders":[],)"
      R"("touchedAt":"2026-03-05T14:07:00Z"})",
      R"({"settled":"2026-03-05T14:07:00.123456789+01:00",)"
      R"("sent":["0f1e2d3c4b5a69788796a5b4c3d2e1f0","Hello"],"campaignSent":["ABCDEF"],)"
      R"("campaignAt":"2026-03-04T10:00:00Z","campaignId":"c-7","answered":["3EB0C4F2A9D1B7E6",)"
      R"("m2","wamid.HBgM"],"pendingHash":"aa11","pendingIds":["3EB0AA"],)"
      R"("pendingFollowUp":{"action":"order","phone":"0555","items":"حذاء"},)"
      R"("pausedUntil":"2026-03-05T14:07:00Z","ignoreOwnerTill":"2026-03-05T14:07:00Z",)"
      R"("failMessageId":"m9","failCount":2,"failReason":"Gemini: 503","orders":["aa"],)"
      R"("touchedAt":"2026-03-05T14:07:00Z","callDay":"2026-03-05","callsToday":3})",
  };
  for (const std::string& row : rows) {
    ConvState cs;
    from_json(nlohmann::ordered_json::parse(row), cs);
    nlohmann::ordered_json out;
    to_json(out, cs);
    EXPECT_EQ(out.dump(), row);
  }
  ConvState cs;
  from_json(nlohmann::ordered_json::parse(rows[1]), cs);
  EXPECT_TRUE(cs.sentByUs("Hello"));
  EXPECT_TRUE(cs.sentByUs("ABCDEF"));
  EXPECT_FALSE(cs.sentByUs("abcdef"));
  EXPECT_EQ(cs.PendingFollowUp->Action, FollowUpAction::kOrder);
  EXPECT_EQ(cs.FailReason, "Gemini: 503");
  for (const char* wrong : {R"({"settled":5})", R"({"failReason":["x"]})", R"({"sent":"x"})"}) {
    ConvState c;
    EXPECT_THROW(from_json(nlohmann::ordered_json::parse(wrong), c), nlohmann::json::type_error)
        << wrong;
  }
}

}  // namespace
}  // namespace velkor
