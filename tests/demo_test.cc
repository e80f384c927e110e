// scripts/demo as a newcomer runs it, with the programs of this build: the page's address comes
// first, the customers get their replies on the wire, a need, an order and a stop request reach
// the page, the campaign records its first outcome, and Ctrl+C leaves nothing running. Also what
// the demo does when the program dies under it, and the arguments it refuses.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/testing/process.h"
#include "base/testing/temp_dir.h"
#include "tests/program.h"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A child whose standard output and error are read line by line.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env)
      : process_({.program = argv.at(0),
                  .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                  .env = env}) {}

  int pid() const { return process_.id(); }
  const std::vector<std::string>& lines() const { return lines_; }
  std::string output() const {
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

  // The first line from now on that matches `pattern` (its groups), reading until `timeout`.
  std::optional<std::smatch> waitLine(const std::string& pattern, std::chrono::milliseconds timeout) {
    const std::regex re(pattern);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (; checked_ < lines_.size(); ++checked_) {
        std::smatch m;
        if (std::regex_search(lines_[checked_], m, re)) {
          ++checked_;
          return m;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(left)) return std::nullopt;
    }
  }
  bool saw(const std::string& pattern) const {
    const std::regex re(pattern);
    for (const auto& l : lines_) {
      if (std::regex_search(l, re)) return true;
    }
    return false;
  }

  // Reads the rest of the output and the exit code; nothing if it runs past `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit_ && std::chrono::steady_clock::now() < deadline) {
      readSome(100ms);
      exit_ = process_.wait(0ms);
    }
    while (exit_ && readSome(100ms)) {
    }
    return exit_;
  }

 private:
  bool readSome(std::chrono::milliseconds timeout) {
    if (!process_.readSome(partial_, timeout)) return false;
    for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return true;
  }

  base::testing::ChildProcess process_;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t checked_ = 0;
  std::optional<int> exit_;
};

class DemoTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", home_.path().string()},
        {"TMPDIR", home_.path().string()},
        {"VELKOR_DEMO_BUILD", VELKOR_BUILD_DIR},
    };
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(pass)) e[pass] = v;
    }
    return e;
  }
  std::unique_ptr<Child> demo(std::vector<std::string> args) {
    std::vector<std::string> argv{"/bin/bash", std::string(VELKOR_SOURCE_DIR) + "/scripts/demo"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, env());
  }
  static bool running(int pid) { return base::testing::processExists(pid); }
  static std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  base::testing::TempDir home_;
};

constexpr char kAddressLine[] = R"(^Open the program's page in a browser: (http://127\.0\.0\.1:\d+/\?t=\w+)$)";
constexpr char kProgramLine[] = R"(\(pid (\d+)\) runs headless; its data folder is (.+)$)";

