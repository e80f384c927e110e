// The loading screen: its own thread on its own X connection, drawn with Cairo and Pango. Part
// of the dialogs module; the program reaches it through splash.cc.
//
// GTK serves one thread, and the start sequence keeps the main thread busy (loading the saved
// state, starting the server) while the screen should go on moving. So the screen stays out of
// GTK altogether: an unmanaged (override-redirect) X window is above the others, undecorated
// and absent from the taskbar, and its thread owns the connection alone.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/core/version.h"
#include "app/platform/linux/desktop_ui.h"
#include "app/platform/linux/icon.h"
#include "base/mutex.h"

namespace velkor::desktop {
namespace {

constexpr auto kRepaint = std::chrono::milliseconds(33);
constexpr auto kCloseWait = std::chrono::seconds(2);
// A font that has Arabic letters comes first; Debian's DejaVu Sans is the one the program
// depends on, the others serve where they are installed.
constexpr const char* kFontFamilies =
    "IBM Plex Sans Arabic,Noto Sans Arabic,DejaVu Sans,sans-serif";

struct Rgb {
  double r, g, b;
};
constexpr Rgb hex(unsigned v) {
  return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}
constexpr unsigned kBackground = 0x0B3D31;
constexpr unsigned kTrack = 0x1A5646;
constexpr unsigned kBar = 0xC9F26B;
constexpr unsigned kTitle = 0xFFFFFF;
constexpr unsigned kText = 0xDBE7E2;

// One running screen; `closing` asks its thread to end.
struct Screen {
  std::thread thread;
  std::atomic<bool> closing{false};
  std::shared_future<void> done;
};

base::Mutex& splashMutex() {
  static base::Mutex mu;
  return mu;
}

// The current text, read by the painter at each repaint. Its own lock, held only to copy it,
// so a repaint never waits for showSplash or hideSplash.
base::Mutex& textMutex() {
  static base::Mutex mu;
  return mu;
}
// Guarded by textMutex().
std::string& textSlot() {
  static std::string text;
  return text;
}
std::string splashText() {
  base::MutexLock lock(textMutex());
  return textSlot();
}
void setSplashText(std::string_view text) {
  base::MutexLock lock(textMutex());
  textSlot() = text;
}

// The screen up now, and one taken down whose thread still has to be joined. Guarded by
// splashMutex(); a function-local static cannot carry the annotation.
struct Slots {
  std::unique_ptr<Screen> current;
  std::unique_ptr<Screen> leaving;
  ~Slots() {
    for (auto* s : {&current, &leaving}) {
      if (*s) {
        (*s)->closing = true;
        if ((*s)->thread.joinable()) (*s)->thread.join();
      }
    }
  }
};
Slots& slots() {
  static Slots s;
  return s;
}

void setColor(cairo_t* cr, unsigned v) {
  Rgb c = hex(v);
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

// A single line centred in the band [top, bottom), read right to left.
void drawLine(cairo_t* cr, const std::string& text, int weight, int size, unsigned color,
              int width, int top, int bottom) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoContext* context = pango_layout_get_context(layout);
  pango_context_set_base_dir(context, PANGO_DIRECTION_RTL);
  pango_layout_set_auto_dir(layout, FALSE);
  PangoFontDescription* font = pango_font_description_from_string(kFontFamilies);
  pango_font_description_set_weight(font, static_cast<PangoWeight>(weight));
  pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_width(layout, width * PANGO_SCALE);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  int textWidth = 0, textHeight = 0;
  pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
  setColor(cr, color);
  cairo_move_to(cr, 0, top + (bottom - top - textHeight) / 2.0);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

void paint(cairo_t* cr, int width, std::chrono::steady_clock::time_point started) {
  setColor(cr, kBackground);
  cairo_paint(cr);

  const int icon = scaled(56);
  paintAppIcon(cr, (width - icon) / 2, scaled(38), icon);

  drawLine(cr, std::string(kAppTitle), PANGO_WEIGHT_BOLD, scaled(26), kTitle, width,
           scaled(104), scaled(150));
  drawLine(cr, splashText(), PANGO_WEIGHT_NORMAL, scaled(15), kText, width,
           scaled(152), scaled(186));

  const int left = scaled(90);
  const int right = width - scaled(90);
  const int top = scaled(208);
  const int bottom = scaled(212);
  setColor(cr, kTrack);
  cairo_rectangle(cr, left, top, right - left, bottom - top);
  cairo_fill(cr);

  // The bar, 30 % of the track, slides left to right at one pixel per 4 ms and starts again
  // once it has left the track.
  const long long span = right - left;
  const long long seg = span * 3 / 10;
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  const long long p = span + seg > 0 ? (ms / 4) % (span + seg) : 0;
  const long long barRight = std::min<long long>(left + p, right);
  const long long barLeft = std::max<long long>(left + p - seg, left);
  if (barRight > barLeft) {
    setColor(cr, kBar);
    cairo_rectangle(cr, static_cast<double>(barLeft), top, static_cast<double>(barRight - barLeft),
                    bottom - top);
    cairo_fill(cr);
  }
}

void setAtom(Display* display, Window window, const char* property, const char* value) {
  Atom v = XInternAtom(display, value, False);
  XChangeProperty(display, window, XInternAtom(display, property, False), XA_ATOM, 32,
                  PropModeAppend, reinterpret_cast<unsigned char*>(&v), 1);
}

// The screen's thread: `ready` is set once the window exists or could not be made.
void runScreen(Screen& screen, std::promise<void>& ready, std::promise<void>& done) {
  const auto started = std::chrono::steady_clock::now();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    logf("loading screen: cannot open the display \"{}\"", env("DISPLAY"));
    ready.set_value();
    done.set_value();
    return;
  }
  const int screenNo = DefaultScreen(display);
  const int width = scaled(440);
  const int height = scaled(270);
  const int x = (DisplayWidth(display, screenNo) - width) / 2;
  const int y = (DisplayHeight(display, screenNo) - height) / 2;

  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = kBackground;  // TrueColor visuals: the first frame is not black
  attributes.cursor = XCreateFontCursor(display, XC_watch);
  attributes.event_mask = ExposureMask;
  Window window = XCreateWindow(display, RootWindow(display, screenNo), x, y, width, height, 0,
                                CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel | CWCursor | CWEventMask,
                                &attributes);
  std::string title(kAppTitle);
  XStoreName(display, window, title.c_str());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  setAtom(display, window, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_SPLASH");
  setAtom(display, window, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE");
  setAtom(display, window, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR");
  XMapRaised(display, window);
  XFlush(display);
  ready.set_value();

  // Each frame is drawn in memory, uploaded to a pixmap on the server and copied to the window
  // in one request, so nobody ever sees half a frame: a large image is uploaded in several
  // strips, and the screen would show the strips arrive. Cairo's RGB24 pixels are the layout of
  // the usual 24-bit TrueColor visual.
  cairo_surface_t* frame = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(frame);
  XImage* image = XCreateImage(display, DefaultVisual(display, screenNo), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(cairo_image_surface_get_data(frame)),
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 32,
                               cairo_image_surface_get_stride(frame));
  Pixmap back = XCreatePixmap(display, window, static_cast<unsigned>(width),
                              static_cast<unsigned>(height),
                              static_cast<unsigned>(DefaultDepth(display, screenNo)));
  GC gc = XCreateGC(display, window, 0, nullptr);
  const int fd = ConnectionNumber(display);
  while (!screen.closing.load()) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
    paint(cr, width, started);
    cairo_surface_flush(frame);
    if (image != nullptr) {
      XPutImage(display, back, gc, image, 0, 0, 0, 0, width, height);
      XCopyArea(display, back, window, gc, 0, 0, width, height, 0, 0);
    }
    XFlush(display);
    pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
    ::poll(&wait, 1, static_cast<int>(kRepaint.count()));
  }
  XFreeGC(display, gc);
  XFreePixmap(display, back);
  if (image != nullptr) {
    image->data = nullptr;  // the pixels belong to the frame
    XDestroyImage(image);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(frame);
  XFreeCursor(display, attributes.cursor);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  done.set_value();
}

}  // namespace

void showSplash(std::string_view text) {
  setSplashText(text);
  if (env("DISPLAY").empty()) return;

  std::future<void> ready;
  {
    base::MutexLock lock(splashMutex());
    Slots& s = slots();
    if (s.current) return;  // the new text shows at the next repaint
    if (s.leaving && s.leaving->thread.joinable()) s.leaving->thread.join();
    s.leaving.reset();
    auto screen = std::make_unique<Screen>();
    auto readyPromise = std::make_shared<std::promise<void>>();
    auto donePromise = std::make_shared<std::promise<void>>();
    ready = readyPromise->get_future();
    screen->done = donePromise->get_future().share();
    Screen* raw = screen.get();
    screen->thread = std::thread([raw, readyPromise, donePromise] {
      runScreen(*raw, *readyPromise, *donePromise);
    });
    s.current = std::move(screen);
  }
  ready.wait();
}

void hideSplash() {
  std::shared_future<void> done;
  {
    base::MutexLock lock(splashMutex());
    Slots& s = slots();
    if (!s.current) return;
    s.current->closing = true;
    done = s.current->done;
    if (s.leaving && s.leaving->thread.joinable()) s.leaving->thread.join();
    s.leaving = std::move(s.current);
  }
  if (done.wait_for(kCloseWait) != std::future_status::ready) {
    logf("loading screen: still up after {} s", kCloseWait.count());
    return;
  }
  base::MutexLock lock(splashMutex());
  Slots& s = slots();
  if (s.leaving && s.leaving->thread.joinable()) s.leaving->thread.join();
  s.leaving.reset();
}

}  // namespace velkor::desktop
