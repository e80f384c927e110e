// Text and paths at the edge of the Windows interfaces, which speak UTF-16: the program speaks
// UTF-8 everywhere else. A std::filesystem::path is never built from a narrow string here (that
// reads the ANSI code page): always from its UTF-16 form. Internal to platform/windows.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velkor::windows_platform {

// UTF-8 to UTF-16 and back. A byte sequence that is not UTF-8 becomes U+FFFD, never an error:
// these feed names and messages, where a replacement character beats losing the text.
std::wstring toWide(std::string_view utf8);
std::string toUtf8(std::wstring_view wide);

// The path of a UTF-8 name, and a path's name in UTF-8.
std::filesystem::path pathFromUtf8(std::string_view utf8);
std::string pathToUtf8(const std::filesystem::path& path);

// The environment variable as the system holds it (UTF-16); empty when unset.
std::wstring envWide(const wchar_t* name);

// The system's message for an error code (GetLastError's), without the trailing line end; the
// number when the system has no text for it.
std::string errorText(unsigned long code);

}  // namespace velkor::windows_platform
