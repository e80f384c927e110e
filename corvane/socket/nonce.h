// The AES-GCM nonces of one Noise key: 8 zero bytes, then a 32-bit big-endian message counter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "corvane/util/gcmutil.h"

namespace corvane::socket {

using Nonce = std::array<std::uint8_t, gcmutil::kNonceSize>;

// Counts the messages of one key. The wire format has room for 2^32 counter values; after the
// last one the counter refuses instead of wrapping, since a repeated nonce under AES-GCM would
// give away the key stream and the authentication key. Not for concurrent use.
class NonceCounter {
 public:
  NonceCounter() = default;
  // Starts at `first` (0 for a fresh key); other values only for tests of the limit.
  explicit NonceCounter(std::uint32_t first) : next_(first) {}

  // The nonce for the next message, advancing the counter; none once every value was used.
  std::optional<Nonce> Next() {
    if (next_ > UINT32_MAX) return std::nullopt;
    const auto n = static_cast<std::uint32_t>(next_++);
    Nonce nonce{};
    nonce[8] = static_cast<std::uint8_t>(n >> 24);
    nonce[9] = static_cast<std::uint8_t>(n >> 16);
    nonce[10] = static_cast<std::uint8_t>(n >> 8);
    nonce[11] = static_cast<std::uint8_t>(n);
    return nonce;
  }

  void Reset() { next_ = 0; }

 private:
  std::uint64_t next_ = 0;
};

}  // namespace corvane::socket
