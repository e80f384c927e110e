/*
 * Turns decimal and boolean texts into values, or into errors that quote the text as given.
 * ParseUint and ParseInt strip a sign, choose the largest allowed magnitude and leave the digits
 * to parseDigits, which takes the whole text as well for its error messages.
 */
#include "corvane/types/number.h"

#include <limits>

namespace corvane {
namespace {

base::Error syntaxError(std::string_view text) {
  return base::Errorf("parsing \"{}\": invalid syntax", text);
}
base::Error rangeError(std::string_view text) {
  return base::Errorf("parsing \"{}\": value out of range", text);
}

// Digits only, accumulated with overflow detection against `max`.
base::Result<std::uint64_t> parseDigits(std::string_view digits, std::string_view whole,
                                        std::uint64_t max) {
  if (digits.empty()) return base::Fail(syntaxError(whole));
  std::uint64_t value = 0;
  // Remembered rather than returned at once, so a later non-digit still makes the text a syntax
  // error: 999x in 8 bits is invalid, not out of range.
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return base::Fail(syntaxError(whole));
    auto digit = static_cast<std::uint64_t>(c - '0');
    // The test value * 10 + digit > max, rearranged so that the product cannot wrap. With max 255
    // and value 25, digit 5 gives (255 - 5) / 10 = 25 and passes; digit 6 gives 24 and overflows.
    if (value > (max - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) return base::Fail(rangeError(whole));
  return value;
}

}  // namespace

base::Result<std::uint64_t> ParseUint(std::string_view text, int bits) {
  // Shifting a 64-bit value by 64 is undefined, so the full width takes the limit directly.
  std::uint64_t max = bits >= 64 ? std::numeric_limits<std::uint64_t>::max()
                                 : (std::uint64_t{1} << bits) - 1;
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  return parseDigits(digits, text, max);
}

base::Result<std::int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Negative numbers reach one further: 2^63 is allowed with a minus and out of range without.
  auto magnitude = parseDigits(digits, text, negative ? kMax + 1 : kMax);
  if (!magnitude) return base::Fail(magnitude.error());
  if (negative) {
    // -(2^63) has no positive counterpart; negate in unsigned arithmetic.
    return static_cast<std::int64_t>(~*magnitude + 1);
  }
  return static_cast<std::int64_t>(*magnitude);
}

base::Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return base::Fail(syntaxError(text));
}

}  // namespace corvane
