// The key records the Signal binding and the device's stores both speak: the Curve25519 key
// pair and the prekey. They sit below both so that the binding (corvane/signal) needs nothing
// from the stores, while the stores implement the binding's ProtocolStore.
#pragma once

#include <cstdint>
#include <optional>

#include "corvane/keys/signature.h"
#include "corvane/util/keys.h"

namespace corvane {

// A Curve25519 key pair. Only the private half is ever stored; the public half is derived again
// when the pair is read back.
using KeyPair = keys::KeyPair;

// A prekey: a key pair with its identifier. Only the signed prekey carries a signature (made by
// the identity key over the public key with its type byte).
struct PreKey {
  KeyPair Keys;
  std::uint32_t KeyID = 0;
  std::optional<xeddsa::Signature> Signature;
};

}  // namespace corvane
