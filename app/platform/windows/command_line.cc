#include "app/platform/windows/command_line.h"

namespace velkor::windows_platform {

std::wstring quoteArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
    return std::wstring(arg);
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there each stands for half of a pair.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring commandLine(std::initializer_list<std::wstring_view> args) {
  std::wstring out;
  for (std::wstring_view arg : args) {
    if (!out.empty()) out += L' ';
    out += quoteArgument(arg);
  }
  return out;
}

}  // namespace velkor::windows_platform
