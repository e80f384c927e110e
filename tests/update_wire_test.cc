// The self-update of the real installed program against the update stand-in, in a private home
// folder: the owner's check and press through the page's API, the hand-over to the new copy and
// the removal of the old file, a failed swap rolled back, and the descriptions the program must
// not offer.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/update/description.h"
#include "base/files.h"
#include "base/time.h"
#include "base/testing/process.h"
#include "base/testing/temp_dir.h"
#include "sim/update_server.h"
#include "tests/linked_program.h"
#include "tests/program.h"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view kNextFile = "velkor-whatsapp-1.2.1";
constexpr std::string_view kNothingReady = "لا يوجد تحديث جاهز الآن.";
constexpr std::string_view kUpdateFailed =
    "تعذّر التحديث. تحقق من الإنترنت وأعد المحاولة، والبرنامج يعمل كما هو.";

std::string readAll(const fs::path& path) {
  auto text = base::readFile(path);
  return text ? *text : "";
}

int lockHolder(const fs::path& home) {
  std::string pid = readAll(home / "runtime" / "VelkorWhatsApp.lock");
  return pid.empty() ? 0 : std::atoi(pid.c_str());
}

bool gone(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("State:")) return line.find('Z') != std::string::npos;
  }
  return true;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string daysAgo(int days) {
  auto now = base::systemClock().now().unix() - std::int64_t{days} * 86400;
  return base::Time::FromUnix(now).utc().rfc3339();
}

// A sanitizer build is larger than any real program may be: the bound on an update's size is
// raised for it, and kept for every other build.
constexpr const char* kSizeBound = "VELKOR_TEST_UPDATE_MAX_BYTES";
std::optional<std::string> sizeBoundFor(const fs::path& program) {
  std::error_code ec;
  auto size = fs::file_size(program, ec);
  if (ec || size <= static_cast<std::uintmax_t>(kMaxUpdateSize)) return std::nullopt;
  return std::to_string(size);
}

// Ends whatever copy still holds the home folder's instance lock.
void endCopyIn(const fs::path& home) {
  int pid = lockHolder(home);
  if (pid > 0 && !gone(pid)) {
    base::testing::signalProcess(pid, base::testing::Signal::kKill);
    eventually([&] { return gone(pid); }, 5s);
  }
}

struct Answer {
  int status = 0;
  json body;
};

Answer call(const Session& s, const std::string& method, const std::string& path) {
  httplib::Client client("127.0.0.1", s.port);
  client.set_read_timeout(120, 0);
  httplib::Headers headers;
  for (const auto& [k, v] : s.headers()) headers.emplace(k, v);
  auto r = method == "GET" ? client.Get(path, headers)
                           : client.Post(path, headers, "{}", "application/json");
  if (!r) return {};
  return {r->status, json::parse(r->body, nullptr, false)};
}

// A home folder where the build's 1.2.0 installs itself and runs headless, pointed at the update
// stand-in, which serves the 1.2.1 build (or what a test puts in its place). Whatever copy still runs from the home folder at the
// end is ended.
class UpdateWire : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(served_);
    ASSERT_TRUE(updates_.start()) << "update stand-in";
    std::error_code ec;
    fs::copy_file(VELKOR_NEXT_PROGRAM, served_ / kNextFile, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(updates_.setRelease({{"version", "1.2.1"}, {"file", kNextFile}, {"notes", "أسرع"}}));
    program_.env()["VELKOR_INSTALL"] = "1";
    program_.env()["VELKOR_HOME_BASE"] = updates_.base();
    program_.env()["VELKOR_HOME_CA"] = base::asText(updates_.caPath());
    program_.env()["VELKOR_UPDATE_KEY"] = updates_.publicKeyHex();
    if (auto bound = sizeBoundFor(served_ / kNextFile)) program_.env()[kSizeBound] = *bound;
  }

  void TearDown() override {
    endCopyIn(home_);
    updates_.stop();
  }

  // Installs and starts 1.2.0; returns the installed copy's session.
  std::optional<Session> installAndRun() {
    program_.start();
    auto address = program_.waitRunning(60s);
    EXPECT_TRUE(address) << program_.stderrText();
    EXPECT_EQ(program_.wait(10s), 0) << "the build's copy hands over to the installed one";
    if (!address) return std::nullopt;
    return openSession(*address);
  }

  fs::path lib() const { return home_ / ".local" / "lib" / "VelkorWhatsApp"; }
  fs::path exe() const { return lib() / "velkor-whatsapp"; }
  void expectNoDownloadLeft() {
    EXPECT_FALSE(fs::exists(lib() / "velkor-whatsapp.new"));
    EXPECT_FALSE(fs::exists(lib() / "velkor-whatsapp.new.part"));
  }

  base::testing::TempDir tmp_;
  fs::path home_ = tmp_.path() / "home";
  fs::path served_ = tmp_.path() / "served";
  sim::UpdateServer updates_{served_};
  Program program_{home_};
};

