// The window module: GTK 3 with the page in WebKitGTK, on the main thread. The program opens it
// only to show its window (window.cc), and only once the web view was found.
#include <glib-unix.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "app/core/version.h"
#include "app/platform/dialog.h"
#include "app/platform/linux/desktop_ui.h"
#include "app/platform/linux/icon.h"
#include "app/platform/splash.h"

namespace velkor::desktop {
namespace {

constexpr std::string_view kCloseQuestion =
    "المساعد يعمل الآن، وإغلاق البرنامج يوقفه عن الرد على زبائنك.\nلإبقائه يعمل، صغّر "
    "النافذة بدل إغلاقها.\n\nهل تريد الإغلاق؟";
constexpr int kRevealAfterMs = 20000;
constexpr int kMinWidth = 480;
constexpr int kMinHeight = 600;
constexpr int kWidth = 1180;
constexpr int kHeight = 820;

// The page's two optional calls, defined before its own scripts run.
constexpr const char* kBridge = R"js(
(function () {
  const handlers = window.webkit.messageHandlers;
  window.appReady = function () { handlers.appReady.postMessage(''); };
  window.openExternal = function (url) { handlers.openExternal.postMessage(String(url)); };
})();
)js";

// The window while it is up. Lives on runWindow's stack; every callback runs on the main thread.
struct Ui {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::function<bool()> enabled;
  bool revealed = false;  // the one-time guard of the reveal
  guint timer = 0;        // the reveal for a page that never reports, until it has run
};

// The signal sources stay installed for the life of the process (removing the last one would
// put back the signals' default action); they reach the window through this pointer.
Ui* current = nullptr;

int revealAfterMs() {
  // Whole-program tests shorten the wait for a page that never reports.
  int ms = std::atoi(env("VELKOR_TEST_REVEAL_MS").c_str());
  return ms > 0 ? ms : kRevealAfterMs;
}

// Sizes in screen pixels to GTK's units, which already carry GDK's integer scale factor.
int toGtk(GtkWidget* widget, int px) {
  int factor = gtk_widget_get_scale_factor(widget);
  return factor > 1 ? px / factor : px;
}

void revealWindow(Ui& ui) {
  if (ui.revealed) return;
  ui.revealed = true;
  GtkWindow* window = GTK_WINDOW(ui.window);
  const int width = toGtk(ui.window, host().uiScale(kWidth));
  const int height = toGtk(ui.window, host().uiScale(kHeight));
  GdkRectangle screen{0, 0, width, height};
  GdkDisplay* display = gtk_widget_get_display(ui.window);
  if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display)
                                ? gdk_display_get_primary_monitor(display)
                                : gdk_display_get_monitor(display, 0)) {
    gdk_monitor_get_geometry(monitor, &screen);
  }
  gtk_window_resize(window, width, height);
  gtk_window_move(window, screen.x + (screen.width - width) / 2,
                  screen.y + (screen.height - height) / 2);
  gtk_widget_show_all(ui.window);
  gtk_window_maximize(window);
  gtk_window_present(window);
  logf("window shown");
  host().closeSplash();
}

bool opensExternally(std::string_view url) {
  return url.size() > 7 && url.starts_with("https://");
}

std::string messageText(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return {};
  char* text = jsc_value_to_string(value);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

void onAppReady(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  revealWindow(*static_cast<Ui*>(data));
}

void onOpenExternal(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  std::string url = messageText(result);
  if (opensExternally(url)) host().openInBrowser(url.data(), url.size());
}

gboolean onRevealTimer(gpointer data) {
  Ui& ui = *static_cast<Ui*>(data);
  ui.timer = 0;
  revealWindow(ui);
  return G_SOURCE_REMOVE;
}

// The close is swallowed unless the owner, asked while the assistant is on, says Yes.
gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  Ui& ui = *static_cast<Ui*>(data);
  if (!ui.enabled || !ui.enabled()) return FALSE;
  logf("asking before closing: the assistant is on");
  const int answer = host().ask(kCloseQuestion.data(), kCloseQuestion.size(),
                                static_cast<int>(AskButtons::kYesNo),
                                static_cast<int>(AskIcon::kWarning), static_cast<int>(Answer::kNo));
  const bool close = answer == static_cast<int>(Answer::kYes);
  return close ? FALSE : TRUE;
}

void onDestroy(GtkWidget*, gpointer data) {
  static_cast<Ui*>(data)->window = nullptr;
  gtk_main_quit();
}

void onWebProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  logf("the page's web process ended ({})", static_cast<int>(reason));
}

