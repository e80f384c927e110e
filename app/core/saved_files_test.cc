// Files written by version 1.2.0 (app/testdata/saved-1.2.0: every settings field, a sealed key,
// lessons, conversations in every state, needs, orders, opt-outs, the day's count, a stopped
// campaign with recipients in every status and an image) load and save back byte for byte,
// except that the conversations move from state.json into conversations.db at the start.
#include <gtest/gtest.h>

#include "app/campaign/runner.h"
#include "app/core/core.h"
#include "app/testing/conv_rows.h"
#include "app/testing/fake_sender.h"
#include "base/files.h"
#include "base/json_file.h"
#include "base/tasks.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"

namespace velkor {
namespace {

const std::filesystem::path kFixture = std::filesystem::path(VELKOR_APP_TESTDATA) / "saved-1.2.0";

TEST(SavedFiles, Version120FilesLoadAndSaveByteIdentical) {
  base::testing::TempDir tmp;
  auto dir = tmp.path() / "data";
  std::filesystem::create_directories(dir);
  const char* files[] = {"config.json", "state.json", "campaign.json"};
  for (const char* f : files) std::filesystem::copy_file(kFixture / f, dir / f);

  // Near the fixture's times, so the 60-day rule keeps every conversation.
  base::testing::FakeClock clock(*base::Time::Parse("2026-03-05T14:07:00.25+01:00"));
  auto core = Core::Open(dir, clock);
  ASSERT_TRUE(core) << core.error().text();
  Core& a = **core;

  auto fixture = base::parseJSON(*base::readFile(kFixture / "state.json"));
  ASSERT_TRUE(fixture);
  const nlohmann::ordered_json convs = fixture->at("convs");
  ASSERT_GT(convs.size(), 1u);
  fixture->erase("convs");
  EXPECT_EQ(*base::readFile(dir / "state.json"), base::encodeJSON(*fixture))
      << "state.json is rewritten without its conversations, the rest as it was";
  auto rows = testing::convRows(a.convsPath());
  ASSERT_EQ(rows.size(), convs.size());
  for (const auto& [id, record] : convs.items()) {
    auto row = base::parseJSON(rows[id]);
    ASSERT_TRUE(row) << id;
    EXPECT_EQ(*row, record) << id;
  }

  testing::FakeSender sender;
  base::TaskGroup tasks;
  CampaignRunner runner(a, sender, tasks);
  runner.loadCampaign();
  for (const char* f : {"config.json", "campaign.json"}) std::filesystem::remove(dir / f);
  {
    Core::Locked locked(a);
    auto camp = runner.TEST_campaign(locked);
    ASSERT_NE(camp, nullptr);
    EXPECT_FALSE(camp->Running);
    locked.persist();
    runner.TEST_save(locked);
    EXPECT_TRUE(locked.logs().empty()) << locked.logs().front().Text;
  }
  for (const char* f : {"config.json", "campaign.json"}) {
    auto saved = base::readFile(dir / f);
    ASSERT_TRUE(saved) << f;
    EXPECT_EQ(*saved, *base::readFile(kFixture / f)) << f;
  }
  EXPECT_EQ(*base::readFile(dir / "state.json"), base::encodeJSON(*fixture));
  EXPECT_EQ(testing::convRows(a.convsPath()), rows) << "nothing changed, nothing rewritten";
}

}  // namespace
}  // namespace velkor
