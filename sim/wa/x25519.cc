/*
 * Keys enter and leave as raw 32-byte values, and the OpenSSL objects built from them live only
 * inside one call, held by owning pointers so that every early return frees them. NewCurveKeyPair
 * draws and clamps a private key, then lets CurveKeyPairFrom derive the public half; X25519 joins
 * one side's private key with the other side's public key into a shared secret. Failures come back
 * as error results, and no state is kept between calls.
 */
#include "sim/wa/x25519.h"

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace velkor::sim::wa {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// `what` only names the key in the error: 31 bytes give "private key of 31 bytes (want 32)".
base::Status checkSize(std::span<const std::uint8_t> key, const char* what) {
  if (key.size() != kCurveKeySize) {
    return base::Failf("x25519: {} key of {} bytes (want {})", what, key.size(), kCurveKeySize);
  }
  return {};
}

}  // namespace

base::Result<CurveKeyPair> CurveKeyPairFrom(std::span<const std::uint8_t> priv) {
  if (auto s = checkSize(priv, "private"); !s) return base::Fail(s.error());
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!key) return base::Failf("x25519: OpenSSL refused the private key");
  CurveKeyPair pair;
  // In and out: the room in the buffer going in, the bytes written coming back, hence the second
  // check on it.
  std::size_t len = pair.pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.pub.data(), &len) != 1 || len != kCurveKeySize) {
    return base::Failf("x25519: cannot derive the public key");
  }
  // Copied from the input, not read back from OpenSSL, so an unclamped key stays exactly as given.
  std::copy(priv.begin(), priv.end(), pair.priv.begin());
  return pair;
}

base::Result<CurveKeyPair> NewCurveKeyPair() {
  CurveKey priv;
  if (RAND_bytes(priv.data(), static_cast<int>(priv.size())) != 1) {
    return base::Failf("x25519: no random bytes for a private key");
  }
  // The key is little-endian, so byte 0 holds the lowest bits and byte 31 the highest: 0xFF in
  // byte 0 becomes 0xF8, and 0x00 in byte 31 becomes 0x40. This must precede the derivation below,
  // which stores the key as it finds it.
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
  auto pair = CurveKeyPairFrom(priv);
  // Wipes this local copy whether or not the derivation succeeded; a returned pair holds its own.
  OPENSSL_cleanse(priv.data(), priv.size());
  return pair;
}

base::Result<CurveKey> X25519(std::span<const std::uint8_t> priv,
                              std::span<const std::uint8_t> pub) {
  if (auto s = checkSize(priv, "private"); !s) return base::Fail(s.error());
  if (auto s = checkSize(pub, "public"); !s) return base::Fail(s.error());
  PkeyPtr ours(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  PkeyPtr theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  if (!ours || !theirs) return base::Failf("x25519: OpenSSL refused a key");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
  CurveKey secret{};
  std::size_t len = secret.size();
  // OpenSSL refuses the derivation itself when the result is all zero.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != kCurveKeySize) {
    // A derivation that failed late may have left secret bytes here, and returning would not clear
    // them.
    OPENSSL_cleanse(secret.data(), secret.size());
    return base::Failf("x25519: no shared secret with this public key");
  }
  return secret;
}

}  // namespace velkor::sim::wa
