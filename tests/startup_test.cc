#include <csignal>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "tests/program.h"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;
using base::testing::TempDir;

int portOf(const std::string& address) {
  std::smatch m;
  std::regex re(R"(^http://127\.0\.0\.1:(\d+)/)");
  return std::regex_search(address, m, re) ? std::stoi(m[1]) : -1;
}

TEST(Startup, RunsHeadlessOnLoopbackWithTokenAndLog) {
  TempDir home;
  Program app(home.path());
  app.start();
  auto address = app.waitRunning(20s);
  ASSERT_TRUE(address) << app.stderrText();
  EXPECT_TRUE(std::regex_match(*address,
                               std::regex(R"(http://127\.0\.0\.1:\d+/\?t=[0-9a-f]{64})")))
      << *address;

  httplib::Client client("127.0.0.1", portOf(*address));
  auto res = client.Get("/");
  EXPECT_TRUE(res) << "the server listens on the announced port";

  EXPECT_EQ(std::filesystem::status(app.dataDir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::string log = *base::readFile(app.dataDir() / "velkor.log");
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Velkor WhatsApp 1\.2\.0 started from /)")))
      << log;

  app.signal(Signal::kTerminate);
  EXPECT_EQ(app.wait(10s), 0);
}

// The page's storage belongs to its address: a restart serves on the same port when it is free,
// and on another when something else took it.
TEST(Startup, RestartKeepsThePortWhenItIsFree) {
  TempDir home;
  auto portOf = [](const std::string& address) {
    auto from = address.find("127.0.0.1:") + 10;
    return address.substr(from, address.find('/', from) - from);
  };
  std::string first;
  for (int run = 0; run < 2; ++run) {
    Program app(home.path());
    app.start();
    auto address = app.waitRunning(20s);
    ASSERT_TRUE(address) << app.stderrText();
    if (run == 0) first = portOf(*address);
    else EXPECT_EQ(portOf(*address), first);
    app.signal(Signal::kTerminate);
    ASSERT_EQ(app.wait(10s), 0);
  }
  httplib::Server squatter;
  ASSERT_TRUE(squatter.bind_to_port("127.0.0.1", std::stoi(first)));
  Program app(home.path());
  app.start();
  auto address = app.waitRunning(20s);
  ASSERT_TRUE(address) << app.stderrText();
  EXPECT_NE(portOf(*address), first);
  app.signal(Signal::kTerminate);
  EXPECT_EQ(app.wait(10s), 0);
}

TEST(Startup, SecondCopyAsksFirstToShowItselfAndExitsQuietly) {
  TempDir home;
  Program first(home.path());
  first.start();
  // The first copy must be serving before the second starts, or it would be unclear which of them
  // is the second.
  ASSERT_TRUE(first.waitRunning(20s)) << first.stderrText();

  Program second(home.path());
  second.start();
  EXPECT_EQ(second.wait(20s), 0);
  EXPECT_FALSE(second.readLine(100ms)) << "the second copy never starts serving";

  // The running copy heard the request, and its log was not emptied by the second start.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string log;
  // The first copy logs the request in its own time, possibly after the second has exited, so the
  // log is read again until the line appears or 10 seconds pass.
  while (std::chrono::steady_clock::now() < deadline) {
    log = *base::readFile(first.dataDir() / "velkor.log");
    if (log.find("asked to show") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(log.find("started from"), std::string::npos) << log;
  EXPECT_NE(log.find("asked to show"), std::string::npos) << log;
  // Truncating a file that another process is writing at an offset leaves a gap that reads as zero
  // bytes; finding none rules that out.
  EXPECT_EQ(log.find('\0'), std::string::npos) << "no hole left by a truncation";
}

TEST(Startup, UpdatedCopyStartsOnceOldCopyExits) {
  TempDir home;
  Program old(home.path());
  old.start();
  ASSERT_TRUE(old.waitRunning(20s)) << old.stderrText();

  Program updated(home.path());
  updated.start({"--updated"});
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(updated.wait(0ms)) << "still waiting for the old copy";
  old.signal(Signal::kTerminate);
  ASSERT_EQ(old.wait(10s), 0);
  EXPECT_TRUE(updated.waitRunning(20s)) << updated.stderrText();
}

// Damaged settings are set aside and the owner is told, in Arabic, where they were kept; the
// program starts. Settings it cannot read at all stop the start and stay untouched.
TEST(Startup, DamagedSettingsAreSetAsideUnreadableOnesStopTheStart) {
  {
    TempDir home;
    Program app(home.path());
    std::filesystem::create_directories(app.dataDir());
    ASSERT_TRUE(base::writeFileAtomic(app.dataDir() / "config.json", "{broken"));
    app.start();
    ASSERT_TRUE(app.waitRunning(20s)) << app.stderrText();
    EXPECT_NE(app.stderrText().find("تعذّرت قراءة ملف الإعدادات (config.json) لأن محتواه تالف"),
              std::string::npos)
        << app.stderrText();
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(app.dataDir()))
      if (e.path().filename().string().starts_with("config.json.damaged-")) aside.push_back(e);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(*base::readFile(aside[0]), "{broken");
    app.signal(Signal::kTerminate);
    EXPECT_EQ(app.wait(10s), 0);
  }
  TempDir home;
  Program app(home.path());
  std::filesystem::create_directories(app.dataDir() / "state.json");
  app.start();
  auto code = app.wait(20s);
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  EXPECT_NE(app.stderrText().find("تعذّرت قراءة بيانات البرنامج المحفوظة، فلم يبدأ"),
            std::string::npos)
      << app.stderrText();
  EXPECT_TRUE(std::filesystem::is_directory(app.dataDir() / "state.json"));
}

// A stand-in's settings that cannot be used stop the start with the reason; a missing file
// and a bad one differ only in that reason.
// Settings from the environment that cannot be used stop the start with the reason, instead of
// being ignored.
TEST(Startup, UnusableEnvironmentSettingsStopTheStart) {
  TempDir home;
  ASSERT_TRUE(base::writeFileAtomic(home.path() / "service.json",
                                    R"({"webSocketURL": "http://127.0.0.1:1/ws/chat"})"));
  struct Case {
    std::string variable, value, want;
  } cases[] = {
      {"VELKOR_SERVICE", (home.path() / "missing.json").string(), "VELKOR_SERVICE: "},
      {"VELKOR_SERVICE", (home.path() / "service.json").string(), "must start with ws:// or wss://"},
      {"VELKOR_GEMINI_CA", (home.path() / "missing.pem").string(), "VELKOR_GEMINI_CA: "},
      {"VELKOR_CAMPAIGN_PAUSE", "20", "VELKOR_CAMPAIGN_PAUSE \"20\": want LO-HI"},
      {"VELKOR_CAMPAIGN_PAUSE", "9-3", "want LO-HI"},
      {"VELKOR_CAMPAIGN_PAUSE", "-1-3", "want LO-HI"},
      {"VELKOR_CAMPAIGN_PAUSE", "2-x", "want LO-HI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    Program app(home.path());
    app.env()[c.variable] = c.value;
    app.start();
    auto code = app.wait(20s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    EXPECT_NE(app.stderrText().find("Could not start: "), std::string::npos) << app.stderrText();
    EXPECT_NE(app.stderrText().find(c.want), std::string::npos) << app.stderrText();
  }
}

}  // namespace
}  // namespace velkor::testing
