// The window, shown by the window module once the web view was found. Without a display the
// program falls back to the headless form, which prints the address and waits for a signal;
// that form loads none of the desktop libraries.
#include "app/platform/window.h"

#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "app/core/version.h"
#include "app/platform/install.h"
#include "app/platform/linux/desktop_loader.h"
#include "app/platform/linux/session.h"
#include "app/platform/paths.h"
#include "app/platform/splash.h"
#include "base/log.h"

namespace velkor {
namespace {

constexpr std::string_view kNoDisplay =
    "no display: Velkor WhatsApp runs without a window; open the address below in a browser";
// The process log shows the owner the message box that names it.
constexpr std::string_view kWindowFailed = "the window could not be created";

void runHeadless(const std::string& address) {
  std::string line = fmt::format("{} is running at {}\n", kAppTitle, address);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  sigset_t set = linux_platform::handledSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      if (auto show = linux_platform::showCallback()) show();
      continue;
    }
    return;
  }
}

bool callEnabled(void* context) {
  const auto& enabled = *static_cast<const std::function<bool()>*>(context);
  return enabled && enabled();
}

// kWindowNoDisplay when the window module finds no display to show a window on.
int runWindow(const std::string& address, const std::function<bool()>& enabled) {
  auto window = linux_platform::desktopModule(kWindowModule);
  if (!window) {
    base::logf("{}: {}", kWindowFailed, window.error().text());
    return kWindowNotMade;
  }
  const std::string data = dataDir().string();
  const int shown = (*window)->runWindow(address.c_str(), data.c_str(), callEnabled,
                                         const_cast<std::function<bool()>*>(&enabled));
  if (shown == kWindowNotMade) base::logf("{}", kWindowFailed);
  return shown;
}

}  // namespace

void runUI(const std::string& address, std::function<bool()> enabled) {
  if (!linux_platform::headless() && linux_platform::hasDisplay()) {
    // Without the web view the owner is told what to install, and the program ends.
    if (!ensureWebView()) {
      closeSplash();
      return;
    }
    const int shown = runWindow(address, enabled);
    closeSplash();
    if (shown != kWindowNoDisplay) return;
  }
  closeSplash();
  if (!linux_platform::headless()) {
    base::logf("{}", kNoDisplay);
    std::string line = fmt::format("{}\n", kNoDisplay);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  runHeadless(address);
}

}  // namespace velkor
