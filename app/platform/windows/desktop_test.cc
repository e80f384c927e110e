#include "app/platform/windows/desktop.h"

#include <shellapi.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/platform/windows/install_entries.h"

namespace velkor::windows_desktop {
namespace {
namespace fs = std::filesystem;

// How a Windows program reads `line` back.
std::vector<std::wstring> parse(const std::wstring& line) {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &n);
  std::vector<std::wstring> out(argv, argv + n);
  LocalFree(argv);
  return out;
}

TEST(WindowsCommandLine, EveryArgumentReadsBackWhole) {
  struct Case {
    std::wstring arg;
    std::wstring quoted;
  };
  const Case cases[] = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"C:\\Program Files\\x", L"\"C:\\Program Files\\x\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"a\\\"b", L"\"a\\\\\\\"b\""},
      // A trailing backslash would escape the closing quote if it were not doubled.
      {L"C:\\dir with space\\", L"\"C:\\dir with space\\\\\""},
      {L"C:\\no_space\\", L"C:\\no_space\\"},
      {L"tab\there", L"\"tab\there\""},
      {L"C:\\Users\\محمد علي\\AppData", L"\"C:\\Users\\محمد علي\\AppData\""},
      {L"--app=http://127.0.0.1:5000/?t=ab&c", L"--app=http://127.0.0.1:5000/?t=ab&c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoteArgument(c.arg), c.quoted) << narrow(c.arg);
    // The program's path comes first, where the parser reads quotes alone.
    auto back = parse(L"prog.exe " + quoteArgument(c.arg) + L" next");
    ASSERT_EQ(back.size(), 3u) << narrow(c.arg);
    EXPECT_EQ(back[1], c.arg);
    EXPECT_EQ(back[2], L"next");
  }
}

TEST(WindowsText, Utf8RoundTrip) {
  const std::string arabic = "جارٍ فتح البرنامج...";
  EXPECT_EQ(narrow(wide(arabic)), arabic);
  EXPECT_EQ(wide("\xff"), L"\xfffd");
}

// The uninstaller's delayed removal, run for real through cmd on folders whose names mean
// something to cmd. Each folder has a sibling its name starts with: a name that cmd split
// would remove the sibling instead, or as well.
TEST(WindowsUninstall, RemovesExactlyTheNamedFolder) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  const fs::path root = fs::path(tmp) / L"velkor-remove-test";
  std::error_code ec;
  fs::remove_all(root, ec);
  std::vector<std::wstring> names = {
      L"Velkor WhatsApp", L"a & b", L"a & rd a", L"caret ^ (x)", L"bang !x! y", L"برنامج فيلكور",
  };
  // Windows' cmd expands a variable once; wine's expands what the value holds again, so this
  // one is left to the run on Windows.
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (!wine) names.push_back(L"pct %PATH% x");
  const fs::path cmd = systemProgram(L"cmd.exe");
  std::vector<HANDLE> running;
  for (const std::wstring& name : names) {
    const fs::path folder = root / name;
    fs::create_directories(folder / L"inner");
    fs::create_directories(root / name.substr(0, name.find(L' ')));
    std::FILE* f = _wfopen((folder / L"VelkorWhatsApp.exe").c_str(), L"wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    auto p = startProcess(cmd, removeLaterCommand(cmd),
                          {.hidden = true,
                           .environment = {std::wstring(kRemoveFolderVariable) + L"=" +
                                           folder.native()},
                           .directory = root.parent_path()});
    ASSERT_TRUE(p) << p.error().text();
    running.push_back(*p);
  }
  for (HANDLE h : running) {
    EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
    CloseHandle(h);
  }
  for (const std::wstring& name : names) {
    EXPECT_FALSE(fs::exists(root / name)) << narrow(name);
    EXPECT_TRUE(fs::is_directory(root / name.substr(0, name.find(L' ')))) << narrow(name);
  }
  EXPECT_TRUE(fs::is_directory(root));
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace velkor::windows_desktop
