// A campaign saved as running resumes when the program starts again; a stopped one waits.
#include <csignal>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "tests/program.h"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;
using base::testing::TempDir;
using json = nlohmann::ordered_json;

// The stopped test saves this text and then expects the page to show it again, so both sides must
// use the same string.
constexpr std::string_view kStoppedStatus = "متوقف. اضغط «تابع الإرسال» للمواصلة من حيث توقفت.";

// Builds a two-recipient campaign cut off halfway. `next` counts from zero, so 1 points at the
// second recipient, and the first already has its result. A running campaign is saved with an
// empty status, so any status seen later was set by the started program.
std::string savedCampaign(bool running) {
  json c = {{"id", "1772700000000000000"},
            {"text", "عرض"},
            {"speed", "normal"},
            {"recipients",
             {{{"phone", "213661000001"}, {"result", "sent"}, {"at", "2026-03-05T10:00:00+01:00"}},
              {{"phone", "213661000002"}}}},
            {"next", 1},
            {"running", running},
            {"done", false},
            {"status", running ? "" : kStoppedStatus},
            {"started", "2026-03-05T09:59:00+01:00"}};
  // The stopped test compares the file byte for byte, so the key order, kept by `ordered_json`,
  // and the one-space indent count too.
  return c.dump(1);
}

// Sends the session's headers with the request. A failed connection or a status other than 200
// gives a null value, while a 200 whose body is not JSON makes `parse` throw.
json getJSON(const Session& s, const std::string& path) {
  httplib::Client client("127.0.0.1", s.port);
  httplib::Headers headers;
  for (const auto& [k, v] : s.headers()) headers.emplace(k, v);
  auto r = client.Get(path, headers);
  return r && r->status == 200 ? json::parse(r->body) : json();
}

json campaignOf(const Session& s) { return getJSON(s, "/api/campaign"); }

TEST(CampaignRestart, RunningCampaignResumesAtNext) {
  TempDir home;
  Program program(home.path());
  std::filesystem::create_directories(program.dataDir());
  ASSERT_TRUE(base::writeFileAtomic(program.dataDir() / "campaign.json", savedCampaign(true)));
  program.start();
  auto address = program.waitRunning(30s);
  ASSERT_TRUE(address) << program.stderrText();
  auto session = openSession(*address);
  ASSERT_TRUE(session);

  // The runner is at work on recipient 1: with WhatsApp not linked it waits and says so (or, at
  // night, waits for the morning); either way it has taken the campaign up where it stopped.
  json view;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    view = campaignOf(*session);
    if (!view.value("status", "").empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(view["running"]);
  EXPECT_EQ(view["next"], 1);
  EXPECT_EQ(view["total"], 2);
  std::string status = view.value("status", "");
  EXPECT_TRUE(status == "واتساب غير متصل. يتابع الإرسال وحده عند عودة الاتصال." ||
              status.starts_with("لا نرسل ليلًا"))
      << status;
  program.signal(Signal::kTerminate);
  EXPECT_EQ(program.wait(10s), 0);
}

TEST(CampaignRestart, StoppedCampaignStaysStopped) {
  TempDir home;
  Program program(home.path());
  std::filesystem::create_directories(program.dataDir());
  std::string saved = savedCampaign(false);
  ASSERT_TRUE(base::writeFileAtomic(program.dataDir() / "campaign.json", saved));
  program.start();
  auto address = program.waitRunning(30s);
  ASSERT_TRUE(address) << program.stderrText();
  auto session = openSession(*address);
  ASSERT_TRUE(session);
  std::this_thread::sleep_for(500ms);
  json view = campaignOf(*session);
  EXPECT_TRUE(view["active"]);
  EXPECT_FALSE(view["running"]);
  EXPECT_EQ(view["status"], kStoppedStatus);
  EXPECT_EQ(*base::readFile(program.dataDir() / "campaign.json"), saved);
  program.signal(Signal::kTerminate);
  EXPECT_EQ(program.wait(10s), 0);
}

// A campaign file that cannot be read or run never crashes the start and is never dropped: it is
// set aside byte for byte, and the owner reads why in the page's log.
TEST(CampaignRestart, DamagedCampaignIsSetAsideAndTheProgramStarts) {
  auto edited = [](const std::function<void(json&)>& change) {
    json c = json::parse(savedCampaign(true));
    change(c);
    return c.dump(1);
  };
  const std::string saved = savedCampaign(true);
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"negative next, running", edited([](json& c) { c["next"] = -1; })},
      {"next past the end, stopped", edited([](json& c) {
         c["next"] = 5;
         c["running"] = false;
       })},
      {"a made-up number", edited([](json& c) { c["recipients"][1]["phone"] = "../../x"; })},
      {"truncated", saved.substr(0, saved.size() / 2)},
      {"garbage", std::string("\x00\xff{{not json", 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    Program program(home.path());
    std::filesystem::create_directories(program.dataDir());
    ASSERT_TRUE(base::writeFileAtomic(program.dataDir() / "campaign.json", c.content));
    program.start();
    auto address = program.waitRunning(30s);
    ASSERT_TRUE(address) << program.stderrText();
    auto session = openSession(*address);
    ASSERT_TRUE(session);

    EXPECT_FALSE(campaignOf(*session)["active"]);
    EXPECT_FALSE(std::filesystem::exists(program.dataDir() / "campaign.json"));
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(program.dataDir()))
      if (e.path().filename().string().starts_with("campaign.json.damaged-")) aside.push_back(e);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(*base::readFile(aside[0]), c.content);
    EXPECT_NE(getJSON(*session, "/api/status").dump().find("تعذّرت قراءة ملف الإرسال السابق"),
              std::string::npos);
    program.signal(Signal::kTerminate);
    EXPECT_EQ(program.wait(10s), 0);
  }
}

}  // namespace
}  // namespace velkor::testing
