// The per-user install on Linux: the program in ~/.local/lib/VelkorWhatsApp, .desktop entries
// in the applications menu and on the desktop, the icon in the user's hicolor theme.
#include "app/platform/install.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "app/core/version.h"
#include "app/platform/dialog.h"
#include "app/platform/icon.h"
#include "app/platform/instance_lock.h"
#include "app/platform/linux/desktop_loader.h"
#include "app/platform/linux/session.h"
#include "app/platform/paths.h"
#include "app/platform/splash.h"
#include "base/error.h"
#include "base/log.h"

namespace velkor {
namespace fs = std::filesystem;
using linux_platform::env;

namespace {

constexpr std::string_view kUninstallQuestion = "هل تريد إزالة Velkor واتساب من هذا الجهاز؟";
constexpr std::string_view kDeleteDataQuestion =
    "هل تريد حذف بياناتك أيضًا (ربط واتساب والمفتاح والطلبات)؟\n"
    "اختر «لا» إذا كنت ستعيد تثبيت البرنامج.\n"
    "لحفظ طلباتك، انسخ ملف orders.csv قبل الحذف.";
// The system cannot be changed for the owner from here: the message says what to install.
constexpr std::string_view kWebViewMissing =
    "يحتاج Velkor واتساب مكوّنًا مجانيًا لفتح نافذته (WebKitGTK).\n"
    "ثبّته بالأمر: sudo apt install libwebkit2gtk-4.1-0\n"
    "ثم أعد فتح Velkor واتساب.";
constexpr std::string_view kPackagedUninstall =
    "ثُبّت Velkor واتساب بمدير الحزم في النظام.\n"
    "أزله بالأمر: sudo apt remove velkor-whatsapp";

constexpr std::string_view kProgramName = "velkor-whatsapp";
constexpr std::string_view kEntryName = "velkor-whatsapp.desktop";
// Left by the Debian package beside its share folder: such a copy belongs to the package manager.
constexpr std::string_view kPackagedMarker = "../share/velkor-whatsapp/packaged";

constexpr int kWriteAttempts = 15;
constexpr auto kWriteRetryDelay = std::chrono::milliseconds(300);
// How long the running copy has to end after SIGTERM, and then after SIGKILL.
constexpr auto kEndGrace = std::chrono::seconds(5);
constexpr auto kKillGrace = std::chrono::seconds(2);
constexpr auto kCaptureTimeout = std::chrono::seconds(5);
// The uninstaller's removal of the program folder waits this long for this process to exit.
constexpr std::string_view kRemoveLater = "sleep 2; rm -rf -- \"$1\"";

std::string errnoText() { return std::strerror(errno); }

fs::path dataHome() {
  if (std::string x = env("XDG_DATA_HOME"); !x.empty()) return x;
  if (std::string h = env("HOME"); !h.empty()) return fs::path(h) / ".local" / "share";
  return {};
}

fs::path applicationsEntry() {
  fs::path home = dataHome();
  return home.empty() ? fs::path() : home / "applications" / kEntryName;
}

fs::path iconsDir() {
  fs::path home = dataHome();
  return home.empty() ? fs::path() : home / "icons" / "hicolor";
}

std::vector<fs::path> iconFiles() {
  std::vector<fs::path> files;
  fs::path dir = iconsDir();
  if (dir.empty()) return files;
  for (int size : kIconSizes) {
    files.push_back(dir / fmt::format("{0}x{0}", size) / "apps" /
                    fmt::format("{}.png", kProgramName));
  }
  files.push_back(dir / "scalable" / "apps" / fmt::format("{}.svg", kProgramName));
  return files;
}

bool isPackaged(const fs::path& exe) {
  if (exe.string().starts_with("/usr/")) return true;
  std::error_code ec;
  return fs::exists(exe.parent_path() / kPackagedMarker, ec);
}

// The arguments as exec takes them; they point into `argv`, which must outlive them.
std::vector<char*> execArgs(std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  return args;
}

// The child's side of a start: the signal mask and file-creation mask the user started us
// with, then the program; an exec failure's errno goes to `errorPipe` when there is one. Only
// async-signal-safe calls: the arguments were made before the fork.
[[noreturn]] void execChild(char* const* args, int errorPipe) {
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::umask(linux_platform::userUmask());
  ::execv(args[0], args);
  int err = errno;
  if (errorPipe >= 0) {
    ssize_t ignored = ::write(errorPipe, &err, sizeof err);
    (void)ignored;
  }
  ::_exit(127);
}

// Starts argv[0] (a full path) with the given arguments and this environment, detached: it is
// never this process's child to reap, and it outlives it. Fails when the program could not be
// started at all.
base::Status startDetached(std::vector<std::string> argv) {
  const std::vector<char*> args = execArgs(argv);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Failf("pipe: {}", errnoText());
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Failf("fork: {}", std::strerror(err));
  }
  if (child == 0) {
    ::close(fds[0]);
    ::setsid();
    if (::fork() == 0) execChild(args.data(), fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  ::waitpid(child, nullptr, 0);
  // The pipe closes without a word when the exec succeeded.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return base::Failf("{}", std::strerror(err));
  return {};
}

// What `program` (looked up in PATH) prints, trimmed of the final line feed; an error when it
// cannot be started, fails, or takes longer than kCaptureTimeout.
base::Result<std::string> capture(const std::string& program, std::vector<std::string> args) {
  std::string found;
  std::string path = env("PATH");
  for (std::size_t start = 0; start <= path.size() && found.empty();) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    fs::path candidate = fs::path(path.substr(start, end - start)) / program;
    if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0)
      found = candidate.string();
    start = end + 1;
  }
  if (found.empty()) return base::Failf("{} not found", program);
  args.insert(args.begin(), found);
  const std::vector<char*> argv = execArgs(args);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Failf("pipe: {}", errnoText());
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(out[0]);
    ::close(out[1]);
    return base::Failf("fork: {}", std::strerror(err));
  }
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    execChild(argv.data(), -1);
  }
  ::close(out[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + kCaptureTimeout;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (timedOut) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return base::Failf("{} did not answer", program);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Failf("{} failed", program);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The user's desktop folder as the desktop names it; empty when there is none to be found.
fs::path desktopDir() {
  if (std::string d = env("XDG_DESKTOP_DIR"); !d.empty()) return d;
  if (auto d = capture("xdg-user-dir", {"DESKTOP"}); d && !d->empty()) return *d;
  return {};
}

// Writes `bytes` to `path` through a temporary name, with `mode` whatever the file-creation
// mask; the folders on the way are made as needed.
base::Status writeShared(const fs::path& path, std::string_view bytes, mode_t mode) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return base::Failf("{}: {}", path.parent_path().string(), ec.message());
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Failf("{}: {}", tmp.string(), errnoText());
  std::size_t done = 0;
  bool ok = ::fchmod(fd, mode) == 0;
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  std::string why = ok ? "" : errnoText();
  if (::close(fd) != 0 && ok) {
    ok = false;
    why = errnoText();
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    why = errnoText();
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return base::Failf("{}: {}", path.string(), why);
  }
  return {};
}

// The text of the .desktop entry for the program at `exe`: its name, icon, the program to run
// and the action that uninstalls it. Exec takes the path quoted as an argument, and the entry's
// string escaping on top of that (each backslash doubled), so any folder name survives.
std::string desktopEntry(const fs::path& exe) {
  std::string arg = "\"";
  for (char c : exe.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
    arg += c;
  }
  arg += '"';
  std::string exec;
  for (char c : arg) {
    if (c == '\\') exec += '\\';
    if (c == '%') exec += '%';
    exec += c;
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.4\n"
      "Name={0}\n"
      "Comment=WhatsApp assistant for your shop\n"
      "Comment[ar]=مساعد واتساب لمتجرك\n"
      "Icon={1}\n"
      "Exec={2}\n"
      "Terminal=false\n"
      "Categories=Network;InstantMessaging;\n"
      "Actions=Uninstall;\n"
      "\n"
      "[Desktop Action Uninstall]\n"
      "Name=Uninstall\n"
      "Name[ar]=إزالة Velkor واتساب\n"
      "Exec={2} --uninstall\n",
      kAppTitle, kProgramName, exec);
}

// Entries and icons: each failure is logged and the rest still written.
void makeEntries(const fs::path& exe) {
  const std::string entry = desktopEntry(exe);
  auto logFailure = [](const base::Status& st, const fs::path& what) {
    if (!st) base::logf("shortcuts: {} {}", st.error().text(), what.string());
  };
  std::vector<fs::path> icons = iconFiles();
  for (std::size_t i = 0; i < icons.size(); ++i) {
    std::string_view bytes = i < std::size(kIconSizes) ? appIconPng(kIconSizes[i]) : appIconSvg();
    logFailure(writeShared(icons[i], bytes, 0644), icons[i]);
  }
  fs::path menu = applicationsEntry();
  logFailure(writeShared(menu, entry, 0644), menu);
  // A desktop that does not exist is not made: not every desktop shows one.
  fs::path desktop = desktopDir();
  std::error_code ec;
  if (desktop.empty() || !fs::is_directory(desktop, ec)) {
    base::logf("shortcuts: no desktop folder {}", desktop.string());
    return;
  }
  // Executable, as desktops ask of a launcher they are to trust.
  logFailure(writeShared(desktop / kEntryName, entry, 0755), desktop / kEntryName);
}

void removeEntries() {
  std::vector<fs::path> files = iconFiles();
  files.push_back(applicationsEntry());
  if (fs::path desktop = desktopDir(); !desktop.empty()) files.push_back(desktop / kEntryName);
  for (const fs::path& f : files) {
    std::error_code ec;
    if (!f.empty() && !fs::remove(f, ec) && ec) base::logf("uninstall: {}: {}", f.string(), ec.message());
  }
}

// True when `a` and `b` hold the same bytes; false when `b` is missing or differs.
base::Result<bool> sameContent(const fs::path& a, const fs::path& b) {
  int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  if (fa < 0) return base::Failf("{}: {}", a.string(), errnoText());
  int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  if (fb < 0) {
    ::close(fa);
    return false;
  }
  struct stat sa {}, sb {};
  bool same = ::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 && sa.st_size == sb.st_size;
  std::string bufA(1 << 20, '\0'), bufB(1 << 20, '\0');
  base::Status failed;
  while (same) {
    ssize_t na = ::read(fa, bufA.data(), bufA.size());
    if (na < 0) {
      failed = base::Failf("{}: {}", a.string(), errnoText());
      break;
    }
    if (na == 0) break;
    ssize_t nb = 0;
    while (nb < na) {
      ssize_t n = ::read(fb, bufB.data() + nb, static_cast<std::size_t>(na - nb));
      if (n <= 0) break;
      nb += n;
    }
    same = nb == na && std::memcmp(bufA.data(), bufB.data(), static_cast<std::size_t>(na)) == 0;
  }
  ::close(fa);
  ::close(fb);
  if (!failed) return base::Fail(failed.error());
  return same;
}

// Copies `source` to a temporary name beside `target` (mode 0755, on disk before it returns)
// and gives that name. Up to kWriteAttempts attempts; the last error after that.
base::Result<fs::path> stageCopy(const fs::path& source, const fs::path& target) {
  fs::path tmp = target;
  tmp += ".install";
  base::Status last;
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kWriteRetryDelay);
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return base::Failf("{}: {}", source.string(), errnoText());
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (out < 0) {
      last = base::Failf("{}: {}", tmp.string(), errnoText());
      ::close(in);
      continue;
    }
    bool ok = ::fchmod(out, 0755) == 0;
    std::string buf(1 << 20, '\0');
    while (ok) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      for (ssize_t done = 0; ok && done < n;) {
        ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        if (ok) done += w;
      }
    }
    ok = ok && ::fsync(out) == 0;
    std::string why = ok ? "" : errnoText();
    if (::close(out) != 0 && ok) {
      ok = false;
      why = errnoText();
    }
    ::close(in);
    if (ok) return tmp;
    ::unlink(tmp.c_str());
    last = base::Failf("{}: {}", tmp.string(), why);
  }
  return base::Fail(last.error());
}

