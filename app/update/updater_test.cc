#include "app/update/updater.h"

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "app/core/core.h"
#include "app/platform/paths.h"
#include "app/platform/self_update.h"
#include "app/testing/api_fixture.h"
#include "app/testing/update_key.h"
#include "base/files.h"
#include "base/testing/file_modes.h"
#include "base/testing/https_server.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view kNewProgramName = "velkor-whatsapp-1.2.1";
// A stand-in for the new program: it records how it was started, in the file "started" beside
// itself.
constexpr std::string_view kRunnableProgram =
    "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/started\"\n";

#ifdef _WIN32
// Windows starts only real programs: there the stand-in is a copy of this test program, which,
// started with this variable naming a file, writes its path and then its command line's
// arguments there, one a line, and ends before any test runs (platform_windows_test.cc).
constexpr const char* kStartedMarkVariable = "VELKOR_TEST_UPDATED_MARK";

const std::string& runnableProgram() {
  static const std::string self = [] {
    const std::string name = executablePath();
    auto bytes = base::readFile(std::filesystem::path(std::u8string(name.begin(), name.end())));
    return bytes ? *bytes : std::string();
  }();
  return self;
}

// The arguments the stand-in was given after its own name, one a line.
std::string startedArguments(std::string recorded) {
  for (int line = 0; line < 2; ++line) {  // its path, then its name as the command line gave it
    std::size_t end = recorded.find('\n');
    if (end == std::string::npos) return "<no arguments line>";
    recorded.erase(0, end + 1);
  }
  return recorded;
}
#else
const std::string& runnableProgram() {
  static const std::string script(kRunnableProgram);
  return script;
}

std::string startedArguments(std::string recorded) { return recorded; }
#endif

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return base::hexEncode(std::span<const std::uint8_t>(digest, length));
}

std::string contents(const fs::path& p) {
  auto text = base::readFile(p);
  return text ? *text : "<missing>";
}

void writeProgram(const fs::path& p, std::string_view text) {
  ASSERT_TRUE(base::writeFileAtomic(p, text));
  fs::permissions(p, fs::perms::owner_all);
}

// The update server: latest.json and one program file, each answer settable, and the download
// held back while `holdDownload` is set.
class UpdateServer {
 public:
  UpdateServer()
      : ca_(*base::testing::MakeTestCA()),
        server_(ca_, [this](const base::testing::ServedRequest& req) { return serve(req); }) {}

  bool ok() const { return server_.ok(); }
  std::string base() const { return "https://" + server_.host(); }
  const std::string& caPEM() const { return ca_.caPEM; }
  std::vector<base::testing::ServedRequest> requests() const { return server_.requests(); }
  std::size_t connections() const { return server_.connections(); }

  void setLatest(int status, std::string body) {
    base::MutexLock lock(mu_);
    latest_ = {status, {}, std::move(body)};
  }
  void setProgram(int status, std::string body) {
    base::MutexLock lock(mu_);
    program_ = {status, {}, std::move(body)};
  }
  std::atomic<bool> holdDownload = false;
  std::atomic<bool> downloadAsked = false;

 private:
  base::testing::ServedResponse serve(const base::testing::ServedRequest& req) {
    if (req.target == "/latest.json") {
      base::MutexLock lock(mu_);
      return latest_;
    }
    if (req.target == "/" + std::string(kNewProgramName)) {
      downloadAsked = true;
      while (holdDownload) std::this_thread::sleep_for(10ms);
      base::MutexLock lock(mu_);
      return program_;
    }
    return {404, {}, "not found"};
  }

  base::testing::TestCA ca_;
  base::Mutex mu_;
  base::testing::ServedResponse latest_ GUARDED_BY(mu_){404, {}, ""};
  base::testing::ServedResponse program_ GUARDED_BY(mu_){404, {}, ""};
  base::testing::HTTPSServer server_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok() && key_.ok());
#ifdef _WIN32
    ASSERT_FALSE(runnableProgram().empty()) << "this test program cannot read itself";
    env_.set(kStartedMarkVariable, (lib_ / "started").string());
