#include "corvane/util/keys.h"

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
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

using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Looking X25519 up by name takes OpenSSL longer than loading a key; the lookup is made once and
// every key is loaded through a copy of this context, which carries what it found.
PkeyCtxPtr loaderContext() {
  static EVP_PKEY_CTX* const loader = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);
  PkeyCtxPtr ctx(loader != nullptr ? EVP_PKEY_CTX_dup(loader) : nullptr, EVP_PKEY_CTX_free);
  if (ctx && EVP_PKEY_fromdata_init(ctx.get()) != 1) ctx.reset();
  return ctx;
}

PkeyPtr load(int selection, OSSL_PARAM* params) {
  PkeyCtxPtr ctx = loaderContext();
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params) != 1) {
    return PkeyPtr(nullptr, EVP_PKEY_free);
  }
  return PkeyPtr(pkey, EVP_PKEY_free);
}

// The private key for one agreement. A private key loaded on its own has its public half
// derived at once, a scalar multiplication as costly as the agreement itself that the agreement
// never reads; loading it with a stand-in public half (the base point) leaves one
// multiplication per agreement. The resulting key is good for deriving only.
PkeyPtr agreementKey(std::span<const std::uint8_t> priv) {
  static constexpr std::uint8_t kBasePoint[kKeySize] = {9};
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY,
                                        const_cast<std::uint8_t*>(priv.data()), priv.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(kBasePoint), kKeySize),
      OSSL_PARAM_construct_end()};
  return load(EVP_PKEY_KEYPAIR, params);
}

PkeyPtr peerKey(std::span<const std::uint8_t> pub) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(pub.data()), pub.size()),
      OSSL_PARAM_construct_end()};
  return load(EVP_PKEY_PUBLIC_KEY, params);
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
  PkeyPtr own = agreementKey(priv);
  PkeyPtr peer = peerKey(pub);
  if (!own || !peer) return base::Failf("failed to load X25519 keys");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr), EVP_PKEY_CTX_free);
  Key out{};
  std::size_t len = out.size();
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