// The folders from `dir` up that do not exist yet, deepest first.
std::vector<fs::path> missingFolders(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path d = dir; !d.empty() && d != d.root_path() && !fs::exists(d, ec);
       d = d.parent_path()) {
    missing.push_back(d);
  }
  return missing;
}

void removeFolders(const std::vector<fs::path>& folders) {
  for (const fs::path& d : folders) {
    std::error_code ec;
    fs::remove(d, ec);  // only when empty
  }
}

// The lock the running copy holds, tried without waiting: true when no copy holds it.
bool lockIsFree(const fs::path& lock) {
  int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

bool waitLockFree(const fs::path& lock, std::chrono::steady_clock::duration within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (lockIsFree(lock)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Whether process `pid` runs a copy of this program: the installed name, or the name this
// file runs under. Nothing else is ever signalled.
bool runsThisProgram(pid_t pid) {
  std::error_code ec;
  std::string exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string();
  if (ec) return false;
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  std::string name = fs::path(exe).filename().string();
  return name == kProgramName || name == fs::path(executablePath()).filename().string();
}

// Ends the copy that holds the instance lock, found through the process id the lock file
// holds: SIGTERM, then SIGKILL when it has not let go of the lock within kEndGrace. Succeeds
// at once when no copy runs.
base::Status endRunningCopy() {
  const fs::path lock = instanceLockPath();
  if (lockIsFree(lock)) return {};
  long pid = 0;
  if (int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buf[32] = {};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n > 0) pid = std::strtol(buf, nullptr, 10);
  }
  if (pid <= 0 || pid == ::getpid() || !runsThisProgram(static_cast<pid_t>(pid))) {
    return base::Failf("the running copy cannot be ended: {} names no copy of the program",
                       lock.string());
  }
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  if (waitLockFree(lock, kEndGrace)) return {};
  base::logf("install: process {} did not end in time, killing it", pid);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  if (waitLockFree(lock, kKillGrace)) return {};
  return base::Failf("the running copy (process {}) did not end", pid);
}

// VELKOR_INSTALL=1 installs even a headless run, VELKOR_INSTALL=0 never installs (tests that
// run the build's own file); otherwise a desktop start installs and a headless one does not.
bool installWanted() {
  std::string wanted = env("VELKOR_INSTALL");
  if (wanted == "1" || wanted == "0") return wanted == "1";
  return !linux_platform::headless();
}

}  // namespace

fs::path installedExe() {
  std::string home = env("HOME");
  if (home.empty()) return {};
  return fs::path(home) / ".local" / "lib" / "VelkorWhatsApp" / kProgramName;
}

bool runningInstalled() {
  std::string running = executablePath();
  if (running.empty()) return false;
  return running == installedExe().string() || isPackaged(running);
}

base::Result<bool> installAndRelaunch() {
  if (!installWanted()) return false;
  const fs::path running = executablePath();
  const fs::path target = installedExe();
  if (running.empty() || target.empty())
    return base::Failf("install: no home folder; running from {}", running.string());
  if (running == target || isPackaged(running)) return false;

  auto same = sameContent(running, target);
  if (!same) return base::Failf("install: {}", same.error().text());
  if (!*same) {
    startSplash(kSplashInstalling);
    const fs::path folder = target.parent_path();
    const std::vector<fs::path> made = missingFolders(folder);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec && ::chmod(folder.c_str(), 0755) != 0) ec.assign(errno, std::generic_category());
    // Staged first, so that a full or read-only folder fails before the running copy is ended.
    base::Result<fs::path> staged =
        ec ? base::Result<fs::path>(base::Failf("{}: {}", folder.string(), ec.message()))
           : stageCopy(running, target);
    base::Status st = staged ? endRunningCopy() : base::Status(base::Fail(staged.error()));
    if (st && ::rename(staged->c_str(), target.c_str()) != 0)
      st = base::Failf("{}: {}", target.string(), errnoText());
    if (!st) {
      if (staged) ::unlink(staged->c_str());
      removeFolders(made);
      return base::Failf("install: {}", st.error().text());
    }
    makeEntries(target);
    base::logf("installed to {}", target.string());
  }
  if (auto st = startDetached({target.string()}); !st)
    return base::Failf("install: could not start {}: {}", target.string(), st.error().text());
  return true;
}