#endif
    fs::create_directories(lib_);
    writeProgram(exe_, "the running program");
    auto core = Core::Open(tmp_.path() / "data", clock_);
    ASSERT_TRUE(core) << core.error().text();
    core_ = std::move(*core);
    updater_ = std::make_unique<Updater>(*core_, tasks_, options());
  }
  void TearDown() override { tasks_.stop(); }

  UpdaterOptions options() {
    return {.homeBase = server_.base(),
            .publicKeyHex = key_.publicHex(),
            .trustPEM = server_.caPEM(),
            .runningVersion = "1.2.0",
            .clock = &clock_,
            .exe = exe_,
            .installed = exe_,
            .exit = [this] { exited_ = true; }};
  }

  Update release(std::string_view program, std::string version = "1.2.1") const {
    return Update{.Version = std::move(version),
                  .URL = server_.base() + "/" + std::string(kNewProgramName),
                  .SHA256 = sha256Hex(program),
                  .Size = static_cast<std::int64_t>(program.size()),
                  .Notes = "notes"};
  }
  // Serves `program` as the new file and a signed description of it.
  void offer(std::string_view program, std::string version = "1.2.1") {
    server_.setProgram(200, std::string(program));
    server_.setLatest(200, key_.describe(release(program, std::move(version)), clock_.now().rfc3339()).dump());
  }

  // Whether the new copy started, and how: its recorded arguments, once it wrote them.
  std::string started() const {
    const fs::path mark = lib_ / "started";
    for (int i = 0; i < 2000 && !fs::exists(mark); ++i) std::this_thread::sleep_for(10ms);
    // The copy may still be writing or ending; the folder goes with the test.
    std::this_thread::sleep_for(200ms);
    return startedArguments(contents(mark));
  }

  base::testing::TempDir tmp_;
  base::testing::ScopedEnv env_;
  base::testing::FakeClock clock_{*base::Time::Parse("2027-01-05T01:00:00Z")};
  UpdateServer server_;
  testing::TestUpdateKey key_;
  fs::path lib_ = tmp_.path() / "lib";
  fs::path exe_ = lib_ / "velkor-whatsapp";
  fs::path newFile_ = lib_ / "velkor-whatsapp.new";
  std::unique_ptr<Core> core_;
  base::TaskGroup tasks_;
  std::unique_ptr<Updater> updater_;
  std::atomic<bool> exited_ = false;
};

TEST_F(UpdaterTest, CheckInKeepsTheNewestSignedOfferAndIgnoresOlderOnes) {
  offer(kRunnableProgram);
  EXPECT_TRUE(updater_->checkIn(base::Context::Background()));
  ASSERT_TRUE(updater_->offered());
  EXPECT_EQ(updater_->offered()->Version, "1.2.1");

  // Later answers that offer nothing leave the offer as it was.
  offer(kRunnableProgram, "1.2.0");
  EXPECT_TRUE(updater_->checkIn(base::Context::Background()));
  offer(kRunnableProgram, "1.1.9");
  EXPECT_TRUE(updater_->checkIn(base::Context::Background()));
  server_.setLatest(500, "{}");
  EXPECT_FALSE(updater_->checkIn(base::Context::Background()));
  server_.setLatest(200, "{not json");
  EXPECT_FALSE(updater_->checkIn(base::Context::Background()));
  ASSERT_TRUE(updater_->offered());
  EXPECT_EQ(updater_->offered()->Version, "1.2.1");

  // The same question from every installation, over one kept-alive connection.
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.target, "/latest.json");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.header("Cookie"), "");
  }
  EXPECT_EQ(server_.connections(), 1u);
}

TEST_F(UpdaterTest, WithoutAKeyNothingIsAsked) {
  UpdaterOptions o = options();
  o.publicKeyHex.clear();
  Updater keyless(*core_, tasks_, o);
  offer(kRunnableProgram);
  EXPECT_FALSE(keyless.checkIn(base::Context::Background()));
  EXPECT_FALSE(keyless.offered());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdaterTest, UpdatePathIsBesideTheInstalledCopyOnly) {
  auto path = updater_->updatePath();
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, newFile_);

  UpdaterOptions elsewhere = options();
  elsewhere.exe = tmp_.path() / "Downloads" / "velkor-whatsapp";
  auto refused = Updater(*core_, tasks_, elsewhere).updatePath();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "not running from the installed folder");
}

