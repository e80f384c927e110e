// The per-user install and uninstall of the real program, each in its own home folder: the
// installed files and entries, the installed copy started and serving, the cases of an installed
// copy that is the same, different or cannot be ended, no home folder, and the uninstaller's
// questions answered each way.
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/file_identity.h"
#include "base/testing/process.h"
#include "base/testing/temp_dir.h"
#include "tests/program.h"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ChildProcess;
using base::testing::TempDir;

constexpr std::string_view kUninstallQuestion = "هل تريد إزالة Velkor واتساب";
constexpr std::string_view kDataQuestion = "orders.csv";

fs::path installedExe(const fs::path& home) {
  return home / ".local" / "lib" / "VelkorWhatsApp" / "velkor-whatsapp";
}
fs::path menuEntry(const fs::path& home) {
  return home / ".local" / "share" / "applications" / "velkor-whatsapp.desktop";
}
fs::path desktopEntry(const fs::path& home) { return home / "Desktop" / "velkor-whatsapp.desktop"; }

std::string readAll(const fs::path& path) {
  auto text = base::readFile(path);
  return text ? *text : "";
}

// The process the instance lock file names; 0 when none.
int lockHolder(const fs::path& home) {
  std::string pid = readAll(home / "runtime" / "VelkorWhatsApp.lock");
  return pid.empty() ? 0 : std::atoi(pid.c_str());
}

fs::path exeOf(int pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
}

// Ended, or a zombie nobody has reaped yet.
bool gone(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("State:")) return line.find('Z') != std::string::npos;
  }
  return true;
}

