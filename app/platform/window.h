// The program's window.
#pragma once

#include <functional>
#include <string>

namespace velkor {

// Shows the page at `address` and returns when the owner closes the window. `enabled` tells
// whether the assistant is on. Without a window (VELKOR_HEADLESS=1, or no display) it prints
// "Velkor WhatsApp is running at <address>" and waits for SIGINT or SIGTERM.
void runUI(const std::string& address, std::function<bool()> enabled);

}  // namespace velkor