// The same, linked to the WhatsApp stand-in and set up as the owner leaves it.
class LinkedUpdate : public LinkedProgramTest {
 protected:
  void SetUp() override {
    LinkedProgramTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(updates_.start()) << "update stand-in";
    std::error_code ec;
    fs::copy_file(VELKOR_NEXT_PROGRAM, served_.path() / kNextFile, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(updates_.setRelease({{"version", "1.2.1"}, {"file", kNextFile}, {"notes", "أسرع"}}));
  }
  void TearDown() override {
    endCopyIn(home_.path());
    LinkedProgramTest::TearDown();
    updates_.stop();
  }
  std::map<std::string, std::string> updateEnv() const {
    return {{"VELKOR_INSTALL", "1"},
            {"VELKOR_HOME_BASE", updates_.base()},
            {"VELKOR_HOME_CA", base::asText(updates_.caPath())},
            {"VELKOR_UPDATE_KEY", updates_.publicKeyHex()},
            {kSizeBound, sizeBoundFor(served_.path() / kNextFile).value_or("")}};
  }
  fs::path lib() const { return home_.path() / ".local" / "lib" / "VelkorWhatsApp"; }

  base::testing::TempDir served_;
  sim::UpdateServer updates_{served_.path()};
};

TEST_F(LinkedUpdate, TheOwnersPressRunsTheNewVersionWithTheLinkAndDataKept) {
  startLinked(false, updateEnv());
  EXPECT_EQ(program_->wait(10s), 0) << "the build's copy handed over to the installed one";
  const int oldPid = lockHolder(home_.path());
  EXPECT_EQ(get("/api/status")["version"], "1.2.0");
  const int loginsBefore = logins();
  std::vector<fs::path> before;
  for (const auto& entry : fs::recursive_directory_iterator(dataFolder()))
    if (!entry.path().string().ends_with("-wal") && !entry.path().string().ends_with("-shm"))
      before.push_back(entry.path());  // a database's side files come and go with its connections

  auto [checked, checkedBody] = post("/api/check-update");
  ASSERT_EQ(checked, 200) << checkedBody.dump();
  EXPECT_EQ(checkedBody["update"]["version"], "1.2.1");
  EXPECT_EQ(checkedBody["update"]["notes"], "أسرع");
  json status = get("/api/status");
  EXPECT_EQ(status["update"]["version"], "1.2.1");
  EXPECT_EQ(status["updating"], false);

  auto [pressed, pressedBody] = post("/api/update");
  ASSERT_EQ(pressed, 200) << pressedBody.dump() << logText();
  EXPECT_EQ(pressedBody, (json{{"ok", true}}));

  // The new copy announces itself on the same output once it holds the lock.
  auto address = program_->waitRunning(60s);
  ASSERT_TRUE(address) << logText();
  EXPECT_TRUE(eventually([&] { return gone(oldPid); }, 20s));
  session_ = openSession(*address);
  ASSERT_TRUE(session_);
  status = get("/api/status");
  EXPECT_EQ(status["version"], "1.2.1");
  EXPECT_EQ(status["configured"], true) << "the Gemini key and the shop came through";
  EXPECT_NE(lockHolder(home_.path()), oldPid);
  EXPECT_TRUE(eventually([&] { return !fs::exists(lib() / "velkor-whatsapp.old"); }, 10s));
  EXPECT_EQ(readAll(lib() / "velkor-whatsapp"), readAll(served_.path() / kNextFile));
  EXPECT_FALSE(fs::exists(lib() / "velkor-whatsapp.new"));
  EXPECT_FALSE(fs::exists(lib() / "velkor-whatsapp.new.part"));
  for (const fs::path& p : before) EXPECT_TRUE(fs::exists(p)) << p << " is still there";
  // The link held: the new copy logs in with the same device, no new QR code.
  waitState("connected");
  EXPECT_GT(logins(), loginsBefore);

  // What the program asked: the same for every installation.
  for (const sim::UpdateRequest& r : updates_.requests()) {
    if (r.path != "/latest.json") continue;
    EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-cache");
    EXPECT_EQ(r.target, "/latest.json");
    for (const auto& [name, value] : r.headers)
      EXPECT_EQ(value.find("1.2.0"), std::string::npos) << name << ": " << value;
  }
}

TEST_F(UpdateWire, AFailedSwapLeavesTheOldCopyAnswering) {
  // A file the system cannot run, with a true digest: the download passes, the start fails.
  ASSERT_TRUE(base::writeFileAtomic(served_ / kNextFile, "not a program"));
  auto old = installAndRun();
  ASSERT_TRUE(old);
  const std::string installed = readAll(exe());
  ASSERT_EQ(call(*old, "POST", "/api/check-update").status, 200);

  auto pressed = call(*old, "POST", "/api/update");
  EXPECT_EQ(pressed.status, 502);
  EXPECT_EQ(pressed.body.value("error", ""), kUpdateFailed);
  auto status = call(*old, "GET", "/api/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body["version"], "1.2.0");
  EXPECT_EQ(status.body["updating"], false);
  EXPECT_EQ(status.body["update"]["version"], "1.2.1") << "the offer stays for another try";
  EXPECT_TRUE(readAll(exe()) == installed) << "the installed file is the old one again";
  EXPECT_FALSE(fs::exists(lib() / "velkor-whatsapp.old"));
  expectNoDownloadLeft();
}

TEST_F(UpdateWire, OnlyNewerSoundSignedRecentDescriptionsAreOffered) {
  auto old = installAndRun();
  ASSERT_TRUE(old);
  const json release = {{"version", "1.2.1"}, {"file", kNextFile}, {"notes", "n"}};
  auto with = [&](json changes) {
    json r = release;
    r.update(changes);
    return r;
  };
  struct Case {
    const char* name;
    json release;
  } ignored[] = {
      {"the running version", with({{"version", "1.2.0"}})},
      {"an older version", with({{"version", "1.1.9"}})},
      {"upper-case digest", with({{"sha256", std::string(64, 'A')}})},
      {"foreign host", with({{"url", "https://elsewhere.example/velkor-whatsapp-1.2.1"}})},
      {"unsigned", with({{"signature", "none"}})},
      {"signed by another key", with({{"signature", "wrong-key"}})},
      {"changed after signing", with({{"signature", "tamper"}})},
      {"signed 31 days ago", with({{"published", daysAgo(31)}})},
  };
  for (const Case& c : ignored) {
    ASSERT_TRUE(updates_.setRelease(c.release));
    auto checked = call(*old, "POST", "/api/check-update");
    EXPECT_EQ(checked.status, 200) << c.name;
    EXPECT_TRUE(checked.body["update"].is_null()) << c.name << ": " << checked.body.dump();
  }
  auto press = call(*old, "POST", "/api/update");
  EXPECT_EQ(press.status, 409);
  EXPECT_EQ(press.body.value("error", ""), kNothingReady);

  ASSERT_TRUE(updates_.setRelease(with({{"status", 500}})));
  EXPECT_EQ(call(*old, "POST", "/api/check-update").status, 502);

  // A sound, signed description whose digest is not the file's: stored, then refused at the
  // download, with nothing left behind.
  ASSERT_TRUE(updates_.setRelease(with({{"sha256", std::string(64, 'b')}})));
  auto checked = call(*old, "POST", "/api/check-update");
  ASSERT_EQ(checked.body["update"]["sha256"], std::string(64, 'b'));
  auto failed = call(*old, "POST", "/api/update");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body.value("error", ""), kUpdateFailed);
  expectNoDownloadLeft();
  EXPECT_NE(readAll(program_.dataDir() / "velkor.log").find("download: checksum mismatch"),
            std::string::npos);

  ASSERT_TRUE(updates_.setRelease(release));
  checked = call(*old, "POST", "/api/check-update");
  EXPECT_EQ(checked.body["update"]["version"], "1.2.1");
  EXPECT_EQ(checked.body["update"]["url"], updates_.base() + "/" + std::string(kNextFile));
}

}  // namespace
}  // namespace velkor::testing
