// A Noise CipherState for the AESGCM cipher functions: a 32-byte key k and a 64-bit message
// counter n. Each message is AES-256-GCM with a 96-bit nonce of 32 zero bits followed by n
// big-endian, the associated data given by the caller, and the 16-byte tag after the
// ciphertext. Serves the handshake (with the handshake hash as associated data) and, after the
// split, each direction of the transport (with none). Not for concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

namespace velkor::sim::wa {

inline constexpr std::size_t kCipherKeySize = 32;
inline constexpr std::size_t kCipherTagSize = 16;
using CipherKey = std::array<std::uint8_t, kCipherKeySize>;

// A ciphertext that does not open under the key, counter and associated data.
extern const base::Error kErrNoiseAuthFailed;  // "noise: message authentication failed"
// The counter reached 2^64 - 1, which Noise reserves: the key may not be used any more.
extern const base::Error kErrNoiseNonceExhausted;  // "noise: nonce exhausted"

class CipherState {
 public:
  // No key yet: the first handshake message travels in clear, so both calls return their input.
  CipherState() = default;
  explicit CipherState(const CipherKey& key) : key_(key) {}
  ~CipherState();
  CipherState(const CipherState&) = default;
  CipherState& operator=(const CipherState&) = default;

  bool HasKey() const { return key_.has_value(); }
  // Moves the counter, e.g. to test the end of its range.
  void SetNonce(std::uint64_t n) { n_ = n; }
  std::uint64_t Nonce() const { return n_; }

  // Seals `plaintext` with nonce n and advances n. Fails with kErrNoiseNonceExhausted when n is
  // the reserved value, sealing nothing.
  base::Result<base::Bytes> EncryptWithAd(std::span<const std::uint8_t> ad,
                                          std::span<const std::uint8_t> plaintext);
  // Opens `ciphertext` (tag included) with nonce n. On success n advances; on kErrNoiseAuthFailed
  // (also for input shorter than a tag) it stays, so one forged message does not shift the
  // counter out of step with the peer's.
  base::Result<base::Bytes> DecryptWithAd(std::span<const std::uint8_t> ad,
                                          std::span<const std::uint8_t> ciphertext);

 private:
  std::optional<CipherKey> key_;
  std::uint64_t n_ = 0;
};

}  // namespace velkor::sim::wa