bool waitGone(int pid, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

int run(const fs::path& program, std::vector<std::string> args) {
  ChildProcess child({.program = program, .args = std::move(args), .env = {{"PATH", "/usr/bin:/bin"}}});
  return child.wait(30s).value_or(-1);
}

mode_t modeOf(const fs::path& path) {
  return static_cast<mode_t>(fs::status(path).permissions() & fs::perms::all);
}

// A home folder with a desktop, and the program set to install itself as a desktop start does.
// Whatever copy still runs from the home folder at the end is ended.
class Install : public ::testing::Test {
 protected:
  void SetUp() override { useHome(tmp_.path() / "home"); }

  void useHome(fs::path home) {
    home_ = std::move(home);
    fs::create_directories(home_ / "Desktop");
    program_ = std::make_unique<Program>(home_);
    program_->env()["VELKOR_INSTALL"] = "1";
    program_->env()["XDG_DESKTOP_DIR"] = (home_ / "Desktop").string();
  }

  void TearDown() override {
    int pid = lockHolder(home_);
    if (pid > 0 && !gone(pid) && exeOf(pid).string().starts_with(home_.string())) {
      base::testing::signalProcess(pid, base::testing::Signal::kKill);
      waitGone(pid, 5s);
    }
  }

  // Starts the build's program and expects it to hand over to the installed copy: this process
  // exits with 0 and the copy that then serves runs from the installed path.
  int installAndRun() {
    program_->start();
    auto address = program_->waitRunning(60s);
    EXPECT_TRUE(address) << program_->stderrText();
    EXPECT_EQ(program_->wait(10s), 0);
    if (!address) return 0;
    int pid = lockHolder(home_);
    EXPECT_NE(pid, program_->pid());
    EXPECT_EQ(exeOf(pid), installedExe(home_));
    EXPECT_TRUE(openSession(*address)) << "the installed copy serves its page";
    return pid;
  }

  void endInstalledCopy(int pid) {
    ASSERT_GT(pid, 0);
    base::testing::signalProcess(pid, base::testing::Signal::kTerminate);
    ASSERT_TRUE(waitGone(pid, 15s));
  }

  std::string log() const {
    fs::path data = home_ / ".local" / "share" / "VelkorWhatsApp";
    return readAll(data / "velkor.log.1") + readAll(data / "velkor.log");
  }

  TempDir tmp_;
  fs::path home_;
  std::unique_ptr<Program> program_;
};

// A home whose path needs quoting in a .desktop entry's Exec (space, dollar, percent, quote,
// backslash) must still give entries that validate and name the installed path exactly.
TEST_F(Install, FirstRunInstallsWritesEntriesAndStartsTheInstalledCopy) {
  struct Case {
    const char* home;
    const char* escaped;  // the home folder's name as Exec must write it
    bool desktop;         // the home folder has a desktop folder
  } cases[] = {
      {"plain", "plain", true},
      {R"(my $shop 100% "x" \y)", R"(my \\$shop 100%% \\"x\\" \\\\y)", true},
      {"no desktop", "no desktop", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    useHome(tmp_.path() / c.home);
    if (!c.desktop) fs::remove(home_ / "Desktop");
    int pid = installAndRun();
    if (HasFailure()) return;

    EXPECT_TRUE(readAll(installedExe(home_)) == readAll(VELKOR_PROGRAM));
    EXPECT_EQ(modeOf(installedExe(home_)), 0755);
    EXPECT_EQ(modeOf(installedExe(home_).parent_path()), 0755);
    EXPECT_FALSE(fs::exists(installedExe(home_).string() + ".install"));
    EXPECT_NE(log().find("installed to " + installedExe(home_).string()), std::string::npos)
        << log();

    const std::string exec = "Exec=\"" + tmp_.path().string() + "/" + c.escaped +
                             "/.local/lib/VelkorWhatsApp/velkor-whatsapp\"";
    std::vector<fs::path> entries = {menuEntry(home_)};
    if (c.desktop) {
      entries.push_back(desktopEntry(home_));
      EXPECT_EQ(modeOf(desktopEntry(home_)), 0755);  // desktops trust only executable launchers
    } else {
      EXPECT_FALSE(fs::exists(home_ / "Desktop")) << "a missing desktop is not made";
      EXPECT_NE(log().find("shortcuts: no desktop folder"), std::string::npos) << log();
    }
    for (const fs::path& entry : entries) {
      SCOPED_TRACE(entry.string());
      EXPECT_EQ(run("/usr/bin/desktop-file-validate", {entry.string()}), 0);
      std::string text = readAll(entry);
      EXPECT_NE(text.find("\nName=Velkor WhatsApp\n"), std::string::npos) << text;
      EXPECT_NE(text.find("\nIcon=velkor-whatsapp\n"), std::string::npos) << text;
      EXPECT_NE(text.find("\n" + exec + "\n"), std::string::npos) << text;
      EXPECT_NE(text.find("[Desktop Action Uninstall]\nName=Uninstall\n"), std::string::npos);
      EXPECT_NE(text.find("\n" + exec + " --uninstall\n"), std::string::npos) << text;
    }
    EXPECT_EQ(modeOf(menuEntry(home_)), 0644);

    fs::path icons = home_ / ".local" / "share" / "icons" / "hicolor";
    for (int size : {16, 32, 48, 64, 128, 256}) {
      fs::path png = icons / (std::to_string(size) + "x" + std::to_string(size)) / "apps" /
                     "velkor-whatsapp.png";
      std::string bytes = readAll(png);
      ASSERT_GT(bytes.size(), 24u) << png;
      EXPECT_EQ(bytes.substr(1, 3), "PNG");
      // The width in the header: each size is its own rendering, not one scaled copy.
      auto width = (std::uint8_t(bytes[18]) << 8) | std::uint8_t(bytes[19]);
      EXPECT_EQ(width, size) << png;
    }
    EXPECT_NE(readAll(icons / "scalable" / "apps" / "velkor-whatsapp.svg").find("<svg"),
              std::string::npos);
    endInstalledCopy(pid);
  }
}

TEST_F(Install, IdenticalInstalledCopyIsStartedWithoutBeingRewritten) {
  endInstalledCopy(installAndRun());
  const fs::path exe = installedExe(home_);
  const auto identity = base::testing::fileIdentity(exe);
  const auto mtime = fs::last_write_time(exe);
  const auto entryIdentity = base::testing::fileIdentity(menuEntry(home_));

  int pid = installAndRun();
  EXPECT_EQ(base::testing::fileIdentity(exe), identity);
  EXPECT_EQ(fs::last_write_time(exe), mtime);
  EXPECT_EQ(base::testing::fileIdentity(menuEntry(home_)), entryIdentity);
  endInstalledCopy(pid);
}

// An older installed copy is running: it is ended, replaced by this file, and the new installed
// copy takes its place.
TEST_F(Install, DifferentInstalledCopyIsEndedReplacedAndStarted) {
  const fs::path exe = installedExe(home_);
  fs::create_directories(exe.parent_path());
  fs::copy_file(VELKOR_PROGRAM, exe);
  std::ofstream(exe, std::ios::app) << "an older build";  // still runs: the loader ignores it
  ChildProcess old({.program = exe, .env = program_->env(), .workDir = home_,
                    .stderrFile = home_ / "old-stderr.txt"});
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (out.find("is running at") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    old.readSome(out, 1s);
  }
  ASSERT_NE(out.find("is running at"), std::string::npos) << readAll(home_ / "old-stderr.txt");
  ASSERT_EQ(lockHolder(home_), old.id());

  int pid = installAndRun();
  EXPECT_EQ(old.wait(1s), 0) << "the old copy was ended, and shut down cleanly";
  EXPECT_NE(pid, old.id());
  EXPECT_TRUE(readAll(exe) == readAll(VELKOR_PROGRAM)) << "replaced by this build";
  EXPECT_TRUE(fs::exists(menuEntry(home_)));
  endInstalledCopy(pid);
}

// A headless run (the demo, the tests) and one told not to install stay where they are; and each
// fault leaves the program running from where it was started and nothing of an install behind:
// no program, no staged copy, no entries.
TEST_F(Install, RunsInPlaceLeavingNothingWhenNotToInstallOrOnAFault) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& home, Program& program)> arrange;
    const char* logged;  // why, when it is a fault
  } cases[] = {
      {"headless", [](const fs::path&, Program& program) { program.env().erase("VELKOR_INSTALL"); },
       nullptr},
      {"told not to",
       [](const fs::path&, Program& program) {
         program.env()["VELKOR_INSTALL"] = "0";
         program.env().erase("VELKOR_HEADLESS");
       },
       nullptr},
      {"no home folder",
       [](const fs::path&, Program& program) { program.env().erase("HOME"); },
       "install: no home folder"},
      {"a file where the install folder goes",
       [](const fs::path& home, Program&) {
         fs::create_directories(installedExe(home).parent_path().parent_path());
         std::ofstream(installedExe(home).parent_path()) << "not a folder";
       },
       "install: "},
      {"the staged copy cannot be written",
       [](const fs::path& home, Program&) {
         fs::create_directories(installedExe(home).string() + ".install");
       },
       "install: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useHome(tmp_.path() / c.name);
    c.arrange(home_, *program_);
    program_->start();
    auto address = program_->waitRunning(60s);
    ASSERT_TRUE(address) << program_->stderrText();
    EXPECT_EQ(lockHolder(home_), program_->pid()) << "runs from where it was started";
    EXPECT_FALSE(fs::exists(installedExe(home_)));
    EXPECT_FALSE(fs::exists(menuEntry(home_)));
    EXPECT_FALSE(fs::exists(desktopEntry(home_)));
    fs::path data = program_->env().contains("HOME") ? home_ / ".local" / "share" / "VelkorWhatsApp"
                                                      : home_ / "VelkorWhatsAppData";
    std::string logText = readAll(data / "velkor.log.1") + readAll(data / "velkor.log");
    const std::size_t at = logText.find(c.logged ? c.logged : "install");
    EXPECT_EQ(at != std::string::npos, c.logged != nullptr) << logText;
    program_->signal(Signal::kTerminate);
    EXPECT_EQ(program_->wait(15s), 0);
  }
}