TEST_F(UpdaterTest, DownloadKeepsOnlyAFileWithTheOfferedDigest) {
  const std::string program(kRunnableProgram);
  struct Case {
    const char* name;
    int status;
    std::string served;
    std::string wantError;  // empty: the download is kept
  } cases[] = {
      {"matching digest", 200, program, ""},
      {"digest differs", 200, program + "tampered", "download: checksum mismatch"},
      {"server error", 502, program, "download: HTTP 502"},
      {"missing file", 404, "", "download: HTTP 404"},
  };
  for (const Case& c : cases) {
    fs::remove(newFile_);
    server_.setProgram(c.status, c.served);
    auto st = updater_->downloadUpdate(base::Context::Background(), release(program), newFile_);
    EXPECT_FALSE(fs::exists(lib_ / "velkor-whatsapp.new.part")) << c.name;
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
      EXPECT_EQ(contents(newFile_), program) << c.name;
      if (base::testing::kFileModes) {
        EXPECT_EQ(fs::status(newFile_).permissions() & fs::perms::all, fs::perms::owner_all)
            << c.name;
      }
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.wantError) << c.name;
      EXPECT_FALSE(fs::exists(newFile_)) << c.name;
    }
  }
}

TEST_F(UpdaterTest, StartUpdateSwapsAndStartsTheNewCopy) {
  writeProgram(newFile_, runnableProgram());
  auto exit = updater_->startUpdate(newFile_);
  ASSERT_TRUE(exit) << exit.error().text();
  EXPECT_TRUE(contents(exe_) == runnableProgram()) << "the new program is in place";
  EXPECT_EQ(contents(lib_ / "velkor-whatsapp.old"), "the running program");
  EXPECT_FALSE(fs::exists(newFile_));
  EXPECT_EQ(started(), "--updated\n");
  EXPECT_FALSE(exited_);
  (*exit)();
  EXPECT_TRUE(exited_);
}

TEST_F(UpdaterTest, AFailedSwapOrStartPutsTheRunningProgramBack) {
  struct Case {
    const char* name;
    std::optional<std::string> newProgram;  // nothing: the .new file is missing
  } cases[] = {
      {"new file is not a program", std::string("\x7f" "ELF but not really")},
      {"new file missing", std::nullopt},
  };
  for (const Case& c : cases) {
    writeProgram(lib_ / "velkor-whatsapp.old", "a previous update's leftover");
    if (c.newProgram) writeProgram(newFile_, *c.newProgram);
    auto exit = updater_->startUpdate(newFile_);
    EXPECT_FALSE(exit) << c.name;
    EXPECT_EQ(contents(exe_), "the running program") << c.name;
    EXPECT_FALSE(fs::exists(lib_ / "velkor-whatsapp.old")) << c.name;
    if (base::testing::kFileModes) {
      EXPECT_TRUE(fs::status(exe_).permissions() == fs::perms::owner_all) << c.name;
    }
  }
}

TEST_F(UpdaterTest, ASecondPressWhileInstallingFindsNothingReady) {
  EXPECT_FALSE(updater_->claim());  // nothing offered yet
  offer(runnableProgram());
  ASSERT_TRUE(updater_->checkIn(base::Context::Background()));

  server_.holdDownload = true;
  auto first = updater_->claim();
  ASSERT_TRUE(first);
  std::optional<base::Result<Updater::ExitAction>> installed;
  std::thread pressed([&] { installed = updater_->install(base::Context::Background(), *first); });
  for (int i = 0; i < 500 && !server_.downloadAsked; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(updater_->updating());
  EXPECT_FALSE(updater_->claim());
  server_.holdDownload = false;
  pressed.join();
  ASSERT_TRUE(installed && *installed) << installed->error().text();
  EXPECT_FALSE(updater_->updating());
  EXPECT_TRUE(contents(exe_) == runnableProgram()) << "the new program is in place";
  EXPECT_EQ(started(), "--updated\n");
  // The state was saved before the hand-over.
  EXPECT_TRUE(fs::exists(tmp_.path() / "data" / "state.json"));
}

TEST_F(UpdaterTest, AFailedInstallKeepsTheOfferForAnotherTry) {
  offer(kRunnableProgram);
  ASSERT_TRUE(updater_->checkIn(base::Context::Background()));
  server_.setProgram(200, "something else");
  auto first = updater_->claim();
  ASSERT_TRUE(first);
  auto installed = updater_->install(base::Context::Background(), *first);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(), "download: checksum mismatch");
  EXPECT_FALSE(updater_->updating());
  EXPECT_TRUE(updater_->claim());
  EXPECT_EQ(contents(exe_), "the running program");
}

