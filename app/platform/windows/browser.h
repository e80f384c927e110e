// The browser that shows the program's page as an app window (Microsoft Edge, else Google
// Chrome), as the registry's App Paths name them. Internal to platform/windows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::windows_desktop {

// Under HKEY_CURRENT_USER, then HKEY_LOCAL_MACHINE.
inline constexpr const wchar_t* kAppPathsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths";

enum class BrowserKind { kEdge, kChrome };

struct Browser {
  BrowserKind kind;
  std::filesystem::path exe;
};

// Edge first, Chrome second; for each the user's entry before the machine's. An entry whose
// file is not there is passed over. Nothing when neither is installed.
std::optional<Browser> findBrowser(const wchar_t* appPaths = kAppPathsKey);

// The browser's arguments (its own path first) for the page at `address` as an app window
// with its own profile in `profile`, apart from the owner's browsing.
std::vector<std::wstring> launcherArguments(const std::filesystem::path& exe,
                                            std::string_view address,
                                            const std::filesystem::path& profile);

}  // namespace velkor::windows_desktop
