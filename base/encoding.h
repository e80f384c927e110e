// The text forms of byte strings: hexadecimal and Base64 (standard with padding, and the
// URL-safe alphabet with or without padding).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"  // Bytes and the views, which every user of the encodings needs too
#include "base/error.h"

namespace base {

std::string hexEncode(std::span<const std::uint8_t> bytes);  // lower case
inline std::string hexEncode(std::string_view s) { return hexEncode(asBytes(s)); }
Result<Bytes> hexDecode(std::string_view hex);  // either case

enum class Base64 { kStd, kStdRaw, kURL, kURLRaw };  // Raw: no padding

std::string base64Encode(std::span<const std::uint8_t> bytes, Base64 form = Base64::kStd);
inline std::string base64Encode(std::string_view s, Base64 form = Base64::kStd) {
  return base64Encode(asBytes(s), form);
}
// Strict: the alphabet of `form`, padding exactly as the form requires, no white space.
Result<Bytes> base64Decode(std::string_view text, Base64 form = Base64::kStd);

}  // namespace base
