// Text helpers shared by the assistant, the campaigns and the page: white space as the
// assistant understands it, and the short hashes that identify texts and replies in state.json.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace velkor {

// Text without Unicode white space at either end (what "trimmed" means throughout the assistant).
std::string_view trimSpace(std::string_view text);
// Text with every run of Unicode white space (line breaks included) replaced by one blank and
// none at either end.
std::string collapseSpace(std::string_view text);

// SHA-256 of the parts joined by single NUL bytes; the first 16 bytes in lower-case hex.
std::string hashOf(std::span<const std::string_view> parts);
std::string hashOf(std::initializer_list<std::string_view> parts);
// hashOf of the text without white space at either end.
std::string textHash(std::string_view text);

}  // namespace velkor
