// Linux desktop implementation of platform.h.
#include "app/platform.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#if VELKOR_HAVE_GTK
#include <gtk/gtk.h>
#endif
#if VELKOR_HAVE_SYSTEMD
#include <systemd/sd-bus.h>
#endif

#include "app/proclog.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"

namespace velkor {
namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool headless() { return env("VELKOR_HEADLESS") == "1"; }
bool hasDisplay() { return !env("DISPLAY").empty() || !env("WAYLAND_DISPLAY").empty(); }

// The signals the program handles itself; blocked in every thread and taken by runUI.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

std::mutex& showMutex() {
  static std::mutex mu;
  return mu;
}
// Returns a reference into shared state, so the caller must hold showMutex() for as long as it
// uses the result.
std::function<void()>& showCallback() {
  static std::function<void()> cb;  // guarded by showMutex()
  return cb;
}

}  // namespace

// A variable set to the empty string counts as unset: with XDG_DATA_HOME="" and HOME=/home/u the
// result is /home/u/.local/share/VelkorWhatsApp.
fs::path dataDir() {
  if (std::string x = env("XDG_DATA_HOME"); !x.empty()) return fs::path(x) / "VelkorWhatsApp";
  if (std::string h = env("HOME"); !h.empty())
    return fs::path(h) / ".local" / "share" / "VelkorWhatsApp";
  return "VelkorWhatsAppData";
}

fs::path sealKeyPath() {
  if (std::string x = env("XDG_CONFIG_HOME"); !x.empty())
    return fs::path(x) / "VelkorWhatsApp" / "seal.key";
  if (std::string h = env("HOME"); !h.empty())
    return fs::path(h) / ".config" / "VelkorWhatsApp" / "seal.key";
  return fs::path("VelkorWhatsAppConfig") / "seal.key";
}

std::string executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink writes no terminating zero, so the string is built from the returned length.
  return std::string(buf, static_cast<std::size_t>(n));
}

base::Result<std::string> makeToken() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Failf("random source: {}", std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return base::hexEncode(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

// The starting copy locks this file and showRunningInstance reads the process number from it, so
// two copies find each other only when their environments give the same path.
fs::path instanceLockPath() {
  if (std::string r = env("XDG_RUNTIME_DIR"); !r.empty())
    return fs::path(r) / "VelkorWhatsApp.lock";
  return dataDir() / "VelkorWhatsApp.lock";
}

// Tries once, or for an updated copy up to retries + 1 times with a wait between tries, so that
// the old copy has time to exit. With retries = 4, attempts 0 to 3 sleep and attempt 4 returns
// kHeldElsewhere. Each try opens the file anew; kFailed means the lock could not be tested at all.
LockResult acquireInstanceLock(const fs::path& path, const LockOptions& options) {
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      base::logf("instance lock {}: {}", path.string(), std::strerror(errno));
      return LockResult::kFailed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Held for the life of the process: the descriptor is deliberately never closed.
      std::string pid = std::to_string(::getpid()) + "\n";
      // The file is emptied here and not by O_TRUNC at open, because a copy that loses the lock
      // must leave the holder's process number readable.
      if (::ftruncate(fd, 0) == 0) {
        ssize_t ignored = ::pwrite(fd, pid.data(), pid.size(), 0);
        (void)ignored;
      }
      return LockResult::kAcquired;
    }
    // Saved before close(), which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) {
      base::logf("instance lock {}: {}", path.string(), std::strerror(err));
      return LockResult::kFailed;
    }
    if (!options.updated || attempt >= options.retries) return LockResult::kHeldElsewhere;
    std::this_thread::sleep_for(options.interval);
  }
}

base::Result<StartInfo> platformStart(int argc, char** argv) {
  // The mask must be in place before any thread starts, since threads inherit it and sigwait in
  // runUI needs these signals blocked everywhere. A signal that arrives earlier stays pending
  // until runUI takes it.
  sigset_t set = handledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  startLog();
  bool updated = argc > 1 && std::string_view(argv[1]) == "--updated";

  fs::path lock = instanceLockPath();
  // A failure here is logged and the start goes on; if the folder is really absent, the open
  // inside acquireInstanceLock fails too and yields kFailed, which does not end the process.
  if (auto st = base::makeDirs(lock.parent_path()); !st) base::logf("{}", st.error().text());
  if (acquireInstanceLock(lock, {.updated = updated}) == LockResult::kHeldElsewhere) {
    showRunningInstance("");
    std::exit(0);
  }
  // Reached only after the exit above has been ruled out, so a second copy never claims the log of
  // the running one.
  claimLog();

  auto token = makeToken();
  if (!token) return base::Fail(token.error());
  return StartInfo{"127.0.0.1:0", *token};
}

void showRunningInstance(std::string_view) {
  auto pid = base::readFile(instanceLockPath());
  if (!pid) return;
  // Text without a number gives 0. Zero and negative values must not reach kill(), where they
  // address process groups, and the process does not signal itself.
  long n = std::strtol(pid->c_str(), nullptr, 10);
  if (n > 0 && n != ::getpid()) ::kill(static_cast<pid_t>(n), SIGUSR1);
}

// Replaces the earlier callback; with an empty function, runUI takes SIGUSR1 and does nothing.
void onShowRequest(std::function<void()> show) {
  std::lock_guard lock(showMutex());
  showCallback() = std::move(show);
}

