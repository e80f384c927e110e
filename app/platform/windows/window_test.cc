#include "app/platform/window.h"

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "app/platform/paths.h"
#include "app/platform/windows/browser.h"
#include "app/platform/windows/desktop.h"

namespace velkor {
namespace {
namespace fs = std::filesystem;
namespace wd = windows_desktop;

constexpr const wchar_t* kLogVariable = L"VELKOR_TEST_BROWSER_LOG";
constexpr DWORD kStandInOpenMs = 3500;  // longer than a hand-off to a running browser

// The test program doubles as the stand-in browser: started with VELKOR_TEST_BROWSER_LOG set,
// it writes its command line there, stays up as a window would, and ends.
const bool kStandIn = [] {
  const std::wstring log = wd::env(kLogVariable);
  if (log.empty()) return false;
  if (std::FILE* f = _wfopen(log.c_str(), L"wb")) {
    const std::string line = wd::narrow(GetCommandLineW());
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
  Sleep(kStandInOpenMs);
  ExitProcess(0);
}();

fs::path ownPath() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n));
}

// The window's browser as App Paths names it, started with the page's address and the
// profile in the data folder; runUI returns when that window ends with the assistant off.
TEST(WindowsWindow, OpensThePageInTheRegisteredBrowser) {
  ASSERT_FALSE(kStandIn);
  const std::wstring key = std::wstring(wd::kAppPathsKey) + L"\\msedge.exe";
  const fs::path self = ownPath();
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, REG_SZ, self.c_str(),
                            static_cast<DWORD>((self.native().size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  const fs::path log = fs::path(tmp) / L"velkor-browser-args.txt";
  std::error_code ec;
  fs::remove(log, ec);
  SetEnvironmentVariableW(kLogVariable, log.c_str());

  const std::string address = "http://127.0.0.1:49152/?t=0123abcd";
  bool asked = false;
  const auto start = std::chrono::steady_clock::now();
  runUI(address, [&] {
    asked = true;
    return false;
  });
  const auto took = std::chrono::steady_clock::now() - start;
  SetEnvironmentVariableW(kLogVariable, nullptr);
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());

  EXPECT_TRUE(asked) << "the window's end asks whether the assistant is on";
  EXPECT_GE(took, std::chrono::milliseconds(kStandInOpenMs)) << "runUI waits for the window";
  std::FILE* f = _wfopen(log.c_str(), L"rb");
  ASSERT_NE(f, nullptr) << "the browser was not started";
  char buf[4096];
  const std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  fs::remove(log, ec);
  EXPECT_EQ(std::string(buf, n),
            wd::narrow(wd::commandLine(wd::launcherArguments(self, address, dataDir() / L"WebView2"))));
}

}  // namespace
}  // namespace velkor