// The lock is held by something that is not a copy of the program (and that would shrug off
// SIGTERM): it is never signalled, the older installed file stays as it was, and this copy
// behaves as a second start.
TEST_F(Install, RunningCopyThatCannotBeEndedLeavesTheInstalledFileAlone) {
  const fs::path exe = installedExe(home_);
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "an older build";
  const fs::path lock = home_ / "runtime" / "VelkorWhatsApp.lock";
  std::ofstream(lock) << "";
  ChildProcess holder({.program = "/bin/sh",
                       .args = {"-c", R"(trap "" USR1 TERM; exec /usr/bin/flock "$0" /bin/sleep 30)",
                                lock.string()},
                       .env = {{"PATH", "/usr/bin:/bin"}}});
  std::this_thread::sleep_for(500ms);  // flock takes the lock
  std::ofstream(lock) << holder.id() << "\n";

  program_->start();
  EXPECT_EQ(program_->wait(30s), 0) << program_->stderrText();
  EXPECT_FALSE(holder.wait(0ms)) << "the lock holder was not signalled";
  EXPECT_EQ(readAll(exe), "an older build");
  EXPECT_FALSE(fs::exists(exe.string() + ".install"));
  EXPECT_FALSE(fs::exists(menuEntry(home_)));
  EXPECT_NE(log().find("install: the running copy cannot be ended"), std::string::npos) << log();
  holder.signal(base::testing::Signal::kKill);
}

