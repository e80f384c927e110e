#include "corvane/signal/crypto_provider.h"

#include <memory>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace corvane::signal {

namespace {

int randomFunc(uint8_t* data, size_t len, void*) {
  return RAND_bytes(data, static_cast<int>(len)) == 1 ? 0 : SG_ERR_UNKNOWN;
}

EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

int hmacInit(void** hmacContext, const uint8_t* key, size_t keyLen, void*) {
  EVP_MAC* mac = hmacAlgorithm();
  if (mac == nullptr) return SG_ERR_UNKNOWN;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) return SG_ERR_NOMEM;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // HMAC pads its key with zeros to the block size, so an empty key equals one zero byte; the
  // library derives sender keys with an empty salt, which some OpenSSL versions refuse as a key.
  static const uint8_t kZero = 0;
  if (keyLen == 0) {
    key = &kZero;
    keyLen = 1;
  }
  if (EVP_MAC_init(ctx, key, keyLen, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return SG_ERR_UNKNOWN;
  }
  *hmacContext = ctx;
  return 0;
}

int hmacUpdate(void* hmacContext, const uint8_t* data, size_t len, void*) {
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(hmacContext), data, len) == 1 ? 0
                                                                                 : SG_ERR_UNKNOWN;
}

int hmacFinal(void* hmacContext, signal_buffer** output, void*) {
  uint8_t out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(hmacContext), out, &len, sizeof out) != 1) {
    return SG_ERR_UNKNOWN;
  }
  *output = signal_buffer_create(out, len);
  return *output ? 0 : SG_ERR_NOMEM;
}

void hmacCleanup(void* hmacContext, void*) {
  EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(hmacContext));
}

int sha512Init(void** digestContext, void*) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return SG_ERR_NOMEM;
  if (EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return SG_ERR_UNKNOWN;
  }
  *digestContext = ctx;
  return 0;
}

int sha512Update(void* digestContext, const uint8_t* data, size_t len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(digestContext), data, len) == 1
             ? 0
             : SG_ERR_UNKNOWN;
}

int sha512Final(void* digestContext, signal_buffer** output, void*) {
  auto* ctx = static_cast<EVP_MD_CTX*>(digestContext);
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx, out, &len) != 1) return SG_ERR_UNKNOWN;
  // The library reuses the context for the next digest.
  if (EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) return SG_ERR_UNKNOWN;
  *output = signal_buffer_create(out, len);
  return *output ? 0 : SG_ERR_NOMEM;
}

void sha512Cleanup(void* digestContext, void*) {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(digestContext));
}

const EVP_CIPHER* aesCipher(int cipher, size_t keyLen) {
  if (cipher == SG_CIPHER_AES_CBC_PKCS5) {
    switch (keyLen) {
      case 16: return EVP_aes_128_cbc();
      case 24: return EVP_aes_192_cbc();
      case 32: return EVP_aes_256_cbc();
    }
  } else if (cipher == SG_CIPHER_AES_CTR_NOPADDING) {
    switch (keyLen) {
      case 16: return EVP_aes_128_ctr();
      case 24: return EVP_aes_192_ctr();
      case 32: return EVP_aes_256_ctr();
    }
  }
  return nullptr;
}

int aesRun(bool encrypt, signal_buffer** output, int cipher, const uint8_t* key, size_t keyLen,
           const uint8_t* iv, size_t ivLen, const uint8_t* in, size_t inLen) {
  const EVP_CIPHER* algo = aesCipher(cipher, keyLen);
  if (algo == nullptr || ivLen != 16) return SG_ERR_INVAL;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), algo, nullptr, key, iv, encrypt ? 1 : 0) != 1) {
    return SG_ERR_UNKNOWN;
  }
  std::vector<uint8_t> out(inLen + EVP_MAX_BLOCK_LENGTH);
  int len = 0;
  int finalLen = 0;
  static const uint8_t kEmpty = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &len, inLen ? in : &kEmpty,
                       static_cast<int>(inLen)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + len, &finalLen) != 1) {
    return SG_ERR_UNKNOWN;
  }
  *output = signal_buffer_create(out.data(), static_cast<size_t>(len + finalLen));
  return *output ? 0 : SG_ERR_NOMEM;
}

int encryptFunc(signal_buffer** output, int cipher, const uint8_t* key, size_t keyLen,
                const uint8_t* iv, size_t ivLen, const uint8_t* in, size_t inLen, void*) {
  return aesRun(true, output, cipher, key, keyLen, iv, ivLen, in, inLen);
}

int decryptFunc(signal_buffer** output, int cipher, const uint8_t* key, size_t keyLen,
                const uint8_t* iv, size_t ivLen, const uint8_t* in, size_t inLen, void*) {
  return aesRun(false, output, cipher, key, keyLen, iv, ivLen, in, inLen);
}

}  // namespace

signal_crypto_provider OpenSSLCryptoProvider() {
  signal_crypto_provider provider{};
  provider.random_func = randomFunc;
  provider.hmac_sha256_init_func = hmacInit;
  provider.hmac_sha256_update_func = hmacUpdate;
  provider.hmac_sha256_final_func = hmacFinal;
  provider.hmac_sha256_cleanup_func = hmacCleanup;
  provider.sha512_digest_init_func = sha512Init;
  provider.sha512_digest_update_func = sha512Update;
  provider.sha512_digest_final_func = sha512Final;
  provider.sha512_digest_cleanup_func = sha512Cleanup;
  provider.encrypt_func = encryptFunc;
  provider.decrypt_func = decryptFunc;
  return provider;
}

}  // namespace corvane::signal
