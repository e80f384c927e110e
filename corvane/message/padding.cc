/*
 * Pads a serialised message with a random run of bytes before encryption and strips that run again
 * after decryption. PadPlaintext writes the run's length into every padding byte, so
 * UnpadPlaintext can read it from the last byte alone. The two share no state, and the random
 * source is passed in.
 */
#include "corvane/message/padding.h"

#include <algorithm>

#include <openssl/rand.h>

namespace corvane::message {

const base::Error kErrPlaintextEmpty = base::Error::Sentinel("plaintext is empty");
const base::Error kErrUnexpectedPadding =
    base::Error::Sentinel("plaintext doesn't have expected padding");
const base::Error kErrRandomFailed = base::Error::Sentinel("secure random source failed");

namespace {

constexpr std::uint8_t kLengthMask = 0x0F;
constexpr std::uint8_t kLengthForZero = 15;

}  // namespace

base::Result<std::uint8_t> SecureRandomByte() {
  std::uint8_t b = 0;
  if (RAND_bytes(&b, 1) != 1) return base::Fail(kErrRandomFailed);
  return b;
}

base::Result<base::Bytes> PadPlaintext(std::span<const std::uint8_t> plaintext,
                                       const RandomByteSource& random) {
  auto r = random();
  if (!r) return base::Fail(base::Error::Wrap(r.error(), "failed to pick padding length"));
  std::uint8_t n = *r & kLengthMask;
  // With 0x37 the mask gives 7; with 0xF0 it gives 0 and so 15. Appending nothing would make
  // UnpadPlaintext take the message's own last byte for a length.
  if (n == 0) n = kLengthForZero;
  base::Bytes out;
  out.reserve(plaintext.size() + n);
  out.assign(plaintext.begin(), plaintext.end());
  out.insert(out.end(), static_cast<std::size_t>(n), n);
  return out;
}

base::Result<base::Bytes> UnpadPlaintext(std::span<const std::uint8_t> plaintext) {
  if (plaintext.empty()) return base::Fail(kErrPlaintextEmpty);
  const std::uint8_t n = plaintext.back();
  // Must come before last(n), which is undefined for a span shorter than n.
  if (plaintext.size() < n) return base::Fail(kErrUnexpectedPadding);
  const auto padding = plaintext.last(n);
  if (!std::ranges::all_of(padding, [n](std::uint8_t b) { return b == n; })) {
    return base::Fail(kErrUnexpectedPadding);
  }
  const auto kept = plaintext.first(plaintext.size() - n);
  return base::Bytes(kept.begin(), kept.end());
}

}  // namespace corvane::message
