/*
 * Fills libsignal's table of crypto callbacks with OpenSSL calls and turns OpenSSL's "1 is
 * success" into the library's "0 is success, negative is failure". HMAC and SHA-512 run as init,
 * update, final and cleanup on a heap context that init hands to the library through `ctx` and
 * cleanup frees. AES works in one call, with both directions sharing `aes`. Results go out as new
 * signal_buffer objects that the library then owns.
 */
#include "sim/wa/signal_crypto.h"

#include <memory>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace velkor::sim::wa {

namespace {

int randomBytes(std::uint8_t* data, std::size_t len, void*) {
  return RAND_bytes(data, static_cast<int>(len)) == 1 ? 0 : SG_ERR_UNKNOWN;
}

int hmacInit(void** ctx, const std::uint8_t* key, std::size_t keyLen, void*) {
  // The context takes its own reference to the fetched algorithm, so `mac` can be released
  // straight away, before the context is used. Both free calls accept null, which covers a failed
  // fetch.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* c = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  EVP_MAC_free(mac);
  // A writable array because the parameter constructor takes a non-const pointer; the size 0 makes
  // OpenSSL measure the string itself. It has to live until EVP_MAC_init has read it.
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
  // Sized for the largest digest OpenSSL has; HMAC-SHA256 fills 32 bytes and `len` carries that to
  // the copy.
  std::uint8_t out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx), out, &len, sizeof out) != 1) {
    return SG_ERR_UNKNOWN;
  }
  *output = signal_buffer_create(out, len);
  return *output != nullptr ? 0 : SG_ERR_NOMEM;
}

void hmacCleanup(void* ctx, void*) { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx)); }

int sha512Init(void** ctx, void*) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (c == nullptr || EVP_DigestInit_ex(c, EVP_sha512(), nullptr) != 1) {
    EVP_MD_CTX_free(c);
    return SG_ERR_UNKNOWN;
  }
  *ctx = c;
  return 0;
}

int sha512Update(void* ctx, const std::uint8_t* data, std::size_t len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), data, len) == 1 ? 0 : SG_ERR_UNKNOWN;
}

// The library calls final once per message and may reuse the context for the next one.
int sha512Final(void* ctx, signal_buffer** output, void*) {
  auto* c = static_cast<EVP_MD_CTX*>(ctx);
  std::uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // Finishing a digest leaves the context unusable for more data, so it is started again at once.
  // The hash is already in `out` and the restart does not touch it.
  if (EVP_DigestFinal_ex(c, out, &len) != 1 || EVP_DigestInit_ex(c, EVP_sha512(), nullptr) != 1) {
    return SG_ERR_UNKNOWN;
  }
  *output = signal_buffer_create(out, len);
  return *output != nullptr ? 0 : SG_ERR_NOMEM;
}

void sha512Cleanup(void* ctx, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

// The key length picks the AES variant: 16, 24 or 32 bytes give AES-128, 192 or 256. Another
// length or mode gives null, which `aes` reports as SG_ERR_INVAL.
const EVP_CIPHER* aesCipher(int cipher, std::size_t keyLen) {
  const bool cbc = cipher == SG_CIPHER_AES_CBC_PKCS5;
  if (!cbc && cipher != SG_CIPHER_AES_CTR_NOPADDING) return nullptr;
  switch (keyLen) {
    case 16: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ctr();
    case 24: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ctr();
    case 32: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ctr();
    default: return nullptr;
  }
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

int aes(bool encrypt, signal_buffer** output, int cipher, const std::uint8_t* key,
        std::size_t keyLen, const std::uint8_t* iv, std::size_t ivLen, const std::uint8_t* in,
        std::size_t inLen) {
  const EVP_CIPHER* evp = aesCipher(cipher, keyLen);
  // Both modes take an IV of one AES block, 16 bytes. OpenSSL is given no IV length and would read
  // 16 bytes regardless, so a shorter one must be stopped here.
  if (evp == nullptr || ivLen != 16) return SG_ERR_INVAL;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), evp, nullptr, key, iv, encrypt ? 1 : 0) != 1) {
    return SG_ERR_UNKNOWN;
  }
  // Padding can add up to a block. Encrypting 20 bytes in CBC writes 16 in the update and 16 in
  // the final step, 32 in all, within the 52 reserved. In CTR the final step adds nothing.
  std::vector<std::uint8_t> out(inLen + EVP_MAX_BLOCK_LENGTH);
  int len = 0, tail = 0;
  // A decryption whose padding is wrong fails in the final step.
  if (EVP_CipherUpdate(ctx.get(), out.data(), &len, in, static_cast<int>(inLen)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
    return SG_ERR_UNKNOWN;
  }
  *output = signal_buffer_create(out.data(), static_cast<std::size_t>(len + tail));
  return *output != nullptr ? 0 : SG_ERR_NOMEM;
}

int encryptFunc(signal_buffer** output, int cipher, const std::uint8_t* key, std::size_t keyLen,
                const std::uint8_t* iv, std::size_t ivLen, const std::uint8_t* plaintext,
                std::size_t plaintextLen, void*) {
  return aes(true, output, cipher, key, keyLen, iv, ivLen, plaintext, plaintextLen);
}

int decryptFunc(signal_buffer** output, int cipher, const std::uint8_t* key, std::size_t keyLen,
                const std::uint8_t* iv, std::size_t ivLen, const std::uint8_t* ciphertext,
                std::size_t ciphertextLen, void*) {
  return aes(false, output, cipher, key, keyLen, iv, ivLen, ciphertext, ciphertextLen);
}

}  // namespace

signal_crypto_provider OpenSSLCryptoProvider() {
  // Zeroed first, so user_data is null; the callbacks ignore that argument and keep their state in
  // `ctx` alone.
  signal_crypto_provider p{};
  p.random_func = randomBytes;
  p.hmac_sha256_init_func = hmacInit;
  p.hmac_sha256_update_func = hmacUpdate;
  p.hmac_sha256_final_func = hmacFinal;
  p.hmac_sha256_cleanup_func = hmacCleanup;
  p.sha512_digest_init_func = sha512Init;
  p.sha512_digest_update_func = sha512Update;
  p.sha512_digest_final_func = sha512Final;
  p.sha512_digest_cleanup_func = sha512Cleanup;
  p.encrypt_func = encryptFunc;
  p.decrypt_func = decryptFunc;
  return p;
}

}  // namespace velkor::sim::wa
