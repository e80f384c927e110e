#include "app/platform/windows/browser.h"

#include <gtest/gtest.h>

#include "app/platform/windows/desktop.h"  // windows.h before shellapi.h

#include <shellapi.h>

namespace velkor::windows_desktop {
namespace {
namespace fs = std::filesystem;

constexpr const wchar_t* kFakeAppPaths = L"Software\\VelkorTest\\App Paths";

void setAppPath(const wchar_t* program, const std::wstring& value, DWORD type = REG_SZ) {
  const std::wstring key = std::wstring(kFakeAppPaths) + L"\\" + program;
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, type, value.c_str(),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

TEST(WindowsBrowser, EdgeThenChromeThenNone) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  const fs::path dir = fs::path(tmp) / L"velkor-browser-test" / L"مجلد المتصفح";
  fs::create_directories(dir);
  const fs::path edge = dir / L"msedge.exe";
  const fs::path chrome = dir / L"chrome.exe";
  for (const fs::path& p : {edge, chrome}) {
    std::FILE* f = _wfopen(p.c_str(), L"wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  SetEnvironmentVariableW(L"VELKOR_TEST_BROWSERS", dir.c_str());
  const std::wstring missing = (dir / L"gone.exe").native();
  struct Case {
    const char* name;
    std::wstring edgeEntry;    // empty: no entry
    std::wstring chromeEntry;  // empty: no entry
    DWORD type;
    std::optional<BrowserKind> found;
    fs::path exe;
  };
  const Case cases[] = {
      {"none", L"", L"", REG_SZ, std::nullopt, {}},
      {"both: Edge", edge.native(), chrome.native(), REG_SZ, BrowserKind::kEdge, edge},
      {"Chrome alone", L"", chrome.native(), REG_SZ, BrowserKind::kChrome, chrome},
      {"Edge's file gone", missing, chrome.native(), REG_SZ, BrowserKind::kChrome, chrome},
      {"quoted entry", L"\"" + edge.native() + L"\"", L"", REG_SZ, BrowserKind::kEdge, edge},
      {"with a variable", L"%VELKOR_TEST_BROWSERS%\\msedge.exe", L"", REG_EXPAND_SZ,
       BrowserKind::kEdge, edge},
      {"only a missing file", missing, missing, REG_SZ, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VelkorTest");
    if (!c.edgeEntry.empty()) setAppPath(L"msedge.exe", c.edgeEntry, c.type);
    if (!c.chromeEntry.empty()) setAppPath(L"chrome.exe", c.chromeEntry, c.type);
    auto got = findBrowser(kFakeAppPaths);
    ASSERT_EQ(got.has_value(), c.found.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->kind, *c.found) << c.name;
      EXPECT_EQ(got->exe, c.exe) << c.name;
    }
  }
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VelkorTest");
  SetEnvironmentVariableW(L"VELKOR_TEST_BROWSERS", nullptr);
  std::error_code ec;
  fs::remove_all(dir.parent_path(), ec);
}

TEST(WindowsBrowser, LauncherCommandLine) {
  struct Case {
    fs::path exe;
    std::string address;
    fs::path profile;
  };
  const Case cases[] = {
      {L"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
       "http://127.0.0.1:49152/?t=0123abcd", L"C:\\Users\\amina\\AppData\\Roaming\\VelkorWhatsApp\\WebView2"},
      {L"C:\\Chrome\\chrome.exe", "http://127.0.0.1:5000/",
       L"C:\\Users\\محمد علي\\AppData\\Roaming\\VelkorWhatsApp\\WebView2"},
      {L"C:\\Edge\\msedge.exe", "http://127.0.0.1:5000/?t=a&b=c",
       L"C:\\Users\\x\\AppData\\Roaming\\VelkorWhatsApp\\WebView2\\"},
  };
  for (const Case& c : cases) {
    const auto args = launcherArguments(c.exe, c.address, c.profile);
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[0], c.exe.native());
    EXPECT_EQ(args[1], L"--app=" + wide(c.address));
    EXPECT_EQ(args[2], L"--user-data-dir=" + c.profile.native());
    int n = 0;
    wchar_t** back = CommandLineToArgvW(commandLine(args).c_str(), &n);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::vector<std::wstring>(back, back + n), args) << c.address;
    LocalFree(back);
  }
  EXPECT_EQ(commandLine(launcherArguments(L"C:\\E\\msedge.exe", "http://127.0.0.1:1/",
                                          L"C:\\D\\WebView2")),
            L"C:\\E\\msedge.exe --app=http://127.0.0.1:1/ --user-data-dir=C:\\D\\WebView2 "
            L"--start-maximized --no-first-run --no-default-browser-check");
}

}  // namespace
}  // namespace velkor::windows_desktop
