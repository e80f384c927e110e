// Curve25519 (XEdDSA-compatible) signatures, as the Signal Protocol makes them: signed with an
// X25519 private key, verified with the X25519 public key. Used for the server certificate
// chain and for signed prekeys. Made by the protocol library through its one process-wide
// context (corvane/signal/library.h).
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "corvane/keys/signature.h"
#include "corvane/util/keys.h"

namespace corvane::xeddsa {

// Signs `message` with `priv` (which must be clamped, as NewKeyPair makes it, for the signature
// to match the pair's public key). Randomised: two calls give different signatures.
base::Result<Signature> Sign(const keys::Key& priv, std::span<const std::uint8_t> message);

// True only for a valid 64-byte signature of `message` by the holder of `pub`'s private key.
// Wrong sizes are simply invalid.
bool Verify(std::span<const std::uint8_t> pub, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature);

}  // namespace corvane::xeddsa
