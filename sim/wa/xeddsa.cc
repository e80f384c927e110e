#include "sim/wa/xeddsa.h"

#include <algorithm>
#include <memory>

#include <curve.h>
#include <signal_protocol.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace velkor::sim::wa {

namespace {

// The library draws the signature's random bytes through its crypto provider, whose HMAC-SHA256
// entries it requires as well; they are OpenSSL's, like everything else here.
int randomBytes(std::uint8_t* data, std::size_t len, void*) {
  return RAND_bytes(data, static_cast<int>(len)) == 1 ? 0 : SG_ERR_UNKNOWN;
}

int hmacInit(void** ctx, const std::uint8_t* key, std::size_t keyLen, void*) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* c = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  EVP_MAC_free(mac);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (c == nullptr || EVP_MAC_init(c, key, keyLen, params) != 1) {
    EVP_MAC_CTX_free(c);
    return SG_ERR_UNKNOWN;
  }
  *ctx = c;
  return 0;
}

int hmacUpdate(void* ctx, const std::uint8_t* data, std::size_t len, void*) {
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx), data, len) == 1 ? 0 : SG_ERR_UNKNOWN;
}

int hmacFinal(void* ctx, signal_buffer** output, void*) {
  std::uint8_t out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx), out, &len, sizeof out) != 1) {
    return SG_ERR_UNKNOWN;
  }
  *output = signal_buffer_create(out, len);
  return *output != nullptr ? 0 : SG_ERR_NOMEM;
}

void hmacCleanup(void* ctx, void*) { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx)); }

struct ContextFree {
  void operator()(signal_context* c) const { signal_context_destroy(c); }
};
struct KeyUnref {
  void operator()(ec_private_key* k) const { SIGNAL_UNREF(k); }
};
struct BufferFree {
  void operator()(signal_buffer* b) const { signal_buffer_free(b); }
};

struct PublicKeyUnref {
  void operator()(ec_public_key* k) const { SIGNAL_UNREF(k); }
};

// The Curve25519 key type marker in front of a serialised public key.
constexpr std::uint8_t kDjbKeyType = 0x05;

base::Result<std::unique_ptr<signal_context, ContextFree>> newContext() {
  signal_context* rawContext = nullptr;
  if (signal_context_create(&rawContext, nullptr) != 0) {
    return base::Failf("xeddsa: no signal context");
  }
  std::unique_ptr<signal_context, ContextFree> context(rawContext);
  signal_crypto_provider provider{};
  provider.random_func = randomBytes;
  provider.hmac_sha256_init_func = hmacInit;
  provider.hmac_sha256_update_func = hmacUpdate;
  provider.hmac_sha256_final_func = hmacFinal;
  provider.hmac_sha256_cleanup_func = hmacCleanup;
  if (signal_context_set_crypto_provider(context.get(), &provider) != 0) {
    return base::Failf("xeddsa: the library refused the crypto provider");
  }
  return context;
}

}  // namespace

base::Result<XEdDSASignature> SignXEdDSA(const CurveKey& priv,
                                         std::span<const std::uint8_t> message) {
  auto context = newContext();
  if (!context) return base::Fail(context.error());
  ec_private_key* rawKey = nullptr;
  if (curve_decode_private_point(&rawKey, priv.data(), priv.size(), context->get()) != 0) {
    return base::Failf("xeddsa: the library refused the private key");
  }
  std::unique_ptr<ec_private_key, KeyUnref> key(rawKey);
  signal_buffer* rawSignature = nullptr;
  const int rc = curve_calculate_signature(context->get(), &rawSignature, key.get(), message.data(),
                                           message.size());
  std::unique_ptr<signal_buffer, BufferFree> signature(rawSignature);
  if (rc != 0 || !signature || signal_buffer_len(signature.get()) != kXEdDSASignatureSize) {
    return base::Failf("xeddsa: signing failed ({})", rc);
  }
  XEdDSASignature out;
  std::copy_n(signal_buffer_data(signature.get()), out.size(), out.begin());
  return out;
}

bool VerifyXEdDSA(std::span<const std::uint8_t> pub, std::span<const std::uint8_t> message,
                  std::span<const std::uint8_t> signature) {
  if (pub.size() != kCurveKeySize || signature.size() != kXEdDSASignatureSize) return false;
  auto context = newContext();
  if (!context) return false;
  std::uint8_t serialised[kCurveKeySize + 1];
  serialised[0] = kDjbKeyType;
  std::copy(pub.begin(), pub.end(), serialised + 1);
  ec_public_key* rawKey = nullptr;
  if (curve_decode_point(&rawKey, serialised, sizeof serialised, context->get()) != 0) {
    return false;
  }
  std::unique_ptr<ec_public_key, PublicKeyUnref> key(rawKey);
  // 1: valid; 0 or a negative error code: not.
  return curve_verify_signature(key.get(), message.data(), message.size(), signature.data(),
                                signature.size()) == 1;
}

}  // namespace velkor::sim::wa
