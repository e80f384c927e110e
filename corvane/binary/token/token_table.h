// The lookup from a text to its token, built at compile time from the dictionaries (so a lookup
// waits for no initialisation and the table sits in read-only data). The encoder looks up every
// tag, key and text it writes, most of them misses, so a lookup costs a hash of at most two
// loads and, for a text of up to 16 bytes, a comparison of those same loads.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "corvane/binary/token/token.h"

namespace corvane::token::internal {

class TokenTable {
 public:
  constexpr TokenTable(
      const std::array<std::string_view, kSingleByteTokenCount>& single,
      const std::array<std::array<std::string_view, kDoubleByteTokenCount>,
                       kDoubleByteDictionaryCount>& dbl)
      : single_(&single), double_(&dbl) {
    for (std::size_t i = 1; i < kSingleByteTokenCount; ++i) {
      insert(static_cast<std::uint16_t>(i));
    }
    for (std::size_t d = 0; d < kDoubleByteDictionaryCount; ++d) {
      for (std::size_t i = 0; i < kDoubleByteTokenCount; ++i) {
        insert(static_cast<std::uint16_t>((d + 1) << 8 | i));
      }
    }
  }

  // Size 0 when `text` is no token.
  TokenCode find(std::string_view text) const {
    const std::size_t n = text.size();
    if (n == 0 || n > kMaxLength) return {};
    // Most texts that are no token end here: no token has their length and first character.
    const auto first = static_cast<unsigned char>(text[0]);
    if ((starts_[n][first >> 6] >> (first & 63) & 1) == 0) return {};
    const Words words = wordsOf(text);
    for (std::size_t slot = hash(words, n) & kMask;; slot = (slot + 1) & kMask) {
      const Slot& s = slots_[slot];
      if (s.length == 0) return {};
      if (s.length != n || s.words != words) continue;
      // Up to 16 bytes the two words cover the whole text.
      if (n <= 16 || std::memcmp(textOf(s.code).data(), text.data(), n) == 0) return s.token;
    }
  }

 private:
  // A power of two above one and a half times the number of tokens: probe runs stay short
  // (and most texts that are no token never reach them).
  static constexpr std::size_t kSlots = 2048;
  static constexpr std::size_t kMask = kSlots - 1;
  // The longest token is shorter; the constructor fails to compile should one be longer.
  static constexpr std::size_t kMaxLength = 63;

  struct Words {
    std::uint64_t a = 0, b = 0;
    constexpr bool operator==(const Words&) const = default;
  };

  // A token with its length and words, so that a lookup compares without reading the
  // dictionary. code: 1..235 a single-byte token, (dictionary + 1) << 8 | index a double-byte
  // one. Length 0: an empty slot.
  struct Slot {
    Words words;
    std::uint16_t code = 0;
    std::uint8_t length = 0;
    TokenCode token;
  };

  static constexpr std::uint64_t load(const char* p, std::size_t n) {
    std::uint64_t v = 0;
    if consteval {
      for (std::size_t i = 0; i < n; ++i) {
        v |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
      }
    } else {
      std::memcpy(&v, p, n);  // little-endian order, as above
    }
    return v;
  }

  // The first and last eight bytes (or four, or for under four bytes the first, middle and
  // last), which overlap on short texts.
  static constexpr Words wordsOf(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    if (n >= 8) return {load(p, 8), load(p + n - 8, 8)};
    if (n >= 4) return {load(p, 4), load(p + n - 4, 4)};
    return {std::uint64_t{static_cast<unsigned char>(p[0])} |
                std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
                std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16,
            0};
  }

  // One multiplication for texts under eight bytes (their words fit one), two independent ones
  // above: the hash costs about one multiplication's latency.
  static constexpr std::uint64_t hash(Words w, std::size_t n) {
    std::uint64_t h = ((w.a | w.b << 32) + n) * 0x9E3779B97F4A7C15ull;
    if (n >= 8) h ^= w.b * 0xC2B2AE3D27D4EB4Full;
    return h ^ (h >> 32);
  }

  constexpr std::string_view textOf(std::uint16_t code) const {
    if (code < 256) return (*single_)[code];
    return (*double_)[(code >> 8) - 1][code & 0xFF];
  }

  static constexpr TokenCode codeOf(std::uint16_t code) {
    if (code < 256) return TokenCode{{static_cast<std::uint8_t>(code), 0}, 1};
    return TokenCode{{static_cast<std::uint8_t>(kDictionary0 + (code >> 8) - 1),
                      static_cast<std::uint8_t>(code & 0xFF)},
                     2};
  }

  // The lists hold no text twice (a test keeps it so); were one repeated, its first position
  // would be the one used.
  constexpr void insert(std::uint16_t code) {
    const std::string_view text = textOf(code);
    if (text.empty() || text.size() > kMaxLength) throw "token length out of range";
    const auto first = static_cast<unsigned char>(text[0]);
    starts_[text.size()][first >> 6] |= std::uint64_t{1} << (first & 63);
    const std::uint64_t h = hash(wordsOf(text), text.size());
    for (std::size_t slot = h & kMask;; slot = (slot + 1) & kMask) {
      Slot& s = slots_[slot];
      if (s.length == 0) {
        s = Slot{wordsOf(text), code, static_cast<std::uint8_t>(text.size()), codeOf(code)};
        return;
      }
      if (textOf(s.code) == text) return;
    }
  }

  const std::array<std::string_view, kSingleByteTokenCount>* single_;
  const std::array<std::array<std::string_view, kDoubleByteTokenCount>,
                   kDoubleByteDictionaryCount>* double_;
  std::array<Slot, kSlots> slots_{};
  // Per length, the set of first characters of the tokens of that length.
  std::array<std::array<std::uint64_t, 4>, kMaxLength + 1> starts_{};
};

// Defined beside the dictionaries it is built from.
extern const TokenTable kTokenTable;

}  // namespace corvane::token::internal
