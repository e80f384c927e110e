// The program's window.
#pragma once

#include <functional>
#include <string>

namespace velkor {

// Shows the page at `address` and returns when the owner closes the window. `enabled` tells
// whether the assistant is on: closing while it is asks first, and only Yes closes. Must run
// on the main thread. Without a window (VELKOR_HEADLESS=1, or no display, said on standard
// error) it prints "Velkor WhatsApp is running at <address>" and waits for SIGINT or SIGTERM.
// When the window cannot be made it logs "the window could not be created" (the process log
// then shows its message box) and returns.
void runUI(const std::string& address, std::function<bool()> enabled);

// Logical pixels to screen pixels: px × screen DPI ÷ 96, px itself when the DPI is unknown.
int uiScale(int px);

}  // namespace velkor
