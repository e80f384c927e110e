#include "base/testing/scoped_env.h"

#include <windows.h>

#include <cstdlib>

// Names and values are UTF-8; they go through the wide environment, which the C runtime keeps
// in step with its narrow copy and with the process's own block.
namespace base::testing {
namespace {

std::wstring wide(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void put(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes the variable on Windows; there is no empty variable to keep.
  _wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
}

}  // namespace

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, old] : saved_) put(name, old);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  if (!saved_.contains(name)) {
    const wchar_t* old = _wgetenv(wide(name).c_str());
    saved_[name] = old ? std::optional<std::string>(narrow(old)) : std::nullopt;
  }
  put(name, value);
}

}  // namespace base::testing
