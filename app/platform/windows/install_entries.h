// The installed program's entries in the shell: its two shortcuts and its uninstall entry, and
// the command that removes its folder once the uninstaller has exited. Internal to
// platform/windows (the update swap refreshes the uninstall entry after a new version).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace velkor::windows_desktop {

// Under HKEY_CURRENT_USER.
inline constexpr const wchar_t* kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelkorWhatsApp";
inline constexpr const wchar_t* kShortcutName = L"Velkor WhatsApp.lnk";

// Writes the shortcut `link` to `target`, started in the target's folder with its icon.
base::Status writeShortcut(const std::filesystem::path& link, const std::filesystem::path& target);

// The user's desktop and Start-menu Programs shortcuts; a folder the shell cannot name is left
// out.
std::vector<std::filesystem::path> shortcutPaths();

// Both shortcuts to the installed `exe`; each failure is logged.
void makeShortcuts(const std::filesystem::path& exe);

// The uninstall entry for `exe` of `size` bytes, at `key` under HKEY_CURRENT_USER: name,
// version, publisher, icon, folder, the "--uninstall" command, no modify or repair, the size
// in whole KiB. A failure is logged ("uninstall entry: ...").
base::Status registerUninstall(const std::filesystem::path& exe, std::uint64_t size,
                               const wchar_t* key = kUninstallKey);

// The variable that hands the folder to remove to the command below.
inline constexpr const wchar_t* kRemoveFolderVariable = L"VELKOR_REMOVE_FOLDER";

// The command line of `cmd` that waits about two seconds and then removes the folder named by
// kRemoveFolderVariable in its environment. The folder travels in the environment, never in
// the command's text, so that no character of its name (&, %, ^, a quote) can be read as
// part of the command.
std::wstring removeLaterCommand(const std::filesystem::path& cmd);

}  // namespace velkor::windows_desktop
