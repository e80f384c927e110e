#include "app/platform/windows/desktop.h"

#include <algorithm>

#include "app/platform/windows/command_line.h"
#include "app/platform/windows/wide_text.h"

namespace velkor::windows_desktop {
namespace fs = std::filesystem;

std::wstring wide(std::string_view utf8) { return windows_platform::toWide(utf8); }

std::string narrow(std::wstring_view text) { return windows_platform::toUtf8(text); }

std::string pathText(const fs::path& path) { return narrow(path.native()); }

std::wstring env(const wchar_t* name) { return windows_platform::envWide(name); }

bool headless() { return env(L"VELKOR_HEADLESS") == L"1"; }

std::string errorText(DWORD code) { return windows_platform::errorText(code); }

std::wstring quoteArgument(std::wstring_view arg) { return windows_platform::quoteArgument(arg); }

std::wstring commandLine(const std::vector<std::wstring>& args) {
  std::wstring line;
  for (const std::wstring& a : args) {
    if (!line.empty()) line += L' ';
    line += quoteArgument(a);
  }
  return line;
}

namespace {

// This process's environment with `extra` ("NAME=value") put in, as CreateProcessW takes it.
std::wstring environmentBlock(const std::vector<std::wstring>& extra) {
  std::vector<std::wstring> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) vars.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  auto nameOf = [](const std::wstring& v) {
    // A leading '=' belongs to the name (the system's per-drive folders).
    return v.substr(0, v.find(L'=', 1));
  };
  for (const std::wstring& e : extra) {
    std::erase_if(vars, [&](const std::wstring& v) {
      return CompareStringOrdinal(nameOf(v).c_str(), -1, nameOf(e).c_str(), -1, TRUE) ==
             CSTR_EQUAL;
    });
    vars.push_back(e);
  }
  std::wstring out;
  for (const std::wstring& v : vars) {
    out += v;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

}  // namespace

base::Result<HANDLE> startProcess(const fs::path& program, const std::wstring& command,
                                  const StartOptions& options) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (options.hidden) {
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }
  std::wstring line = command;  // CreateProcessW may write into it
  std::wstring block;
  if (!options.environment.empty()) block = environmentBlock(options.environment);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags,
                      block.empty() ? nullptr : block.data(),
                      options.directory.empty() ? nullptr : options.directory.c_str(), &startup,
                      &info)) {
    return base::Failf("{}: {}", pathText(program), errorText(GetLastError()));
  }
  CloseHandle(info.hThread);
  return info.hProcess;
}

base::Result<DWORD> runAndWait(const fs::path& program, const std::wstring& command,
                               const StartOptions& options, DWORD withinMs) {
  auto process = startProcess(program, command, options);
  if (!process) return base::Fail(process.error());
  if (WaitForSingleObject(*process, withinMs) != WAIT_OBJECT_0) {
    TerminateProcess(*process, 1);
    CloseHandle(*process);
    return base::Failf("{} did not end within {} ms", pathText(program), withinMs);
  }
  DWORD code = 0;
  GetExitCodeProcess(*process, &code);
  CloseHandle(*process);
  return code;
}

fs::path systemProgram(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return fs::path(L"C:\\Windows\\System32") / name;
  return fs::path(std::wstring(dir, n)) / name;
}

}  // namespace velkor::windows_desktop
