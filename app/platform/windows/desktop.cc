#include "app/platform/windows/desktop.h"

#include <algorithm>


namespace velkor::windows_desktop {
namespace fs = std::filesystem;

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                    nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string pathText(const fs::path& path) { return narrow(path.native()); }

std::wstring env(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(got < n ? got : 0);
  return value;
}

bool headless() { return env(L"VELKOR_HEADLESS") == L"1"; }

std::string errorText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  if (message.empty()) return "error " + std::to_string(code);
  return narrow(message);
}

std::wstring quoteArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
    return std::wstring(arg);
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each one is doubled and the
    // quote itself escaped.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  // The closing quote follows: the backslashes before it are doubled.
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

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
