#include "app/platform/windows/wide_text.h"

#include <windows.h>

#include <fmt/format.h>

namespace velkor::windows_platform {

std::wstring toWide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string toUtf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::filesystem::path pathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(toWide(utf8));
}

std::string pathToUtf8(const std::filesystem::path& path) { return toUtf8(path.native()); }

std::wstring envWide(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  // The value can change between the two calls: ask again until it fits.
  while (n > 0) {
    std::wstring value(n, L'\0');
    DWORD got = ::GetEnvironmentVariableW(name, value.data(), n);
    if (got < n) {
      value.resize(got);
      return value;
    }
    n = got;
  }
  return {};
}

std::string errorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer ? buffer : L"", n);
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.'))
    text.pop_back();
  if (text.empty()) return fmt::format("error {}", code);
  return toUtf8(text);
}

}  // namespace velkor::windows_platform
