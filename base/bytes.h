// Byte strings: the one type that holds them, views between bytes and text, copies and joins.
// Protobuf keeps bytes fields in std::string and the crypto code takes spans, so these
// conversions sit on almost every boundary; each has exactly this one definition.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Bytes = std::vector<std::uint8_t>;

// Views: they borrow the storage they look at and are valid only as long as it is.
inline std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Copies that own their bytes.
inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes toBytes(std::span<const std::uint8_t> b) { return Bytes(b.begin(), b.end()); }
inline std::string toText(std::span<const std::uint8_t> b) { return std::string(asText(b)); }

// The parts one after another, in one new buffer.
inline Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::size_t size = 0;
  for (auto p : parts) size += p.size();
  Bytes out;
  out.reserve(size);
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace base
