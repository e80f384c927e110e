// What the Linux platform files share: the environment, the signals the program takes itself,
// and the show request a second copy sends. Internal to platform/linux.
#pragma once

#include <csignal>
#include <functional>
#include <string>
#include <sys/types.h>

namespace velkor::linux_platform {

// The variable's value, empty when unset.
std::string env(const char* name);
// VELKOR_HEADLESS=1: no window and no dialogs.
bool headless();
bool hasDisplay();

// The signals the program handles itself; blocked in every thread and taken by runUI.
sigset_t handledSignals();

// The file-creation mask the program was started with, for the programs it starts on the
// user's behalf (keepNewFilesPrivate narrows its own); 022 until set.
mode_t userUmask();
void setUserUmask(mode_t mask);

// The callback onShowRequest installed, or an empty function.
std::function<void()> showCallback();
void setShowCallback(std::function<void()> show);

}  // namespace velkor::linux_platform
