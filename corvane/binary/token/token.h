// Token dictionaries of the binary stanza encoding. Frequent strings travel as one byte (an index
// into the single-byte dictionary) or two bytes (236 + dictionary number, then an index into one
// of the four double-byte dictionaries). Both peers hold identical lists, so the lists are fixed
// data and their order is part of the wire format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace corvane::token {

inline constexpr std::size_t kSingleByteTokenCount = 236;  // index 0 is "" and never a token
inline constexpr std::size_t kDoubleByteDictionaryCount = 4;
inline constexpr std::size_t kDoubleByteTokenCount = 256;

extern const std::array<std::string_view, kSingleByteTokenCount> kSingleByteTokens;
extern const std::array<std::array<std::string_view, kDoubleByteTokenCount>,
                        kDoubleByteDictionaryCount>
    kDoubleByteTokens;

// First bytes of an encoded value that are not single-byte tokens.
inline constexpr std::uint8_t kListEmpty = 0;
inline constexpr std::uint8_t kDictionary0 = 236;  // 236..239: double-byte token, dictionary 0..3
inline constexpr std::uint8_t kDictionary3 = 239;
inline constexpr std::uint8_t kInteropJID = 245;
inline constexpr std::uint8_t kFBJID = 246;  // Messenger address
inline constexpr std::uint8_t kADJID = 247;  // device address
inline constexpr std::uint8_t kList8 = 248;
inline constexpr std::uint8_t kList16 = 249;
inline constexpr std::uint8_t kJIDPair = 250;
inline constexpr std::uint8_t kHex8 = 251;
inline constexpr std::uint8_t kBinary8 = 252;
inline constexpr std::uint8_t kBinary20 = 253;
inline constexpr std::uint8_t kBinary32 = 254;
inline constexpr std::uint8_t kNibble8 = 255;

// How `text` travels as a token: one byte (its single-byte index) or two (236 + dictionary
// number, then its index). The single-byte form is the one used for a text in both.
struct TokenCode {
  std::uint8_t bytes[2] = {0, 0};
  std::uint8_t size = 0;  // 1 or 2; 0: not a token
};

// The token encoding of `text`; size 0 when it is no token (the empty text never is).
TokenCode EncodeToken(std::string_view text);

// The index (1..235) of `text` in the single-byte dictionary. The empty text is never found.
std::optional<std::uint8_t> IndexOfSingleToken(std::string_view text);

struct DoubleByteToken {
  std::uint8_t dictionary;  // 0..3
  std::uint8_t index;       // 0..255
};

// The dictionary and position of `text` among the double-byte dictionaries.
std::optional<DoubleByteToken> IndexOfDoubleByteToken(std::string_view text);

// The string at `index` of double-byte dictionary `dictionary`. The view refers to static data.
// Fails with "index out of double byte token index %d bounds %d" when `index` lies beyond the
// list, and with an "invalid double byte dictionary" error for a dictionary number above 3.
base::Result<std::string_view> GetDoubleToken(int dictionary, int index);

}  // namespace corvane::token
