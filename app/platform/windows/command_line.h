// Building a Windows command line. A program receives one string and splits it itself; the C
// runtime and CommandLineToArgvW split by the same rules, which these functions write for.
// Internal to platform/windows.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velkor::windows_platform {

// `arg` as one argument: unchanged when it holds no space, tab, line end or quote and is not
// empty; else in quotes, each quote preceded by a backslash and the backslashes before a quote
// (or before the closing one) doubled, so that the program reads back exactly `arg`.
std::wstring quoteArgument(std::wstring_view arg);

// The arguments quoted and joined by spaces.
std::wstring commandLine(std::initializer_list<std::wstring_view> args);

}  // namespace velkor::windows_platform
