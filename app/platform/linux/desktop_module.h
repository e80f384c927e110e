// The boundary between the program and its two desktop modules, shared libraries the program
// carries inside itself and loads only when it shows something (desktop_loader.h):
//   the dialogs module: the message boxes, the loading screen and the screen's scale
//     (GTK 3, X11, Cairo, Pango);
//   the window module: the window and its web view (GTK 3, WebKitGTK).
// Two, so that a message box can still say what to install when WebKitGTK is missing.
//
// Plain C on both sides: function pointers, pointers with sizes, no C++ types, no exceptions.
// A module calls the program only through the DesktopHost it is given, never a symbol of the
// executable. A change to either struct changes kDesktopInterface.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

extern "C" {

enum : std::uint32_t { kDesktopInterface = 1 };

enum DesktopModuleKind : std::uint32_t { kDialogsModule = 1, kWindowModule = 2 };

// The program's side. Every call may come from any thread unless it says otherwise.
struct DesktopHost {
  std::uint32_t interface;  // kDesktopInterface
  // One line for the process log (no line feed).
  void (*log)(const char* text, std::size_t size);
  // The program's icon as a PNG of size × size pixels; size 0 when there is none that big.
  void (*iconPng)(int size, const unsigned char** data, std::size_t* length);
  // The program's message box (dialog.h), which goes through the dialogs module.
  int (*ask)(const char* text, std::size_t size, int buttons, int icon, int fallback);
  void (*openInBrowser)(const char* url, std::size_t size);
  void (*startSplash)(const char* text, std::size_t size);
  void (*closeSplash)();
  int (*uiScale)(int px);
  // The program's window while one is up, else null (a GtkWindow*): dialogs are kept above it.
  void (*setProgramWindow)(void* window);
  // What another start asked for when there is no window to raise (onShowRequest).
  void (*showRequested)();
  // The signals the program takes itself: blocked in every thread but the window's.
  void (*handledSignals)(sigset_t* set);
};

enum DesktopWindowResult : int { kWindowNoDisplay = 0, kWindowClosed = 1, kWindowNotMade = 2 };

// What a module offers; the functions of the other kind are null.
struct DesktopModule {
  std::uint32_t interface;  // kDesktopInterface
  std::uint32_t kind;       // DesktopModuleKind

  // The dialogs module. ask returns false when no dialog could be shown (GTK cannot reach the
  // display); *answer is then untouched.
  bool (*ask)(const char* text, std::size_t size, int buttons, int icon, int* answer);
  void (*startSplash)(const char* text, std::size_t size);
  void (*closeSplash)();
  int (*uiScale)(int px);
  void (*setProgramWindow)(void* window);

  // The window module, on the main thread: kWindowNoDisplay when GTK cannot reach the display,
  // kWindowNotMade when the window could not be made, else kWindowClosed once the window is
  // closed or the process was asked to stop. `enabled` tells whether the assistant is on (with
  // `context` as its argument); `dataDir` is where the web view keeps its files.
  int (*runWindow)(const char* address, const char* dataDir, bool (*enabled)(void* context),
                    void* context);
};

// Each module's one exported symbol. Returns null when `host` speaks another interface.
const DesktopModule* velkor_desktop_module(const DesktopHost* host);
using DesktopModuleEntry = const DesktopModule* (*)(const DesktopHost* host);
inline constexpr const char* kDesktopModuleEntry = "velkor_desktop_module";

}  // extern "C"
