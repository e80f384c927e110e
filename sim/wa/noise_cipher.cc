/*
 * Encrypts and decrypts messages with AES-256-GCM, using a message counter as the nonce. Without a
 * key, both directions return their input unchanged and leave the counter alone. With one, each
 * success moves the counter on by one and a failure leaves it, so both ends must handle the same
 * messages in the same order.
 */
#include "sim/wa/noise_cipher.h"

#include <limits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace velkor::sim::wa {

const base::Error kErrNoiseAuthFailed =
    base::Error::Sentinel("noise: message authentication failed");
const base::Error kErrNoiseNonceExhausted = base::Error::Sentinel("noise: nonce exhausted");

namespace {

constexpr std::size_t kGcmNonceSize = 12;
// The counter stops at this value and never wraps to 0, which would repeat nonces under the same
// key.
constexpr std::uint64_t kReservedNonce = std::numeric_limits<std::uint64_t>::max();

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Four zero bytes, then the counter in big-endian order: n = 258 (0x0102) gives ten zero bytes
// followed by 1 and 2.
std::array<std::uint8_t, kGcmNonceSize> gcmNonce(std::uint64_t n) {
  std::array<std::uint8_t, kGcmNonceSize> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return nonce;
}

// EVP wants int lengths; frames stay below 2^24 bytes and handshake fields are smaller still.
bool fitsInt(std::size_t n) {
  return n <= static_cast<std::size_t>(std::numeric_limits<int>::max());
}

}  // namespace

CipherState::~CipherState() {
  // OPENSSL_cleanse is not optimized away, as a plain memset before destruction could be.
  if (key_) OPENSSL_cleanse(key_->data(), key_->size());
}

base::Result<base::Bytes> CipherState::EncryptWithAd(std::span<const std::uint8_t> ad,
                                                     std::span<const std::uint8_t> plaintext) {
  if (!key_) return base::Bytes(plaintext.begin(), plaintext.end());
  if (n_ == kReservedNonce) return base::Fail(kErrNoiseNonceExhausted);
  if (!fitsInt(ad.size()) || !fitsInt(plaintext.size())) {
    return base::Failf("noise: message too large");
  }
  const auto nonce = gcmNonce(n_);
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  // The ciphertext is as long as the plaintext, and the tag follows it.
  base::Bytes out(plaintext.size() + kCipherTagSize);
  int len = 0;
  // GCM produces no bytes at the end; `out` always has room for the tag, so its pointers are
  // never null.
  bool ok = ctx && EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key_->data(), nonce.data(),
                                       nullptr) == 1;
  if (ok && !ad.empty()) {
    // A null output pointer tells EVP that these bytes are only authenticated, not encrypted.
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  }
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                           static_cast<int>(plaintext.size())) == 1;
  }
  // The tag can be read only after the final call has completed it.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kCipherTagSize),
                           out.data() + plaintext.size()) == 1;
  if (!ok) return base::Failf("noise: AES-GCM encryption failed");
  // Encrypting a second message under the same nonce would break GCM, so the counter moves before
  // the result is handed out.
  ++n_;
  return out;
}

base::Result<base::Bytes> CipherState::DecryptWithAd(std::span<const std::uint8_t> ad,
                                                     std::span<const std::uint8_t> ciphertext) {
  if (!key_) return base::Bytes(ciphertext.begin(), ciphertext.end());
  if (n_ == kReservedNonce) return base::Fail(kErrNoiseNonceExhausted);
  // Input of exactly the tag's size is valid and decrypts to an empty message.
  if (ciphertext.size() < kCipherTagSize) return base::Fail(kErrNoiseAuthFailed);
  if (!fitsInt(ad.size()) || !fitsInt(ciphertext.size())) {
    return base::Failf("noise: message too large");
  }
  const auto nonce = gcmNonce(n_);
  const std::size_t bodySize = ciphertext.size() - kCipherTagSize;
  // OpenSSL takes the expected tag through a non-const pointer (it only reads it), and writes
  // nothing at the end: the scratch byte keeps that pointer valid for an empty body.
  std::array<std::uint8_t, kCipherTagSize> tag;
  std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(bodySize), ciphertext.end(),
            tag.begin());
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  base::Bytes out(bodySize);
  std::uint8_t scratch[kCipherTagSize];
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key_->data(), nonce.data(),
                                       nullptr) == 1;
  if (ok && !ad.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  }
  if (ok && bodySize > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(),
                           static_cast<int>(bodySize)) == 1;
  }
  // The expected tag must be set before the final call, which does the comparison.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kCipherTagSize),
                                 tag.data()) == 1;
  if (!ok) return base::Failf("noise: AES-GCM decryption failed");
  if (EVP_DecryptFinal_ex(ctx.get(), scratch, &len) != 1) {
    // The update above has already written plaintext that failed authentication, so it is wiped
    // before the buffer is released.
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail(kErrNoiseAuthFailed);
  }
  // Reached only after the tag matched, so a forged message does not use up the nonce of the
  // genuine one.
  ++n_;
  return out;
}

}  // namespace velkor::sim::wa
