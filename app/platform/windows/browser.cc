#include "app/platform/windows/browser.h"

#include "app/platform/windows/desktop.h"

namespace velkor::windows_desktop {
namespace fs = std::filesystem;

namespace {

// The default value of `appPaths`\`program` under `root`: the program's full path, its quotes
// and variables resolved. Empty when there is none.
fs::path appPath(HKEY root, const wchar_t* appPaths, const wchar_t* program) {
  const std::wstring key = std::wstring(appPaths) + L"\\" + program;
  // RRF_RT_REG_SZ takes a REG_EXPAND_SZ value too, expanded (naming RRF_RT_REG_EXPAND_SZ
  // without RRF_NOEXPAND is refused).
  DWORD size = 0;
  if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size < sizeof(wchar_t)) {
    return {};
  }
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  value.resize(wcsnlen(value.c_str(), value.size()));
  if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"')
    value = value.substr(1, value.size() - 2);
  return value.empty() ? fs::path() : fs::path(value);
}

}  // namespace

std::optional<Browser> findBrowser(const wchar_t* appPaths) {
  struct Candidate {
    BrowserKind kind;
    const wchar_t* program;
  };
  for (Candidate c : {Candidate{BrowserKind::kEdge, L"msedge.exe"},
                      Candidate{BrowserKind::kChrome, L"chrome.exe"}}) {
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      fs::path exe = appPath(root, appPaths, c.program);
      std::error_code ec;
      if (!exe.empty() && fs::is_regular_file(exe, ec)) return Browser{c.kind, exe};
    }
  }
  return std::nullopt;
}

std::vector<std::wstring> launcherArguments(const fs::path& exe, std::string_view address,
                                            const fs::path& profile) {
  return {
      exe.native(),
      L"--app=" + wide(address),
      L"--user-data-dir=" + profile.native(),
      // The window the page is revealed in, as the program's own window would be.
      L"--start-maximized",
      // A profile of its own greets its first start with offers the owner has no use for here.
      L"--no-first-run",
      L"--no-default-browser-check",
  };
}

}  // namespace velkor::windows_desktop
