// The window. The desktop window is not part of this build yet: the headless form serves
// every case.
#include "app/platform/window.h"

#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "app/core/version.h"
#include "app/platform/linux/session.h"

namespace velkor {

void runUI(const std::string& address, std::function<bool()>) {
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

}  // namespace velkor
