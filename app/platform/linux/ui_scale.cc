// Logical pixels to screen pixels, from the resolution the desktop announces to X clients
// (Xft.dpi, which desktops set from their scaling), else GDK's integer scale factor. Part of the
// dialogs module; the program asks through uiScale (splash.cc).
#include <X11/Xlib.h>
#include <X11/Xresource.h>

#include <cstdlib>
#include <string>

#include "app/platform/linux/desktop_ui.h"

namespace velkor::desktop {
namespace {

constexpr int kBaseDpi = 96;

// 0 when the desktop announces nothing.
int announcedDpi() {
  if (env("DISPLAY").empty()) return 0;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0;
  int dpi = 0;
  if (const char* resources = XResourceManagerString(display)) {
    XrmInitialize();
    if (XrmDatabase db = XrmGetStringDatabase(resources)) {
      char* type = nullptr;
      XrmValue value;
      if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr)
        dpi = static_cast<int>(std::strtod(value.addr, nullptr));
      XrmDestroyDatabase(db);
    }
  }
  XCloseDisplay(display);
  return dpi > 0 ? dpi : 0;
}

int screenDpi() {
  if (int dpi = announcedDpi(); dpi > 0) return dpi;
  int scale = std::atoi(env("GDK_SCALE").c_str());
  return scale > 0 ? scale * kBaseDpi : 0;
}

}  // namespace

int scaled(int px) {
  static const int dpi = screenDpi();
  return dpi > 0 ? px * dpi / kBaseDpi : px;
}

}  // namespace velkor::desktop
