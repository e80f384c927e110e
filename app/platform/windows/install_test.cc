#include "app/platform/install.h"

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include "app/platform/windows/desktop.h"
#include "app/platform/windows/install_entries.h"

namespace velkor::windows_desktop {
namespace {
namespace fs = std::filesystem;

fs::path tempFolder(const wchar_t* name) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  fs::path dir = fs::path(tmp) / name;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  return dir;
}

TEST(WindowsShortcut, ReadsBackTargetAndFolder) {
  const fs::path dir = tempFolder(L"velkor-shortcut-test");
  const fs::path target = dir / L"برامج Velkor" / L"VelkorWhatsApp.exe";
  fs::create_directories(target.parent_path());
  std::FILE* f = _wfopen(target.c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  const fs::path link = dir / kShortcutName;
  ASSERT_TRUE(writeShortcut(link, target));
  // Written again over itself, as a reinstall does.
  ASSERT_TRUE(writeShortcut(link, target));

  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  IShellLinkW* shell = nullptr;
  ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IShellLinkW, reinterpret_cast<void**>(&shell))));
  IPersistFile* file = nullptr;
  ASSERT_TRUE(SUCCEEDED(shell->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))));
  ASSERT_TRUE(SUCCEEDED(file->Load(link.c_str(), STGM_READ)));
  // The target as the shell resolves it, from the link's item list.
  PIDLIST_ABSOLUTE items = nullptr;
  ASSERT_TRUE(SUCCEEDED(shell->GetIDList(&items)));
  wchar_t path[MAX_PATH] = {};
  ASSERT_TRUE(SHGetPathFromIDListW(items, path));
  CoTaskMemFree(items);
  EXPECT_EQ(fs::path(path), target);
  wchar_t folder[MAX_PATH] = {};
  ASSERT_TRUE(SUCCEEDED(shell->GetWorkingDirectory(folder, MAX_PATH)));
  EXPECT_EQ(fs::path(folder), target.parent_path());
  wchar_t args[MAX_PATH] = {};
  ASSERT_TRUE(SUCCEEDED(shell->GetArguments(args, MAX_PATH)));
  EXPECT_EQ(std::wstring(args), L"") << "the shortcut starts the program without arguments";
  file->Release();
  shell->Release();
  CoUninitialize();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(WindowsShortcut, BothFoldersNamed) {
  auto links = shortcutPaths();
  ASSERT_EQ(links.size(), 2u);
  for (const fs::path& l : links) EXPECT_EQ(l.filename(), fs::path(kShortcutName));
  EXPECT_NE(links[0].parent_path(), links[1].parent_path());
}

std::wstring readString(const wchar_t* key, const wchar_t* name) {
  wchar_t buf[1024] = {};
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS) {
    return L"<missing>";
  }
  return buf;
}

DWORD readNumber(const wchar_t* key, const wchar_t* name) {
  DWORD value = 0xFFFFFFFF;
  DWORD size = sizeof value;
  RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size);
  return value;
}

TEST(WindowsUninstallEntry, ValuesReadBack) {
  constexpr const wchar_t* kKey = L"Software\\VelkorTest\\Uninstall\\VelkorWhatsApp";
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VelkorTest");
  const fs::path exe = L"C:\\Users\\محمد\\AppData\\Local\\Programs\\VelkorWhatsApp\\VelkorWhatsApp.exe";
  ASSERT_TRUE(registerUninstall(exe, 20 * 1024 * 1024 + 1023, kKey));
  struct Text {
    const wchar_t* name;
    std::wstring value;
  };
  const Text texts[] = {
      {L"DisplayName", L"Velkor WhatsApp"},
      {L"DisplayVersion", L"1.2.0"},
      {L"Publisher", L"Velkor"},
      {L"DisplayIcon", exe.native()},
      {L"InstallLocation", exe.parent_path().native()},
      {L"UninstallString", L"\"" + exe.native() + L"\" --uninstall"},
  };
  for (const Text& t : texts) EXPECT_EQ(readString(kKey, t.name), t.value) << narrow(t.name);
  EXPECT_EQ(readNumber(kKey, L"NoModify"), 1u);
  EXPECT_EQ(readNumber(kKey, L"NoRepair"), 1u);
  EXPECT_EQ(readNumber(kKey, L"EstimatedSize"), 20u * 1024) << "whole KiB, rounded down";

  // An update writes the entry again with the new file's size.
  ASSERT_TRUE(registerUninstall(exe, 3000, kKey));
  EXPECT_EQ(readNumber(kKey, L"EstimatedSize"), 2u);
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VelkorTest");
}

TEST(WindowsInstall, InstalledUnderLocalAppData) {
  wchar_t saved[MAX_PATH] = {};
  const DWORD had = GetEnvironmentVariableW(L"LOCALAPPDATA", saved, MAX_PATH);
  SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\Users\\سارة\\AppData\\Local");
  EXPECT_EQ(installedExe(),
            fs::path(L"C:\\Users\\سارة\\AppData\\Local\\Programs\\VelkorWhatsApp\\VelkorWhatsApp.exe"));
  SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
  EXPECT_TRUE(installedExe().empty());
  EXPECT_FALSE(runningInstalled());
  // Nothing to install into: the program runs where it is.
  SetEnvironmentVariableW(L"VELKOR_INSTALL", L"1");
  auto installed = installAndRelaunch();
  SetEnvironmentVariableW(L"VELKOR_INSTALL", nullptr);
  ASSERT_TRUE(installed);
  EXPECT_FALSE(*installed);
  SetEnvironmentVariableW(L"LOCALAPPDATA", had > 0 ? saved : nullptr);
}

}  // namespace
}  // namespace velkor::windows_desktop
