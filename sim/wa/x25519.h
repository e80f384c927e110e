// Curve25519 key pairs and the X25519 function (RFC 7748) over OpenSSL 3, for the stand-in's
// Noise responder and its certificate chain.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace velkor::sim::wa {

inline constexpr std::size_t kCurveKeySize = 32;
using CurveKey = std::array<std::uint8_t, kCurveKeySize>;

// A Curve25519 key pair; lives in memory only.
struct CurveKeyPair {
  CurveKey pub{};
  CurveKey priv{};
};

// A fresh pair from OpenSSL's random source. The private key is stored clamped (low three bits
// and top bit cleared, bit 254 set): X25519 clamps anyway, but the XEdDSA signer takes the key as
// the scalar it is, and only the clamped scalar belongs to the X25519 public key. Fails only when
// the random source or OpenSSL fails.
base::Result<CurveKeyPair> NewCurveKeyPair();

// The pair of `priv`, kept as given (the Noise test vectors give unclamped keys). Fails when
// `priv` is not 32 bytes.
base::Result<CurveKeyPair> CurveKeyPairFrom(std::span<const std::uint8_t> priv);

// X25519(priv, pub). Fails on keys that are not 32 bytes and on an all-zero result, which only a
// low-order public key gives: a peer could use one to force a secret it knows.
base::Result<CurveKey> X25519(std::span<const std::uint8_t> priv,
                              std::span<const std::uint8_t> pub);

}  // namespace velkor::sim::wa
