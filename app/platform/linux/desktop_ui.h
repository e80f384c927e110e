// What the code inside the desktop modules shares: the program's side of the boundary
// (desktop_module.h) and the loading screen's and scale's entry points within the dialogs
// module. Internal to the modules: the executable never includes this.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/platform/linux/desktop_module.h"

namespace velkor::desktop {

// The program's side, once the module's entry accepted it. Valid for the life of the process.
const DesktopHost& host();
// Keeps `host` when it speaks this module's interface; false when it does not.
bool acceptHost(const DesktopHost* host);

// A line for the program's log.
void logLine(std::string_view text);
template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// The variable's value, empty when unset.
std::string env(const char* name);

// The dialogs module's own: the loading screen (splash_screen.cc) and the scale (ui_scale.cc).
void showSplash(std::string_view text);
void hideSplash();
int scaled(int px);

}  // namespace velkor::desktop
