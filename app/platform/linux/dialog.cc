// Dialogs, the show request between copies, and links through xdg-open.
#include "app/platform/dialog.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#if VELKOR_HAVE_GTK
#include <gtk/gtk.h>

#include "app/platform/linux/gtk_ui.h"
#endif

#include "app/core/version.h"
#include "app/platform/instance_lock.h"
#include "app/platform/linux/session.h"
#include "app/platform/splash.h"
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

#if VELKOR_HAVE_GTK
namespace linux_platform {
namespace {
GtkWindow* shownWindow = nullptr;
}
GtkWindow* programWindow() { return shownWindow; }
void setProgramWindow(GtkWindow* window) { shownWindow = window; }
}  // namespace linux_platform
#endif

namespace {

#if VELKOR_HAVE_GTK
Answer runDialog(std::string_view text, AskButtons buttons, AskIcon icon) {
  GtkMessageType type = icon == AskIcon::kWarning    ? GTK_MESSAGE_WARNING
                        : icon == AskIcon::kQuestion ? GTK_MESSAGE_QUESTION
                                                     : GTK_MESSAGE_INFO;
  std::string body(text);
  gtk_widget_set_default_direction(GTK_TEXT_DIR_RTL);
  GtkWidget* dialog = gtk_message_dialog_new(
      linux_platform::programWindow(), GTK_DIALOG_MODAL, type,
      buttons == AskButtons::kYesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(kAppTitle).c_str());
  if (buttons == AskButtons::kYesNo) {
    // No is the default and has the focus, whatever order the toolkit puts the buttons in.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    if (GtkWidget* no = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO))
      gtk_widget_grab_focus(no);
  }
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  if (buttons == AskButtons::kOK) return Answer::kOK;
  return response == GTK_RESPONSE_YES ? Answer::kYes : Answer::kNo;
}

struct DialogCall {
  std::string_view text;
  AskButtons buttons;
  AskIcon icon;
  std::promise<Answer> answer;
};

gboolean dialogOnLoop(gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  call->answer.set_value(runDialog(call->text, call->buttons, call->icon));
  return G_SOURCE_REMOVE;
}
#endif

}  // namespace

Answer ask(std::string_view text, AskButtons buttons, AskIcon icon, Answer fallback) {
  closeSplash();
#if VELKOR_HAVE_GTK
  if (!headless() && hasDisplay()) {
    // GTK serves one thread at a time. Inside the window's loop the dialog runs at once; from
    // another thread while that loop runs, it is asked on the loop and this thread waits.
    // Otherwise the caller takes the loop for the dialog's time, one dialog at a time.
    if (g_main_depth() == 0) {
      static base::Mutex dialogMutex;
      base::MutexLock lock(dialogMutex);
      GMainContext* loop = g_main_context_default();
      if (g_main_context_acquire(loop)) {
        static bool ready = gtk_init_check(nullptr, nullptr);
        Answer answer = ready ? runDialog(text, buttons, icon) : fallback;
        g_main_context_release(loop);
        if (ready) return answer;
      } else {
        lock.unlock();
        DialogCall call{text, buttons, icon, {}};
        auto answer = call.answer.get_future();
        g_main_context_invoke(loop, dialogOnLoop, &call);
        return answer.get();
      }
    } else {
      return runDialog(text, buttons, icon);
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
