// XEdDSA signatures with a Curve25519 private key (the Signal Protocol's curve signatures), made
// by libsignal-protocol-c. The stand-in signs its certificate chain and the account identities
// with them, and checks the signed prekeys its clients upload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "sim/wa/x25519.h"

namespace velkor::sim::wa {

inline constexpr std::size_t kXEdDSASignatureSize = 64;
using XEdDSASignature = std::array<std::uint8_t, kXEdDSASignatureSize>;

// Signs `message` with `priv`, which must be clamped (as NewCurveKeyPair makes it) for the
// signature to verify under the pair's public key. Randomised: two calls give different
// signatures. Fails only when the library or the random source does.
base::Result<XEdDSASignature> SignXEdDSA(const CurveKey& priv,
                                         std::span<const std::uint8_t> message);

// True when `signature` is a valid XEdDSA signature of `message` under the X25519 public key
// `pub`. Keys and signatures of the wrong length are simply not valid.
bool VerifyXEdDSA(std::span<const std::uint8_t> pub, std::span<const std::uint8_t> message,
                  std::span<const std::uint8_t> signature);

}  // namespace velkor::sim::wa
