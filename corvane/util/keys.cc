/*
 * Makes and loads Curve25519 key pairs and computes shared secrets, leaving the curve arithmetic
 * to OpenSSL. Both ways of building a pair go through publicOf, so the public half always follows
 * from the private bytes. Failures come back as results, and smart pointers free the OpenSSL
 * objects on every return path.
 */
#include "corvane/util/keys.h"

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace corvane::keys {

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

base::Result<Key> publicOf(std::span<const std::uint8_t> priv) {
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()),
               EVP_PKEY_free);
  Key pub{};
  // Holds the buffer's capacity going in and the number of bytes written coming out, hence the
  // comparison after the call.
  std::size_t len = pub.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 ||
      len != pub.size()) {
    return base::Failf("failed to derive X25519 public key");
  }
  return pub;
}

}  // namespace

base::Result<KeyPair> NewKeyPair() {
  KeyPair kp;
  if (RAND_priv_bytes(kp.Priv.data(), static_cast<int>(kp.Priv.size())) != 1) {
    return base::Failf("secure random source failed");
  }
  // Clearing the low three bits makes the scalar a multiple of 8, the curve's cofactor: 0xff
  // becomes 0xf8. In the last byte the top bit is cleared and the next one set, so 0x00 becomes
  // 0x40 and 0xff becomes 0x7f.
  kp.Priv[0] &= 248;
  kp.Priv[31] &= 127;
  kp.Priv[31] |= 64;
  auto pub = publicOf(kp.Priv);
  if (!pub) {
    OPENSSL_cleanse(kp.Priv.data(), kp.Priv.size());
    return base::Fail(pub.error());
  }
  kp.Pub = *pub;
  return kp;
}

base::Result<KeyPair> NewKeyPairFromPrivateKey(std::span<const std::uint8_t> priv) {
  if (priv.size() != kKeySize) {
    return base::Failf("invalid Curve25519 private key size {} (expected {})", priv.size(),
                       kKeySize);
  }
  KeyPair kp;
  std::copy(priv.begin(), priv.end(), kp.Priv.begin());
  auto pub = publicOf(kp.Priv);
  if (!pub) return base::Fail(pub.error());
  kp.Pub = *pub;
  return kp;
}

base::Result<Key> X25519(std::span<const std::uint8_t> priv, std::span<const std::uint8_t> pub) {
  if (priv.size() != kKeySize) {
    return base::Failf("invalid Curve25519 private key size {} (expected {})", priv.size(),
                       kKeySize);
  }
  if (pub.size() != kKeySize) {
    return base::Failf("invalid Curve25519 public key size {} (expected {})", pub.size(),
                       kKeySize);
  }
  PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()),
              EVP_PKEY_free);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()),
               EVP_PKEY_free);
  if (!own || !peer) return base::Failf("failed to load X25519 keys");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(own.get(), nullptr), EVP_PKEY_CTX_free);
  Key out{};
  std::size_t len = out.size();
  // The order matters: the context already carries the private key and must be initialised for
  // derivation before a peer key can be attached.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return base::Failf("failed to set up X25519");
  }
  // OpenSSL refuses an all-zero result (low-order peer key) here.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return base::Failf("X25519 produced no shared secret (low-order public key?)");
  }
  return out;
}

}  // namespace corvane::keys
