// What the message boxes, the loading screen, the installer and the window share on Windows:
// text at the edge of the system's UTF-16 interfaces, command lines, starting programs and the
// program's icon. Internal to platform/windows.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velkor::windows_desktop {

// UTF-8 to UTF-16 and back; bytes that are not UTF-8 become U+FFFD (wide_text.h's, under the
// names this part of the layer uses).
std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view text);

// A path's UTF-8 name. A path is never made from a narrow string here: that reads the ANSI code
// page, and an Arabic user name would not survive it.
std::string pathText(const std::filesystem::path& path);

// The environment variable as the system holds it; empty when unset.
std::wstring env(const wchar_t* name);

// VELKOR_HEADLESS=1: no window, no loading screen, no message box.
bool headless();

// The system's text for an error code, without its line end.
std::string errorText(DWORD code);

// One argument as the command-line parsers of Windows programs (CommandLineToArgvW and the C
// runtime's) read it back whole (command_line.h's quoteArgument).
std::wstring quoteArgument(std::wstring_view arg);

// The arguments joined into one command line, the program's own path first.
std::wstring commandLine(const std::vector<std::wstring>& args);

struct StartOptions {
  bool hidden = false;  // no window for a console program
  // Variables added to this process's environment for the child, "NAME=value" each.
  std::vector<std::wstring> environment;
  // The child's working folder; this process's when empty.
  std::filesystem::path directory;
};

// Starts `program` with the whole `command` line (which names the program again as its first
// argument) and returns its process handle, which the caller closes.
base::Result<HANDLE> startProcess(const std::filesystem::path& program,
                                  const std::wstring& command, const StartOptions& options = {});

// Starts `program` and waits for it to end, at most `within` (then it is ended and the wait
// fails); its exit code.
base::Result<DWORD> runAndWait(const std::filesystem::path& program, const std::wstring& command,
                               const StartOptions& options, DWORD withinMs);

// The system folder's program of that name (cmd.exe, taskkill.exe, rundll32.exe).
std::filesystem::path systemProgram(const wchar_t* name);

// The program's icon at `size` pixels square, made from its embedded rendering; null when it
// cannot be made. The caller destroys it.
HICON appIcon(int size);

}  // namespace velkor::windows_desktop