gboolean onStopSignal(gpointer) {
  if (current != nullptr) gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

// Another start asked for the window: reveal it if the page has not yet, and raise it. The
// window's page holds this run's session, so the window is all the owner needs; only without
// one does the program's own show request run (it opens the page in the browser).
gboolean onShowSignal(gpointer) {
  if (current == nullptr) {
    host().showRequested();
    return G_SOURCE_CONTINUE;
  }
  logf("Velkor WhatsApp was asked to show its window");
  if (!current->revealed) {
    revealWindow(*current);
  } else {
    gtk_window_deiconify(GTK_WINDOW(current->window));
    gtk_window_present(GTK_WINDOW(current->window));
  }
  return G_SOURCE_CONTINUE;
}

void takeSignals() {
  static bool installed = false;
  if (!installed) {
    installed = true;
    g_unix_signal_add(SIGINT, onStopSignal, nullptr);
    g_unix_signal_add(SIGTERM, onStopSignal, nullptr);
    g_unix_signal_add(SIGUSR1, onShowSignal, nullptr);
  }
  // Only this thread takes them; every other thread was started with them blocked.
  sigset_t set;
  host().handledSignals(&set);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void releaseSignals() {
  sigset_t set;
  host().handledSignals(&set);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

GdkPixbuf* iconPixbuf(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  paintAppIcon(cr, 0, 0, size);
  cairo_destroy(cr);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

WebKitWebView* makeView(Ui& ui, const std::string& dataDir) {
  std::string data = dataDir + "/WebView";
  std::string cache = dataDir + "/WebView/cache";
  WebKitWebsiteDataManager* store = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(store);
  g_object_unref(store);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(
      kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(content, "script-message-received::appReady", G_CALLBACK(onAppReady), &ui);
  g_signal_connect(content, "script-message-received::openExternal", G_CALLBACK(onOpenExternal),
                   &ui);
  webkit_user_content_manager_register_script_message_handler(content, "appReady");
  webkit_user_content_manager_register_script_message_handler(content, "openExternal");

  // The inspector stays reachable from the default context menu.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, TRUE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings", settings,
                                            nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  if (view != nullptr)
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessGone), nullptr);
  return view;
}

int runWindow(const char* address, const char* dataDir, bool (*enabled)(void*), void* context) {
  if (!gtk_init_check(nullptr, nullptr)) return kWindowNoDisplay;
  host().startSplash(kSplashOpening.data(), kSplashOpening.size());

  Ui ui;
  ui.enabled = [enabled, context] { return enabled != nullptr && enabled(context); };
  ui.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (ui.window == nullptr) return kWindowNotMade;
  ui.view = makeView(ui, dataDir);
  if (ui.view == nullptr) {
    gtk_widget_destroy(ui.window);
    return kWindowNotMade;
  }
  GtkWindow* window = GTK_WINDOW(ui.window);
  gtk_window_set_title(window, std::string(kAppTitle).c_str());
  if (GdkPixbuf* icon = iconPixbuf(128)) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  // Hidden (1 × 1 and unmapped) until the page has drawn itself, then revealed.
  gtk_window_set_default_size(window, 1, 1);
  GdkGeometry minimum{};
  minimum.min_width = kMinWidth;
  minimum.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(ui.window), GTK_WIDGET(ui.view));
  g_signal_connect(ui.window, "delete-event", G_CALLBACK(onDelete), &ui);
  g_signal_connect(ui.window, "destroy", G_CALLBACK(onDestroy), &ui);
  gtk_widget_realize(ui.window);

  current = &ui;
  host().setProgramWindow(window);
  takeSignals();
  ui.timer = g_timeout_add(static_cast<guint>(revealAfterMs()), onRevealTimer, &ui);

  std::string target = env("VELKOR_TEST_WINDOW_URL");
  webkit_web_view_load_uri(ui.view, target.empty() ? address : target.c_str());
  gtk_main();

  releaseSignals();
  current = nullptr;
  host().setProgramWindow(nullptr);
  if (ui.timer != 0) g_source_remove(ui.timer);
  // A close already destroyed the window; a signal ends the loop with it still up.
  if (ui.window != nullptr) {
    g_signal_handlers_disconnect_by_data(ui.window, &ui);
    gtk_widget_destroy(ui.window);
  }
  while (gtk_events_pending()) gtk_main_iteration();
  host().closeSplash();
  return kWindowClosed;
}

constexpr DesktopModule kModule{
    .interface = kDesktopInterface,
    .kind = kWindowModule,
    .ask = nullptr,
    .startSplash = nullptr,
    .closeSplash = nullptr,
    .uiScale = nullptr,
    .setProgramWindow = nullptr,
    .runWindow = runWindow,
};

}  // namespace
}  // namespace velkor::desktop

extern "C" __attribute__((visibility("default"))) const DesktopModule* velkor_desktop_module(
    const DesktopHost* host) {
  return velkor::desktop::acceptHost(host) ? &velkor::desktop::kModule : nullptr;
}
