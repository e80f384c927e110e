// A Noise SymmetricState with SHA-256: the handshake hash h, the chaining key ck and the
// handshake's CipherState. HKDF is Noise's: HMAC-SHA256 keyed with ck over the input key
// material, expanded to two 32-byte outputs. Not for concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "base/encoding.h"
#include "base/error.h"
#include "sim/wa/noise_cipher.h"

namespace velkor::sim::wa {

inline constexpr std::size_t kNoiseHashSize = 32;
using NoiseDigest = std::array<std::uint8_t, kNoiseHashSize>;

class SymmetricState {
 public:
  // InitializeSymmetric: h is `protocolName` padded with zero bytes when it fits in 32 bytes,
  // SHA-256(protocolName) when it is longer; ck = h; no key yet.
  explicit SymmetricState(std::span<const std::uint8_t> protocolName);
  ~SymmetricState();
  SymmetricState(const SymmetricState&) = default;
  SymmetricState& operator=(const SymmetricState&) = default;

  // h = SHA-256(h || data). Should SHA-256 ever fail, the state is broken and every later call
  // that returns an error fails with that one.
  void MixHash(std::span<const std::uint8_t> data);
  // ck, k = HKDF(ck, ikm); the new key starts at nonce 0.
  base::Status MixKey(std::span<const std::uint8_t> ikm);

  // Encrypts with h as associated data (in clear before the first MixKey) and mixes the result
  // into h.
  base::Result<base::Bytes> EncryptAndHash(std::span<const std::uint8_t> plaintext);
  // Decrypts likewise; h changes only when the ciphertext opens (see CipherState for the nonce).
  base::Result<base::Bytes> DecryptAndHash(std::span<const std::uint8_t> ciphertext);

  // The two transport CipherStates, HKDF(ck, empty): first the initiator's sending key, then the
  // responder's. Fails only when OpenSSL does.
  base::Result<std::pair<CipherState, CipherState>> Split() const;

  const NoiseDigest& HandshakeHash() const { return h_; }

 private:
  NoiseDigest h_{};
  NoiseDigest ck_{};
  CipherState cipher_;
  std::optional<base::Error> broken_;
};

}  // namespace velkor::sim::wa
