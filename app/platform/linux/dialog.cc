// Message boxes (the dialogs module draws them), the show request between copies, and links
// through xdg-open.
#include "app/platform/dialog.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/core/version.h"
#include "app/platform/instance_lock.h"
#include "app/platform/linux/desktop_loader.h"
#include "app/platform/linux/session.h"
#include "app/platform/splash.h"
#include "base/files.h"
#include "base/log.h"
#include "base/mutex.h"

namespace velkor {
namespace fs = std::filesystem;
using linux_platform::env;
using linux_platform::hasDisplay;
using linux_platform::headless;

namespace {
// VELKOR_TEST_ANSWERS="yes,no,...": the answers to the questions asked without a dialog, in
// order, so that tests can drive the program's questions. Tests only.
std::optional<Answer> scriptedAnswer() {
  static base::Mutex mu;
  static std::size_t asked = 0;  // guarded by mu
  base::MutexLock lock(mu);
  const std::string answers = env("VELKOR_TEST_ANSWERS");
  std::size_t at = 0;
  for (std::size_t i = 0; i < asked; ++i) {
    at = answers.find(',', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  if (at >= answers.size()) return std::nullopt;
  ++asked;
  return answers.compare(at, 3, "yes") == 0 ? Answer::kYes : Answer::kNo;
}
}  // namespace

// Reaches the running copy through the lock file, where acquireInstanceLock wrote that copy's
// process id and a newline; strtol stops at the newline. Without a readable file nothing is sent.
void showRunningInstance(std::string_view) {
  auto pid = base::readFile(instanceLockPath());
  if (!pid) return;
  long n = std::strtol(pid->c_str(), nullptr, 10);
  // Text that is no number parses as 0, and kill() takes 0 or a negative id as a group of
  // processes, so only positive ids pass.
  if (n > 0 && n != ::getpid()) ::kill(static_cast<pid_t>(n), SIGUSR1);
}

void onShowRequest(std::function<void()> show) {
  linux_platform::setShowCallback(std::move(show));
}

Answer ask(std::string_view text, AskButtons buttons, AskIcon icon, Answer fallback) {
  closeSplash();
  if (!headless() && hasDisplay()) {
    // The dialogs module needs GTK but not the web view, so it can say that one is missing.
    if (auto dialogs = linux_platform::desktopModule(kDialogsModule)) {
      int answer = static_cast<int>(fallback);
      if ((*dialogs)->ask(text.data(), text.size(), static_cast<int>(buttons),
                          static_cast<int>(icon), &answer))
        return static_cast<Answer>(answer);
    }
    // Meant for a dialog: kept in the log as well as on standard error.
    base::logf("message box without a dialog: {}", text);
  }
  std::string line = fmt::format("{}: {}\n", kAppTitle, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (buttons == AskButtons::kYesNo) {
    if (auto scripted = scriptedAnswer()) return *scripted;
  }
  return fallback;
}

void openInBrowser(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return;
  std::string opener;
  std::string path = env("PATH");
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
  std::string arg(url);
  // Detach through an intermediate child so the browser is never our zombie; only
  // async-signal-safe calls happen between fork and exec.
  const mode_t userMask = linux_platform::userUmask();
  pid_t child = ::fork();
  if (child == 0) {
    if (::fork() == 0) {
      sigset_t none;
      sigemptyset(&none);
      pthread_sigmask(SIG_SETMASK, &none, nullptr);
      ::umask(userMask);
      char* const args[] = {opener.data(), arg.data(), nullptr};
      ::execv(opener.c_str(), args);
    }
    ::_exit(0);
  }
  if (child > 0) ::waitpid(child, nullptr, 0);
}

}  // namespace velkor
