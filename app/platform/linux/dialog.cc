// Dialogs, the show request between copies, and links through xdg-open.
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

#if VELKOR_HAVE_GTK
#include <gtk/gtk.h>
#endif

#include "app/core/version.h"
#include "app/platform/instance_lock.h"
#include "app/platform/linux/session.h"
#include "base/files.h"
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

void showRunningInstance(std::string_view) {
  auto pid = base::readFile(instanceLockPath());
  if (!pid) return;
  long n = std::strtol(pid->c_str(), nullptr, 10);
  if (n > 0 && n != ::getpid()) ::kill(static_cast<pid_t>(n), SIGUSR1);
}

void onShowRequest(std::function<void()> show) {
  linux_platform::setShowCallback(std::move(show));
}

Answer ask(std::string_view text, AskButtons buttons, AskIcon icon, Answer fallback) {
#if VELKOR_HAVE_GTK
  if (!headless() && hasDisplay()) {
    // Dialogs are rare and short; one at a time, each with its own nested loop.
    static base::Mutex dialogMutex;
    base::MutexLock lock(dialogMutex);
    static bool ready = gtk_init_check(nullptr, nullptr);
    if (ready) {
      GtkMessageType type = icon == AskIcon::kWarning    ? GTK_MESSAGE_WARNING
                            : icon == AskIcon::kQuestion ? GTK_MESSAGE_QUESTION
                                                         : GTK_MESSAGE_INFO;
      std::string body(text);
      GtkWidget* dialog = gtk_message_dialog_new(
          nullptr, GTK_DIALOG_MODAL, type,
          buttons == AskButtons::kYesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", body.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), std::string(kAppTitle).c_str());
      if (buttons == AskButtons::kYesNo) {
        gtk_dialog_set_default_response(
            GTK_DIALOG(dialog), fallback == Answer::kYes ? GTK_RESPONSE_YES : GTK_RESPONSE_NO);
      }
      gtk_widget_set_default_direction(GTK_TEXT_DIR_RTL);
      gint response = gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      while (gtk_events_pending()) gtk_main_iteration();
      if (buttons == AskButtons::kOK) return Answer::kOK;
      return response == GTK_RESPONSE_YES ? Answer::kYes : Answer::kNo;
    }
  }
#else
  (void)icon;
  (void)buttons;
#endif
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
