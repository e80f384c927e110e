// XEdDSA signatures with a Curve25519 private key (the Signal Protocol's curve signatures), made
// by libsignal-protocol-c. The stand-in signs its certificate chain with them; the client checks
// them against the X25519 public keys.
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

}  // namespace velkor::sim::wa
