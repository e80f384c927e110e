// The stand-in's own copy of the token dictionaries of the stanza encoding. It is written down
// apart from the client's, so that a slip in one list shows up as a disagreement between the two
// sides instead of being mirrored by both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::sim::wa {

inline constexpr std::size_t kStanzaSingleTokenCount = 236;  // entry 0 is "" and never a token
inline constexpr std::size_t kStanzaDoubleDictionaries = 4;
inline constexpr std::size_t kStanzaDoubleTokenCount = 256;

// Indexed by token byte (1..235).
extern const std::array<std::string_view, kStanzaSingleTokenCount> kStanzaSingleTokens;
// Indexed by dictionary (first byte - 236), then by the second byte.
extern const std::array<std::array<std::string_view, kStanzaDoubleTokenCount>,
                        kStanzaDoubleDictionaries>
    kStanzaDoubleTokens;

// The single-byte token of `text` (1..235); never found for the empty text.
std::optional<std::uint8_t> stanzaSingleToken(std::string_view text);

struct StanzaDoubleToken {
  std::uint8_t dictionary;  // 0..3
  std::uint8_t index;
};
// The double-byte token of `text`, if it is in one of the four double-byte dictionaries.
std::optional<StanzaDoubleToken> stanzaDoubleToken(std::string_view text);

}  // namespace velkor::sim::wa
