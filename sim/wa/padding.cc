/*
 * Adds and strips message padding whose every byte holds the padding length, so the last byte
 * alone tells UnpadMessage how much to remove. PadMessage picks a random length and leaves the
 * appending to PadMessageWith.
 */
#include "sim/wa/padding.h"

#include <algorithm>
#include <cstdlib>

#include <openssl/rand.h>

namespace velkor::sim::wa {

const base::Error kErrPlaintextEmpty = base::Error::Sentinel("plaintext is empty");
const base::Error kErrBadPadding =
    base::Error::Sentinel("plaintext doesn't have expected padding");

namespace {
constexpr int kMaxPadding = 15;
}  // namespace

base::Bytes PadMessageWith(std::span<const std::uint8_t> plaintext, int count) {
  count = std::clamp(count, 1, kMaxPadding);
  base::Bytes out(plaintext.begin(), plaintext.end());
  out.insert(out.end(), static_cast<std::size_t>(count), static_cast<std::uint8_t>(count));
  return out;
}

base::Bytes PadMessage(std::span<const std::uint8_t> plaintext) {
  std::uint8_t r = 0;
  if (RAND_bytes(&r, 1) != 1) std::abort();
  // For example, 0x2A gives 10, while 0x30 gives 0 and so becomes 15.
  int n = r & 0x0F;
  if (n == 0) n = kMaxPadding;
  return PadMessageWith(plaintext, n);
}

base::Result<base::Bytes> UnpadMessage(std::span<const std::uint8_t> padded) {
  if (padded.empty()) return base::Fail(kErrPlaintextEmpty);
  const std::size_t n = padded.back();
  // The size test comes first to keep the range inside the buffer: a last byte of 9 in a 3-byte
  // input fails here. Bytes 68 69 02 02 yield 68 69.
  if (n > padded.size() ||
      !std::all_of(padded.end() - static_cast<std::ptrdiff_t>(n), padded.end(),
                   [&](std::uint8_t b) { return b == n; })) {
    return base::Fail(kErrBadPadding);
  }
  return base::Bytes(padded.begin(), padded.end() - static_cast<std::ptrdiff_t>(n));
}

}  // namespace velkor::sim::wa
