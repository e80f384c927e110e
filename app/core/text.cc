#include "app/core/text.h"

#include <cstdint>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/encoding.h"

namespace velkor {
namespace {

// Decodes the UTF-8 character at the front of `s` if it is white space (Unicode White_Space,
// as Go's unicode.IsSpace), returning its length in bytes, else 0.
std::size_t spaceLength(std::string_view s) {
  if (s.empty()) return 0;
  // Plain char may be signed; without the cast, bytes such as 0xC2 could compare as negative
  // numbers.
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085 U+00A0
  if (c == 0xE1 && s.size() >= 3 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && s.size() >= 3) {
    std::uint8_t c1 = b(1), c2 = b(2);
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    if (c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The same for the character that ends `s`.
std::size_t spaceLengthAtEnd(std::string_view s) {
  // The match must fill the whole suffix: for " a" the two-byte suffix starts with a space of
  // length 1, so nothing is trimmed.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (spaceLength(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (std::size_t n = spaceLength(text)) text.remove_prefix(n);
  while (std::size_t n = spaceLengthAtEnd(text)) text.remove_suffix(n);
  return text;
}

std::string collapseSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingBlank = false;
  while (!text.empty()) {
    if (std::size_t n = spaceLength(text)) {
      // The blank is written only when more text follows, so "  a \n b " gives "a b".
      pendingBlank = !out.empty();
      text.remove_prefix(n);
      continue;
    }
    if (pendingBlank) out += ' ';
    pendingBlank = false;
    out += text.front();
    text.remove_prefix(1);
  }
  return out;
}

std::string hashOf(std::span<const std::string_view> parts) {
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator keeps {"ab", "c"} and {"a", "bc"} from hashing alike.
    if (i > 0) EVP_DigestUpdate(sha, "\0", 1);
    EVP_DigestUpdate(sha, parts[i].data(), parts[i].size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  EVP_DigestFinal_ex(sha, digest, nullptr);
  EVP_MD_CTX_free(sha);
  return base::hexEncode(std::span<const std::uint8_t>(digest, 16));
}

std::string hashOf(std::initializer_list<std::string_view> parts) {
  return hashOf(std::span<const std::string_view>(parts.begin(), parts.size()));
}

std::string textHash(std::string_view text) { return hashOf({trimSpace(text)}); }

PluralCategory arabicPluralCategory(long long n) {
  if (n < 0) n = -n;
  if (n == 0) return PluralCategory::kZero;
  if (n == 1) return PluralCategory::kOne;
  if (n == 2) return PluralCategory::kTwo;
  long long tail = n % 100;
  if (tail >= 3 && tail <= 10) return PluralCategory::kFew;
  if (tail >= 11) return PluralCategory::kMany;
  return PluralCategory::kOther;
}

std::string counted(long long n, const CountedNoun& noun) {
  std::string_view form;
  switch (arabicPluralCategory(n)) {
    case PluralCategory::kZero: form = noun.zero; break;
    case PluralCategory::kOne: form = noun.one; break;
    case PluralCategory::kTwo: form = noun.two; break;
    case PluralCategory::kFew: form = noun.few; break;
    case PluralCategory::kMany: form = noun.many; break;
    case PluralCategory::kOther: form = noun.other; break;
  }
  return fmt::format(fmt::runtime(form), n);
}

}  // namespace velkor
