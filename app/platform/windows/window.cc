// The window: the page as an app window of Microsoft Edge (Google Chrome when Edge is not
// there), with a profile of its own in the data folder. The browser draws the window; this
// side keeps the loading screen up until the page has drawn itself (it reports over the local
// API, as no bridge functions can be put into another program's page) or 20 seconds have
// passed, and asks before the program ends with the window while the assistant is on.
#include "app/platform/window.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/core/version.h"
#include "app/platform/dialog.h"
#include "app/platform/install.h"
#include "app/platform/paths.h"
#include "app/platform/splash.h"
#include "app/platform/windows/browser.h"
#include "app/platform/windows/desktop.h"
#include "app/platform/windows/running_copy.h"
#include "base/log.h"

namespace velkor {
namespace fs = std::filesystem;
namespace wd = windows_desktop;

namespace {

constexpr std::string_view kWindowFailed = "the window could not be created";
constexpr std::string_view kCloseQuestion =
    "المساعد يعمل الآن، وإغلاق البرنامج يوقفه عن الرد على زبائنك.\nلإبقائه يعمل، صغّر "
    "النافذة بدل إغلاقها.\n\nهل تريد الإغلاق؟";
constexpr std::string_view kDefaultBrowserNotice =
    "لم نجد Microsoft Edge ولا Google Chrome على هذا الجهاز، فسيُفتح Velkor واتساب في متصفحك "
    "المعتاد.\nأبقِ البرنامج يعمل ما دمت تريد أن يرد المساعد على زبائنك.";
constexpr auto kRevealAfter = std::chrono::seconds(20);
// A browser that ends this soon after its start handed the window to one already running on
// the same profile: the window lives on in that one.
constexpr auto kHandOffWithin = std::chrono::seconds(3);

// The program's close request (Ctrl+C, the console closing, the session ending, an update
// handing over to the new copy): set once, never reset.
HANDLE stopEvent() { return windows_platform::closeRequestedEvent(); }

// Without a window of its own the program runs until it is told to stop.
void waitForStop() { WaitForSingleObject(stopEvent(), INFINITE); }

void announce(const std::string& address) {
  std::string line = fmt::format("{} is running at {}\n", kAppTitle, address);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::chrono::milliseconds revealAfter() {
  // Whole-program tests shorten the wait for a page that never reports.
  const int ms = std::atoi(wd::narrow(wd::env(L"VELKOR_TEST_REVEAL_MS")).c_str());
  return ms > 0 ? std::chrono::milliseconds(ms) : kRevealAfter;
}

// Takes the loading screen down after the reveal delay unless the page's report came first
// (which takes it down itself). Joined when runUI ends.
class RevealTimer {
 public:
  RevealTimer()
      : thread_([this, after = revealAfter()](std::stop_token stop) {
          std::unique_lock lock(mu_);
          if (!wake_.wait_for(lock, stop, after, [] { return false; })) {
            lock.unlock();
            if (!stop.stop_requested()) closeSplash();
          }
        }) {}

 private:
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace

void runUI(const std::string& address, std::function<bool()> enabled) {
  if (wd::headless()) {
    closeSplash();
    announce(address);
    waitForStop();
    return;
  }
  if (!ensureWebView()) {
    closeSplash();
    return;
  }
  startSplash(kSplashOpening);
  auto browser = wd::findBrowser();
  if (!browser) {
    base::logf("no Edge or Chrome: the page opens in the default browser");
    ask(kDefaultBrowserNotice, AskButtons::kOK, AskIcon::kInfo);
    openInBrowser(address);
    announce(address);
    waitForStop();
    return;
  }
  const fs::path profile = dataDir() / L"WebView2";
  const std::vector<std::wstring> args = wd::launcherArguments(browser->exe, address, profile);
  RevealTimer reveal;
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    auto process = wd::startProcess(browser->exe, wd::commandLine(args));
    if (!process) {
      // The process log shows the owner the message box that names it.
      base::logf("{}: {}", kWindowFailed, process.error().text());
      closeSplash();
      return;
    }
    base::logf("window opened in {}", wd::pathText(browser->exe));
    HANDLE waits[] = {*process, stopEvent()};
    const DWORD ended = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    CloseHandle(*process);
    if (ended == WAIT_OBJECT_0 + 1) {
      base::logf("closing on request");
      closeSplash();
      return;
    }
    if (std::chrono::steady_clock::now() - started < kHandOffWithin) {
      base::logf("the window went to a browser already running on its profile");
      closeSplash();
      waitForStop();
      return;
    }
    base::logf("window closed");
    if (!enabled || !enabled()) break;
    base::logf("asking before closing: the assistant is on");
    if (ask(kCloseQuestion, AskButtons::kYesNo, AskIcon::kWarning, Answer::kNo) == Answer::kYes)
      break;
  }
  closeSplash();
}

}  // namespace velkor
