#include "corvane/binary/token/token.h"

#include "corvane/binary/token/token_table.h"

namespace corvane::token {

TokenCode EncodeToken(std::string_view text) { return internal::kTokenTable.find(text); }

std::optional<std::uint8_t> IndexOfSingleToken(std::string_view text) {
  const TokenCode code = EncodeToken(text);
  if (code.size != 1) return std::nullopt;
  return code.bytes[0];
}

std::optional<DoubleByteToken> IndexOfDoubleByteToken(std::string_view text) {
  const TokenCode code = EncodeToken(text);
  if (code.size != 2) return std::nullopt;
  return DoubleByteToken{static_cast<std::uint8_t>(code.bytes[0] - kDictionary0), code.bytes[1]};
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
