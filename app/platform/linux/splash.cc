// The loading screen and the screen's scale, drawn by the dialogs module: asking for either
// loads it, and a headless run or one without a display never does.
#include "app/platform/splash.h"

#include "app/platform/linux/desktop_loader.h"
#include "app/platform/linux/session.h"
#include "app/platform/window.h"

namespace velkor {
namespace {

bool mayShow() { return !linux_platform::headless() && !linux_platform::env("DISPLAY").empty(); }

}  // namespace

void startSplash(std::string_view text) {
  if (!mayShow()) return;
  // A module that cannot be loaded is logged by the loader; the start goes on without it.
  if (auto dialogs = linux_platform::desktopModule(kDialogsModule))
    (*dialogs)->startSplash(text.data(), text.size());
}

void closeSplash() {
  if (const DesktopModule* dialogs = linux_platform::loadedDesktopModule(kDialogsModule))
    dialogs->closeSplash();
}

int uiScale(int px) {
  if (!mayShow()) return px;
  auto dialogs = linux_platform::desktopModule(kDialogsModule);
  return dialogs ? (*dialogs)->uiScale(px) : px;
}

}  // namespace velkor