// Shows a modal dialog when GTK is built in, a display exists and GTK starts; otherwise writes the
// text to stderr and returns fallback without waiting for anyone.
Answer ask(std::string_view text, AskButtons buttons, AskIcon icon, Answer fallback) {
#if VELKOR_HAVE_GTK
  if (!headless() && hasDisplay()) {
    // Dialogs are rare and short; one at a time, each with its own nested loop.
    static std::mutex dialogMutex;
    std::lock_guard lock(dialogMutex);
    // Evaluated once, under the lock: if GTK fails to start, later calls go straight to the stderr
    // form without another try.
    static bool ready = gtk_init_check(nullptr, nullptr);
    if (ready) {
      GtkMessageType type = icon == AskIcon::kWarning    ? GTK_MESSAGE_WARNING
                            : icon == AskIcon::kQuestion ? GTK_MESSAGE_QUESTION
                                                         : GTK_MESSAGE_INFO;
      // Copied because a string_view need not end in a zero. It is passed through "%s", so a
      // percent sign in the text is shown as it is.
      std::string body(text);
      GtkWidget* dialog = gtk_message_dialog_new(
          nullptr, GTK_DIALOG_MODAL, type,
          buttons == AskButtons::kYesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", body.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), std::string(kAppTitle).c_str());
      gtk_widget_set_default_direction(GTK_TEXT_DIR_RTL);
      gint response = gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      while (gtk_events_pending()) gtk_main_iteration();
      if (buttons == AskButtons::kOK) return Answer::kOK;
      // Closing a yes/no dialog without choosing counts as kNo, not as fallback.
      return response == GTK_RESPONSE_YES ? Answer::kYes : Answer::kNo;
    }
  }
#else
  (void)icon;
  (void)buttons;
#endif
  std::string line = fmt::format("{}: {}\n", kAppTitle, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  return fallback;
}

// Accepts only lower-case http and https prefixes, which also keeps a string starting with a dash
// from being read as an option. Does nothing when xdg-open is not on PATH.
void openInBrowser(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return;
  std::string opener;
  std::string path = env("PATH");
  // Walks PATH piece by piece: "/a:/b" has size 5 and gives "/a" at start 0 and "/b" at start 3,
  // then start becomes 6 and the loop ends.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    fs::path candidate = fs::path(path.substr(start, end - start)) / "xdg-open";
    if (::access(candidate.c_str(), X_OK) == 0) {
      opener = candidate.string();
      break;
    }
    start = end + 1;
  }
  if (opener.empty()) return;
  // Built before the fork, because allocating memory in the child is not async-signal-safe once
  // other threads exist.
  std::string arg(url);
  // Detach through an intermediate child so the browser is never our zombie; only
  // async-signal-safe calls happen between fork and exec.
  pid_t child = ::fork();
  if (child == 0) {
    if (::fork() == 0) {
      // A signal mask survives exec; without this reset the browser would inherit SIGINT, SIGTERM
      // and SIGUSR1 blocked.
      sigset_t none;
      sigemptyset(&none);
      pthread_sigmask(SIG_SETMASK, &none, nullptr);
      char* const args[] = {opener.data(), arg.data(), nullptr};
      ::execv(opener.c_str(), args);
    }
    ::_exit(0);
  }
  // The intermediate child exits right after its own fork, so this wait is short and does not last
  // as long as the browser.
  if (child > 0) ::waitpid(child, nullptr, 0);
}

namespace {

class NoKeepAwake : public KeepAwake {
 public:
  void set(bool) override {}
};

#if VELKOR_HAVE_SYSTEMD
// A sleep and idle inhibitor of systemd-logind, held while the assistant is on.
class LogindKeepAwake : public KeepAwake {
 public:
  ~LogindKeepAwake() override { set(false); }

  // Repeated calls are harmless: on while held returns early, off while not held changes nothing.
  // logind keeps the inhibitor until its descriptor is closed, so fd_ is the whole state. After a
  // failure fd_ stays -1 and the next set(true) tries again.
  void set(bool on) override {
    if (!on) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return;
    }
    if (fd_ >= 0) return;
    sd_bus* bus = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r >= 0) {
      r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                             "sleep:idle", std::string(kAppTitle).c_str(),
                             "The assistant is answering customers", "block");
    }
    int fd = -1;
    if (r >= 0) r = sd_bus_message_read(reply, "h", &fd);
    // The descriptor read from the reply belongs to the message and is closed with it, so a
    // duplicate is kept. Close-on-exec matters because a copy inherited by a launched program
    // would hold the inhibitor after set(false).
    if (r >= 0) fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (r < 0 && !warned_) {
      warned_ = true;
      // A bus error carries its own message; failures without one are negative errno values, hence
      // -r.
      base::logf("keep-awake unavailable: {}",
                 error.message ? error.message : std::strerror(-r));
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_unref(bus);
  }

 private:
  int fd_ = -1;
  bool warned_ = false;
};
#endif

}  // namespace

std::unique_ptr<KeepAwake> systemKeepAwake() {
#if VELKOR_HAVE_SYSTEMD
  return std::make_unique<LogindKeepAwake>();
#else
  return std::make_unique<NoKeepAwake>();
#endif
}

void runUI(const std::string& address, std::function<bool()>) {
  // The desktop window is not part of this build yet: the headless form serves every case.
  std::string line = fmt::format("{} is running at {}\n", kAppTitle, address);
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Output to a pipe or file is buffered in full, so without the flush a reader could wait for the
  // address until the process exits.
  std::fflush(stdout);
  sigset_t set = handledSignals();
  for (;;) {
    int sig = 0;
    // Relies on platformStart having blocked the set. SIGUSR1 runs the callback and waits again;
    // SIGINT or SIGTERM returns to the caller.
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      // Copied under the lock and called outside it, so the callback may call onShowRequest and a
      // slow one does not hold up other threads.
      std::function<void()> show;
      {
        std::lock_guard lock(showMutex());
        show = showCallback();
      }
      if (show) show();
      continue;
    }
    return;
  }
}

}  // namespace velkor