// The uninstaller run from the menu's action, with the installed copy running.
TEST_F(Install, UninstallDoesWhatTheAnswersSay) {
  struct Case {
    const char* answers;
    bool askedAboutData;
    bool removed;  // the program, its entries and icons
    bool dataRemoved;
  } cases[] = {
      {"", false, false, false},  // no answer is No, the default button
      {"no", false, false, false},
      {"yes,no", true, true, false},
      {"yes,yes", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("answers: ") + c.answers);
    useHome(tmp_.path() / (std::string("answers ") + c.answers));
    int pid = installAndRun();
    if (HasFailure()) return;
    const fs::path data = program_->dataDir();
    ASSERT_TRUE(fs::exists(data / "velkor.log"));

    auto env = program_->env();
    env["VELKOR_TEST_ANSWERS"] = c.answers;
    const fs::path err = home_ / "uninstall-stderr.txt";
    ChildProcess uninstaller({.program = installedExe(home_), .args = {"--uninstall"}, .env = env,
                              .workDir = home_, .stderrFile = err});
    EXPECT_EQ(uninstaller.wait(30s), 0);
    std::string asked = readAll(err);
    EXPECT_NE(asked.find(kUninstallQuestion), std::string::npos) << asked;
    EXPECT_EQ(asked.find(kDataQuestion) != std::string::npos, c.askedAboutData) << asked;

    EXPECT_EQ(waitGone(pid, c.removed ? 15s : 500ms), c.removed) << "the running copy is ended";
    if (c.removed) std::this_thread::sleep_for(3s);  // the folder goes after the uninstaller
    EXPECT_EQ(fs::exists(installedExe(home_).parent_path()), !c.removed);
    EXPECT_EQ(fs::exists(menuEntry(home_)), !c.removed);
    EXPECT_EQ(fs::exists(desktopEntry(home_)), !c.removed);
    EXPECT_EQ(fs::exists(home_ / ".local/share/icons/hicolor/48x48/apps/velkor-whatsapp.png"),
              !c.removed);
    EXPECT_EQ(fs::exists(data), !c.dataRemoved);
    if (!c.removed) endInstalledCopy(pid);
  }
}

}  // namespace
}  // namespace velkor::testing
