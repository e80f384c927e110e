// The dialogs module: the program's message boxes in GTK, with the loading screen
// (splash_screen.cc) and the screen's scale (ui_scale.cc). It needs GTK, X11, Cairo and Pango,
// never WebKitGTK, so that it can tell the owner that the web view is missing.
#include <gtk/gtk.h>

#include <future>
#include <string>

#include "app/core/version.h"
#include "app/platform/dialog.h"
#include "app/platform/linux/desktop_ui.h"
#include "base/mutex.h"

namespace velkor::desktop {
namespace {

// The program's window while one is up, else null. Main thread only.
GtkWindow* shownWindow = nullptr;

Answer runDialog(std::string_view text, AskButtons buttons, AskIcon icon) {
  GtkMessageType type = icon == AskIcon::kWarning    ? GTK_MESSAGE_WARNING
                        : icon == AskIcon::kQuestion ? GTK_MESSAGE_QUESTION
                                                     : GTK_MESSAGE_INFO;
  std::string body(text);
  gtk_widget_set_default_direction(GTK_TEXT_DIR_RTL);
  GtkWidget* dialog = gtk_message_dialog_new(
      shownWindow, GTK_DIALOG_MODAL, type,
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

// GTK serves one thread at a time. Inside the window's loop the dialog runs at once; from
// another thread while that loop runs, it is asked on the loop and this thread waits.
// Otherwise the caller takes the loop for the dialog's time, one dialog at a time.
bool ask(const char* text, std::size_t size, int buttonsValue, int iconValue, int* answer) {
  const std::string_view body(text, size);
  const auto buttons = static_cast<AskButtons>(buttonsValue);
  const auto icon = static_cast<AskIcon>(iconValue);
  if (g_main_depth() != 0) {
    *answer = static_cast<int>(runDialog(body, buttons, icon));
    return true;
  }
  static base::Mutex dialogMutex;
  base::MutexLock lock(dialogMutex);
  GMainContext* loop = g_main_context_default();
  if (g_main_context_acquire(loop)) {
    static bool ready = gtk_init_check(nullptr, nullptr);
    if (ready) *answer = static_cast<int>(runDialog(body, buttons, icon));
    g_main_context_release(loop);
    return ready;
  }
  lock.unlock();
  DialogCall call{body, buttons, icon, {}};
  auto asked = call.answer.get_future();
  g_main_context_invoke(loop, dialogOnLoop, &call);
  *answer = static_cast<int>(asked.get());
  return true;
}

void startSplash(const char* text, std::size_t size) { showSplash({text, size}); }
void setProgramWindow(void* window) { shownWindow = static_cast<GtkWindow*>(window); }

constexpr DesktopModule kModule{
    .interface = kDesktopInterface,
    .kind = kDialogsModule,
    .ask = ask,
    .startSplash = startSplash,
    .closeSplash = hideSplash,
    .uiScale = scaled,
    .setProgramWindow = setProgramWindow,
    .runWindow = nullptr,
};

}  // namespace
}  // namespace velkor::desktop

extern "C" __attribute__((visibility("default"))) const DesktopModule* velkor_desktop_module(
    const DesktopHost* host) {
  return velkor::desktop::acceptHost(host) ? &velkor::desktop::kModule : nullptr;
}