TEST_F(UpdaterTest, RemoveOldVersionDeletesTheLeftoverAndStopsWithTheContext) {
  writeProgram(lib_ / "velkor-whatsapp.old", "previous");
  updater_->removeOldVersion(base::Context::Background());
  EXPECT_FALSE(fs::exists(lib_ / "velkor-whatsapp.old"));
  updater_->removeOldVersion(base::Context::Background());  // nothing there: returns at once

  // One that cannot be deleted is tried again each second until the context ends.
  fs::create_directories(lib_ / "velkor-whatsapp.old" / "busy");
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 1500ms);
  auto began = std::chrono::steady_clock::now();
  updater_->removeOldVersion(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_TRUE(fs::exists(lib_ / "velkor-whatsapp.old"));
}

TEST_F(UpdaterTest, HomeLoopEndsWithItsContext) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread loop([&, c = ctx] { updater_->homeLoop(c); });
  cancel();
  loop.join();
  EXPECT_TRUE(server_.requests().empty());  // the first check waits 10 s
}

// The routes over a real app whose update server is the test's.
class UpdateRoutesTest : public testing::ApiFixture {
 protected:
  void adjust(AppOptions& o) override {
    ASSERT_TRUE(updates_.ok() && key_.ok());
    o.homeBase = updates_.base();
    o.homeTrustPEM = updates_.caPEM();
    o.updateKey = key_.publicHex();
  }
  // The app's kept-alive connection to the update server goes before the server does.
  void TearDown() override {
    ApiFixture::TearDown();
    app_.reset();
  }
  void offer() {
    std::string program(kRunnableProgram);
    updates_.setProgram(200, program);
    Update u{.Version = "1.2.1",
             .URL = updates_.base() + "/" + std::string(kNewProgramName),
             .SHA256 = sha256Hex(program),
             .Size = static_cast<std::int64_t>(program.size()),
             .Notes = "ملاحظات"};
    updates_.setLatest(200, key_.describe(u, clock_.now().utc().rfc3339()).dump());
  }
  UpdateServer updates_;
  testing::TestUpdateKey key_;
};

TEST_F(UpdateRoutesTest, CheckAndPressAnswerWithThePagesTexts) {
  auto [noOffer, noOfferBody] = postJSON("/api/update", json::object());
  EXPECT_EQ(noOffer, 409);
  EXPECT_EQ(noOfferBody.value("error", ""), "لا يوجد تحديث جاهز الآن.");

  updates_.setLatest(503, "");
  auto [unreachable, unreachableBody] = postJSON("/api/check-update", json::object());
  EXPECT_EQ(unreachable, 502);
  EXPECT_EQ(unreachableBody.value("error", ""),
            "تعذّر التحقق من وجود تحديث. تحقق من الإنترنت وأعد المحاولة.");

  offer();
  auto [checked, checkedBody] = postJSON("/api/check-update", json::object());
  EXPECT_EQ(checked, 200);
  EXPECT_EQ(checkedBody["update"]["version"], "1.2.1");
  EXPECT_EQ(checkedBody["update"]["notes"], "ملاحظات");
  auto status = jsonOf(get("/api/status"));
  EXPECT_EQ(status["update"]["version"], "1.2.1");
  EXPECT_EQ(status["updating"], false);

  // The test binary is not the installed copy: the press fails and the offer stays.
  auto [failed, failedBody] = postJSON("/api/update", json::object());
  EXPECT_EQ(failed, 502);
  EXPECT_EQ(failedBody.value("error", ""),
            "تعذّر التحديث. تحقق من الإنترنت وأعد المحاولة، والبرنامج يعمل كما هو.");
  status = jsonOf(get("/api/status"));
  EXPECT_EQ(status["update"]["version"], "1.2.1");
  EXPECT_EQ(status["updating"], false);
}

}  // namespace
}  // namespace velkor
