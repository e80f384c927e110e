/*
 * Seals and opens messages with AES-256-GCM through OpenSSL's EVP interface, with the 16-byte tag
 * stored right after the ciphertext. A Cipher is built once per key by New, which prepares one
 * context for each direction; Seal and Open then load only a fresh nonce into their context. The
 * free functions Encrypt and Decrypt build a Cipher for a single message and pass their arguments
 * on to it.
 */
#include "corvane/util/gcmutil.h"

#include <algorithm>
#include <climits>
#include <utility>

#include <openssl/evp.h>

namespace corvane::gcmutil {

// Open returns this both for input too short to hold a tag and for a tag that does not match, so
// callers can test for one value with base::Is.
const base::Error kErrOpenFailed = base::Error::Sentinel("cipher: message authentication failed");

struct Cipher::Impl {
  // Two contexts so that the key schedule is done once for each direction of use.
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  // EVP_CIPHER_CTX_free accepts null, so New can drop an Impl in which only one context was
  // created.
  ~Impl() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

namespace {

// OpenSSL wants a non-null pointer even for empty input.
const unsigned char* ptr(std::span<const std::uint8_t> s) {
  static const unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : s.data();
}

// EVP takes lengths as int, so a larger size would be changed by the casts in Seal and Open.
bool fitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

Cipher::Cipher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it. A moved-from Cipher holds a null impl_ and must not be used to Seal or Open.
Cipher::Cipher(Cipher&&) noexcept = default;
Cipher& Cipher::operator=(Cipher&&) noexcept = default;
Cipher::~Cipher() = default;

// The key is loaded into both contexts with no nonce yet; each later call supplies its own. On
// failure the unique_ptr frees whatever was created.
base::Result<Cipher> Cipher::New(std::span<const std::uint8_t> key) {
  if (key.size() != kKeySize) {
    return base::Failf("invalid AES-256-GCM key size {} (expected {})", key.size(), kKeySize);
  }
  auto impl = std::make_unique<Impl>();
  impl->enc = EVP_CIPHER_CTX_new();
  impl->dec = EVP_CIPHER_CTX_new();
  if (impl->enc == nullptr || impl->dec == nullptr ||
      EVP_EncryptInit_ex(impl->enc, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(impl->dec, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    return base::Failf("failed to set up AES-256-GCM");
  }
  return Cipher(std::move(impl));
}

// Although const, this changes the shared encryption context, so simultaneous Seal calls on one
// Cipher need a lock around them. The caller must also never repeat a nonce under the same key,
// because GCM loses its protection then.
base::Result<base::Bytes> Cipher::Seal(std::span<const std::uint8_t> nonce,
                                       std::span<const std::uint8_t> plaintext,
                                       std::span<const std::uint8_t> additionalData) const {
  if (nonce.size() != kNonceSize) {
    return base::Failf("invalid AES-GCM nonce size {} (expected {})", nonce.size(), kNonceSize);
  }
  if (!fitsInt(plaintext.size()) || !fitsInt(additionalData.size())) {
    return base::Failf("AES-GCM input too large");
  }
  EVP_CIPHER_CTX* ctx = impl_->enc;
  // GCM does not pad, so 20 bytes of plaintext give 36 bytes: 20 of ciphertext and 16 of tag.
  base::Bytes out(plaintext.size() + kTagSize);
  int len = 0;
  // Null cipher and key arguments keep what New set up and replace only the nonce. The order is
  // fixed: additional data first, passed with a null output, then the plaintext, then final, and
  // only after that can the tag be read.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!additionalData.empty() &&
       EVP_EncryptUpdate(ctx, nullptr, &len, additionalData.data(),
                         static_cast<int>(additionalData.size())) != 1) ||
      EVP_EncryptUpdate(ctx, out.data(), &len, ptr(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + plaintext.size()) != 1) {
    return base::Failf("AES-GCM encryption failed");
  }
  return out;
}

// Uses the decryption context, so it does not disturb Seal, but two Open calls on one Cipher share
// that context and must not overlap.
base::Result<base::Bytes> Cipher::Open(std::span<const std::uint8_t> nonce,
                                       std::span<const std::uint8_t> ciphertext,
                                       std::span<const std::uint8_t> additionalData) const {
  if (nonce.size() != kNonceSize) {
    return base::Failf("invalid AES-GCM nonce size {} (expected {})", nonce.size(), kNonceSize);
  }
  if (ciphertext.size() < kTagSize) return base::Fail(kErrOpenFailed);
  if (!fitsInt(ciphertext.size()) || !fitsInt(additionalData.size())) {
    return base::Failf("AES-GCM input too large");
  }
  // The input length was checked to be at least kTagSize above; otherwise this unsigned
  // subtraction would wrap. A 16-byte input is a bare tag with an empty body.
  const std::size_t bodySize = ciphertext.size() - kTagSize;
  EVP_CIPHER_CTX* ctx = impl_->dec;
  base::Bytes out(bodySize);
  // EVP wants a writable tag buffer.
  unsigned char tag[kTagSize];
  std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(bodySize), ciphertext.end(), tag);
  int len = 0;
  // The expected tag has to be set before final, which does the comparison. A failure in this
  // group is a plain error, not kErrOpenFailed, because no tag has been judged yet.
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!additionalData.empty() &&
       EVP_DecryptUpdate(ctx, nullptr, &len, additionalData.data(),
                         static_cast<int>(additionalData.size())) != 1) ||
      EVP_DecryptUpdate(ctx, out.data(), &len, ptr(ciphertext), static_cast<int>(bodySize)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1) {
    return base::Failf("AES-GCM decryption failed");
  }
  // The plaintext is already in `out` at this point but not yet authenticated. It must not leave
  // the function unless this call succeeds.
  if (EVP_DecryptFinal_ex(ctx, out.data() + len, &len) != 1) {
    return base::Fail(kErrOpenFailed);
  }
  return out;
}

// Each call repeats the key setup for both directions. For many messages under one key, keeping a
// Cipher avoids that work.
base::Result<base::Bytes> Encrypt(std::span<const std::uint8_t> key,
                                  std::span<const std::uint8_t> nonce,
                                  std::span<const std::uint8_t> plaintext,
                                  std::span<const std::uint8_t> additionalData) {
  auto cipher = Cipher::New(key);
  if (!cipher) return base::Fail(cipher.error());
  return cipher->Seal(nonce, plaintext, additionalData);
}

base::Result<base::Bytes> Decrypt(std::span<const std::uint8_t> key,
                                  std::span<const std::uint8_t> nonce,
                                  std::span<const std::uint8_t> ciphertext,
                                  std::span<const std::uint8_t> additionalData) {
  auto cipher = Cipher::New(key);
  if (!cipher) return base::Fail(cipher.error());
  return cipher->Open(nonce, ciphertext, additionalData);
}

}  // namespace corvane::gcmutil
