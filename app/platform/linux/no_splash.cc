// A build without the desktop libraries runs headless: no loading screen, no scaling.
#include "app/platform/splash.h"
#include "app/platform/window.h"

namespace velkor {

void startSplash(std::string_view) {}
void closeSplash() {}
int uiScale(int px) { return px; }

}  // namespace velkor
