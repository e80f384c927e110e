// The program's side as a desktop module sees it.
#include <cstdlib>

#include "app/platform/linux/desktop_ui.h"

namespace velkor::desktop {
namespace {
// Set once by the module's entry, before any other call reaches the module.
const DesktopHost* given = nullptr;
}  // namespace

const DesktopHost& host() { return *given; }

bool acceptHost(const DesktopHost* host) {
  if (host == nullptr || host->interface != kDesktopInterface) return false;
  given = host;
  return true;
}

void logLine(std::string_view text) { given->log(text.data(), text.size()); }

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace velkor::desktop
