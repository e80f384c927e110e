// The web view check the window makes before it opens.
#include "app/platform/install.h"

#include <gtest/gtest.h>

#include "base/testing/scoped_env.h"

namespace velkor {
namespace {

// The library the window needs is there on every machine the program is built on (scripts/setup
// installs it); a missing one is reported and refuses the window instead of failing later.
TEST(WebView, CheckFindsTheLibraryOrRefusesTheWindow) {
  base::testing::ScopedEnv env;
  env.set("VELKOR_HEADLESS", "1");  // the owner's message goes to standard error, not a dialog
  struct Case {
    const char* library;
    bool present;
  } cases[] = {
      {kWebViewLibrary, true},
      {"libvelkor-no-such-webview.so.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    EXPECT_EQ(webViewInstalled(c.library), c.present);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ensureWebView(c.library), c.present);
    std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(told.find("libwebkit2gtk-4.1-0") != std::string::npos, !c.present) << told;
  }
}

}  // namespace
}  // namespace velkor