TEST_F(DemoTest, ShowsRepliesANeedAnOrderAndACampaignThenCtrlCStopsEverything) {
  const fs::path data = home_.path() / "demo";
  auto run = demo({"--data", data.string()});
  ASSERT_GT(run->pid(), 0);

  auto address = run->waitLine(".+", 120s);  // the very first line
  ASSERT_TRUE(address) << run->output();
  std::smatch first;
  const std::string firstLine = (*address)[0];
  ASSERT_TRUE(std::regex_match(firstLine, first, std::regex(kAddressLine))) << run->output();
  auto program = run->waitLine(kProgramLine, 10s);
  ASSERT_TRUE(program) << run->output();
  const int programPid = std::stoi((*program)[1]);
  const fs::path dataDir = (*program)[2].str();
  EXPECT_EQ(dataDir, data / "data" / "VelkorWhatsApp");

  ASSERT_TRUE(run->waitLine("^reply to Amine on the wire: «.+»$", 120s)) << run->output();
  ASSERT_TRUE(run->waitLine(R"(^campaign: \d+ sent$)", 180s)) << run->output();
  // On the way: the photo reached the model, and the page showed the need, the order and the
  // stop request.
  for (const char* line : {"^WhatsApp linked: ", "^  the model was shown Sara's photo itself$",
                           "^order recorded: أمين بن علي: ", "^need: Karim: ",
                           "^stop request recorded: 1 number", "^campaign: started to 4 customers"}) {
    EXPECT_TRUE(run->saw(line)) << line << "\n" << run->output();
  }

  // What the owner's page shows, and what the data folder holds.
  auto session = openSession(first[1]);
  ASSERT_TRUE(session);
  httplib::Client page("127.0.0.1", session->port);
  httplib::Headers headers{{"Host", session->host}, {"Cookie", session->cookie}};
  auto status = page.Get("/api/status", headers);
  ASSERT_TRUE(status && status->status == 200);
  json s = json::parse(status->body);
  EXPECT_GE(s["sent"].get<int>(), 5) << "greeting, question, photo, order and handoff answered";
  ASSERT_EQ(s["needs"].size(), 1u) << s["needs"];
  EXPECT_EQ(s["needs"][0]["name"], "Karim");
  EXPECT_EQ(s["orderCount"], 1);
  auto campaign = page.Get("/api/campaign", headers);
  ASSERT_TRUE(campaign && campaign->status == 200);
  json c = json::parse(campaign->body);
  EXPECT_EQ(c["total"], 4) << "Karim, whose complaint waits for the owner, is left out";
  EXPECT_GE(c["sent"].get<int>(), 1);
  EXPECT_EQ(c["optOuts"], 1);
  EXPECT_NE(fileText(dataDir / "orders.csv").find("حذاء جلدي أسود مقاس 42"), std::string::npos);
  EXPECT_NE(fileText(dataDir / "campaign.json").find(R"("result": "sent")"), std::string::npos);

  ASSERT_TRUE(base::testing::signalProcess(run->pid(), Signal::kInterrupt));
  EXPECT_EQ(run->wait(60s), 0) << run->output();
  EXPECT_EQ(run->lines().back(), "demo: everything it started has stopped") << run->output();
  EXPECT_FALSE(running(programPid)) << "the program outlived the demo";
  EXPECT_FALSE(page.Get("/api/status", headers)) << "the page still answers";
  EXPECT_TRUE(fs::exists(dataDir / "state.json")) << "--data keeps the program's home";
}

// The program dying under the demo ends the demo with a failure, naming it, and the temporary
// home goes with it.
TEST_F(DemoTest, AProgramThatDiesEndsTheDemoWithAFailure) {
  auto run = demo({});
  auto program = run->waitLine(kProgramLine, 120s);
  ASSERT_TRUE(program) << run->output();
  const fs::path home = fs::path((*program)[2].str()).parent_path().parent_path();
  ASSERT_TRUE(fs::exists(home));
  ASSERT_TRUE(base::testing::signalProcess(std::stoi((*program)[1]), Signal::kKill));
  EXPECT_EQ(run->wait(60s), 1) << run->output();
  EXPECT_TRUE(run->saw(R"(^demo: the program ended by itself \(signal 9\))")) << run->output();
  EXPECT_FALSE(fs::exists(home)) << "the temporary home stays behind";
}

// Arguments the demo cannot use stop it before it starts anything; a folder that holds files is
// never used, so nothing in it is touched.
TEST_F(DemoTest, RefusesArgumentsItCannotUse) {
  const fs::path used = home_.path() / "used";
  fs::create_directories(used);
  std::ofstream(used / "keep.txt") << "mine";
  const std::string sim = std::string(VELKOR_BUILD_DIR) + "/sim/velkor-sim";
  const std::string program = std::string(VELKOR_BUILD_DIR) + "/app/velkor-whatsapp";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{}, "--program is required"},
      {{"--program", home_.path().string() + "/none"}, "not an executable file"},
      {{"--program", program, "--data", used.string()}, "not a new or empty folder"},
      {{"--program", program, "--campaign-pause", "9-3"}, "want LO-HI in whole seconds"},
      {{"--program", program, "--fast"}, "unknown argument --fast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> argv{sim, "demo"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child run(argv, env());
    EXPECT_EQ(run.wait(30s), 2);
    EXPECT_TRUE(run.saw(c.says)) << run.output();
  }
  EXPECT_EQ(fileText(used / "keep.txt"), "mine");
  EXPECT_EQ(std::distance(fs::directory_iterator(used), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace velkor::testing