void uninstall(const std::function<void()>& closeLog) {
  if (std::string running = executablePath(); !running.empty() && isPackaged(running)) {
    ask(kPackagedUninstall, AskButtons::kOK, AskIcon::kInfo);
    return;
  }
  if (ask(kUninstallQuestion, AskButtons::kYesNo, AskIcon::kWarning, Answer::kNo) != Answer::kYes)
    return;
  if (auto st = endRunningCopy(); !st) base::logf("uninstall: {}", st.error().text());
  removeEntries();
  if (ask(kDeleteDataQuestion, AskButtons::kYesNo, AskIcon::kWarning, Answer::kNo) ==
      Answer::kYes) {
    if (closeLog) closeLog();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (const fs::path& dir : {dataDir(), sealKeyPath().parent_path()}) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }
  // The program file may be the one running now: its folder goes once this process is gone.
  // The path travels as an argument, never as part of the command's text.
  fs::path folder = installedExe().parent_path();
  std::error_code ec;
  if (!folder.empty() && fs::is_directory(folder, ec)) {
    if (auto st = startDetached({"/bin/sh", "-c", std::string(kRemoveLater), "sh", folder.string()});
        !st) {
      base::logf("uninstall: {}: {}", folder.string(), st.error().text());
    }
  }
}

bool webViewInstalled(const char* library) {
  // Kept loaded: the window is about to use it.
  void* handle = ::dlopen(library, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    base::logf("WebKitGTK is missing: {}", why ? why : library);
    return false;
  }
  using Version = unsigned (*)();
  auto major = reinterpret_cast<Version>(::dlsym(handle, "webkit_get_major_version"));
  auto minor = reinterpret_cast<Version>(::dlsym(handle, "webkit_get_minor_version"));
  auto micro = reinterpret_cast<Version>(::dlsym(handle, "webkit_get_micro_version"));
  if (major && minor && micro) base::logf("WebKitGTK {}.{}.{}", major(), minor(), micro());
  return true;
}

bool ensureWebView(const char* library) {
  bool present = webViewInstalled(library);
  // The window module links the web view and everything it needs: loading it is the check
  // that the window can really open (the loader logs why it could not).
  if (present && std::string_view(library) == kWebViewLibrary)
    present = linux_platform::desktopModule(kWindowModule).has_value();
  if (present) return true;
  ask(kWebViewMissing, AskButtons::kOK, AskIcon::kWarning);
  return false;
}

}  // namespace velkor
