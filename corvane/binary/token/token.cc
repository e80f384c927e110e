/*
 * Translates between strings and their positions in the token dictionaries. Text to position goes
 * through two hash maps built from the fixed arrays on first use; position to text reads the
 * arrays directly after a range check. The map keys are views into the token data, so nothing is
 * copied.
 */
#include "corvane/binary/token/token.h"

#include <unordered_map>

namespace corvane::token {
namespace {

// Built on first use (thread-safe static initialisation) and never changed afterwards.
const std::unordered_map<std::string_view, std::uint8_t>& singleByteIndex() {
  // The map is allocated once and never freed, so lookups stay valid even while other static
  // objects are being destroyed at exit.
  static const auto* const index = [] {
    auto* map = new std::unordered_map<std::string_view, std::uint8_t>();
    map->reserve(kSingleByteTokenCount);
    // Entry 0 is the empty string. Indexing it would make empty text encode as 0, which is
    // kListEmpty and not a token.
    for (std::size_t i = 1; i < kSingleByteTokenCount; ++i) {
      map->emplace(kSingleByteTokens[i], static_cast<std::uint8_t>(i));
    }
    return map;
  }();
  return *index;
}

const std::unordered_map<std::string_view, DoubleByteToken>& doubleByteIndex() {
  static const auto* const index = [] {
    auto* map = new std::unordered_map<std::string_view, DoubleByteToken>();
    map->reserve(kDoubleByteDictionaryCount * kDoubleByteTokenCount);
    for (std::size_t d = 0; d < kDoubleByteDictionaryCount; ++d) {
      for (std::size_t i = 0; i < kDoubleByteTokenCount; ++i) {
        // emplace keeps an existing entry, so a string listed twice would resolve to its lowest
        // dictionary and position. Both numbers fit a byte: at most 3 and 255.
        map->emplace(kDoubleByteTokens[d][i],
                     DoubleByteToken{static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(i)});
      }
    }
    return map;
  }();
  return *index;
}

}  // namespace

std::optional<std::uint8_t> IndexOfSingleToken(std::string_view text) {
  const auto& index = singleByteIndex();
  if (auto it = index.find(text); it != index.end()) return it->second;
  return std::nullopt;
}

std::optional<DoubleByteToken> IndexOfDoubleByteToken(std::string_view text) {
  const auto& index = doubleByteIndex();
  if (auto it = index.find(text); it != index.end()) return it->second;
  return std::nullopt;
}

base::Result<std::string_view> GetDoubleToken(int dictionary, int index) {
  // Negative values are ruled out before the cast to an unsigned type. Dictionary 3 passes and 4
  // fails.
  if (dictionary < 0 || static_cast<std::size_t>(dictionary) >= kDoubleByteDictionaryCount) {
    return base::Failf("invalid double byte dictionary {}", dictionary);
  }
  const auto& list = kDoubleByteTokens[static_cast<std::size_t>(dictionary)];
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) {
    return base::Failf("index out of double byte token index {} bounds {}", index, list.size());
  }
  return list[static_cast<std::size_t>(index)];
}

}  // namespace corvane::token
