// Installing the program for this user without administrator rights, its menu and desktop
// entries, removing it again, and the web view the window needs.
//
// A single file run from anywhere (a download folder) copies itself to installedExe(), adds
// the entries, starts the installed copy and leaves. Every failure is logged and the program
// goes on from where it was started; nothing half-installed is left behind. A copy owned by
// the system's package manager never installs itself.
#pragma once

#include <filesystem>
#include <functional>

#include "base/error.h"

namespace velkor {

// Where the installed copy lives; empty when this user has no home folder.
std::filesystem::path installedExe();

// True when this process is the installed copy, or a copy the package manager installed (which
// is never copied elsewhere). False when the running path cannot be found.
bool runningInstalled();

// Installs the running file unless it already is installedExe(), replacing a different
// installed copy (the running one is ended first) and refreshing the entries, then starts the
// installed copy. Returns true when it was started and this process should exit with 0; false
// when there is nothing to install (the installed or a packaged copy, or a headless run); an
// error, the log line that says why, when the program is to run from where it is after a
// failure. Runs before the instance lock is taken and before any other thread exists. A
// headless run (VELKOR_HEADLESS=1) stays where it is unless VELKOR_INSTALL=1 asks for the
// install all the same; VELKOR_INSTALL=0 keeps any run where it is. While a copy is made the
// loading screen says the program is installing.
base::Result<bool> installAndRelaunch();

// The "--uninstall" start: asks the owner, ends the running copies, removes the entries and
// the icons and, on a second Yes, the data folder (calling `closeLog` first, so that no file
// stays open in it); the program's folder goes once this process has exited. Every answer but
// Yes to the first question changes nothing.
void uninstall(const std::function<void()>& closeLog);

// The shared library the window's web view comes from.
inline constexpr const char* kWebViewLibrary = "libwebkit2gtk-4.1.so.0";

// True when `library` can be loaded; logs the web view's version when it is there.
bool webViewInstalled(const char* library = kWebViewLibrary);

// The window's check before it opens: true when the web view is there; otherwise tells the
// owner what to install and returns false, and the program ends. The next start checks again.
bool ensureWebView(const char* library = kWebViewLibrary);

}  // namespace velkor
