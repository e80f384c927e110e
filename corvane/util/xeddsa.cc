#include "corvane/util/xeddsa.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <openssl/rand.h>

#include <signal/curve.h>
#include <signal/signal_protocol.h>

namespace corvane::xeddsa {

namespace {

// The Signal library encodes Curve25519 public keys with this type byte in front.
constexpr std::uint8_t kDjbType = 0x05;

int randomBytes(uint8_t* data, size_t len, void* /*user_data*/) {
  return RAND_bytes(data, static_cast<int>(len)) == 1 ? 0 : SG_ERR_UNKNOWN;
}

// The library insists on a complete provider; signing and verifying use only the random source
// (the signature code carries its own SHA-512), so the rest refuse.
int noHmacInit(void**, const uint8_t*, size_t, void*) { return SG_ERR_UNKNOWN; }
int noHmacUpdate(void*, const uint8_t*, size_t, void*) { return SG_ERR_UNKNOWN; }
int noHmacFinal(void*, signal_buffer**, void*) { return SG_ERR_UNKNOWN; }
void noCleanup(void*, void*) {}
int noDigestInit(void**, void*) { return SG_ERR_UNKNOWN; }
int noCipher(signal_buffer**, int, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*,
             size_t, void*) {
  return SG_ERR_UNKNOWN;
}

// The library reaches its random source through a context; signing needs nothing else from it.
// Created once and never destroyed (it is shared by every caller for the life of the process).
signal_context* signingContext() {
  static signal_context* ctx = [] {
    signal_context* c = nullptr;
    if (signal_context_create(&c, nullptr) != 0) return static_cast<signal_context*>(nullptr);
    signal_crypto_provider provider{};
    provider.random_func = randomBytes;
    provider.hmac_sha256_init_func = noHmacInit;
    provider.hmac_sha256_update_func = noHmacUpdate;
    provider.hmac_sha256_final_func = noHmacFinal;
    provider.hmac_sha256_cleanup_func = noCleanup;
    provider.sha512_digest_init_func = noDigestInit;
    provider.sha512_digest_update_func = noHmacUpdate;
    provider.sha512_digest_final_func = noHmacFinal;
    provider.sha512_digest_cleanup_func = noCleanup;
    provider.encrypt_func = noCipher;
    provider.decrypt_func = noCipher;
    if (signal_context_set_crypto_provider(c, &provider) != 0) {
      signal_context_destroy(c);
      return static_cast<signal_context*>(nullptr);
    }
    return c;
  }();
  return ctx;
}

struct Unref {
  void operator()(void* p) const {
    if (p) signal_type_unref(static_cast<signal_type_base*>(p));
  }
};

}  // namespace

base::Result<Signature> Sign(const keys::Key& priv, std::span<const std::uint8_t> message) {
  signal_context* ctx = signingContext();
  if (ctx == nullptr) return base::Failf("failed to set up the signature library");
  ec_private_key* rawKey = nullptr;
  if (curve_decode_private_point(&rawKey, priv.data(), priv.size(), ctx) != 0) {
    return base::Failf("failed to load signing key");
  }
  std::unique_ptr<ec_private_key, Unref> key(rawKey);
  signal_buffer* sig = nullptr;
  static const std::uint8_t kEmpty = 0;
  int rc = curve_calculate_signature(ctx, &sig, key.get(), message.empty() ? &kEmpty : message.data(),
                                     message.size());
  if (rc != 0 || sig == nullptr || signal_buffer_len(sig) != kSignatureSize) {
    if (sig) signal_buffer_free(sig);
    return base::Failf("failed to sign message");
  }
  Signature out{};
  std::memcpy(out.data(), signal_buffer_data(sig), kSignatureSize);
  signal_buffer_free(sig);
  return out;
}

bool Verify(std::span<const std::uint8_t> pub, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
  if (pub.size() != keys::kKeySize || signature.size() != kSignatureSize) return false;
  std::uint8_t encoded[1 + keys::kKeySize];
  encoded[0] = kDjbType;
  std::copy(pub.begin(), pub.end(), encoded + 1);
  ec_public_key* rawKey = nullptr;
  if (curve_decode_point(&rawKey, encoded, sizeof encoded, nullptr) != 0) return false;
  std::unique_ptr<ec_public_key, Unref> key(rawKey);
  static const std::uint8_t kEmpty = 0;
  return curve_verify_signature(key.get(), message.empty() ? &kEmpty : message.data(),
                                message.size(), signature.data(), signature.size()) == 1;
}

}  // namespace corvane::xeddsa
