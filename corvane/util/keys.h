// Curve25519 key pairs and X25519 key agreement.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace corvane::keys {

inline constexpr std::size_t kKeySize = 32;
using Key = std::array<std::uint8_t, kKeySize>;

// A Curve25519 key pair. Only the private key is ever stored; the public key is derived again
// when the pair is read back (NewKeyPairFromPrivateKey).
struct KeyPair {
  Key Pub{};
  Key Priv{};
};

// A fresh key pair: 32 bytes from the operating system's secure random source, clamped for
// Curve25519 (first byte & 248, last byte & 127 | 64). Fails only when the random source does.
base::Result<KeyPair> NewKeyPair();

// The key pair of an existing private key. The private key is kept as given (not clamped); the
// public key is X25519(private, base point), which clamps internally. Fails when `priv` is not
// 32 bytes.
base::Result<KeyPair> NewKeyPairFromPrivateKey(std::span<const std::uint8_t> priv);

// X25519(priv, pub) (RFC 7748). Fails on wrong sizes and when the result is all zero, which
// happens only for a low-order public key that a peer could use to force a known secret.
base::Result<Key> X25519(std::span<const std::uint8_t> priv, std::span<const std::uint8_t> pub);

}  // namespace corvane::keys
