// The small loading screen shown while the program starts, until its window appears.
#pragma once

#include <string_view>

namespace velkor {

// The loading screen's text while the program copies itself into its place for this user.
inline constexpr std::string_view kSplashInstalling = "جارٍ التثبيت...";
// The loading screen's text while the window is being opened.
inline constexpr std::string_view kSplashOpening = "جارٍ فتح البرنامج...";

// Shows the loading screen with `text` under the program's name. When it is already up only the
// text changes (at the next repaint). Returns once the screen exists or failed to appear; a
// failure is logged ("loading screen: ...") and the start goes on without it. Without a display
// (or with VELKOR_HEADLESS=1) it does nothing. Any thread may call it.
void startSplash(std::string_view text);

// Takes the loading screen down and waits for it, at most 2 seconds. Nothing when none is up.
// Every message box calls it first, so the screen never covers one.
void closeSplash();

}  // namespace velkor
