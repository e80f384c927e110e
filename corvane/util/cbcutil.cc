#include "corvane/util/cbcutil.h"

#include <climits>
#include <memory>

#include <openssl/evp.h>

namespace corvane::cbcutil {

// Callers test for this value with base::Is. Wrong key or IV sizes, oversized input and other EVP
// failures give different errors.
const base::Error kErrBadCiphertext = base::Error::Sentinel("invalid AES-CBC ciphertext or padding");

namespace {

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// EVP receives the key and IV as bare pointers without lengths, so a short buffer would be read
// past its end if it got through here.
base::Status checkSizes(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) {
  if (key.size() != kKeySize) {
    return base::Failf("invalid AES-256-CBC key size {} (expected {})", key.size(), kKeySize);
  }
  if (iv.size() != kBlockSize) {
    return base::Failf("invalid AES-CBC IV size {} (expected {})", iv.size(), kBlockSize);
  }
  return {};
}

// An empty span may have a null data pointer. The static byte supplies a valid address, and with
// length 0 it is not read.
const unsigned char* ptr(std::span<const std::uint8_t> s) {
  static const unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : s.data();
}

}  // namespace

base::Result<base::Bytes> Encrypt(std::span<const std::uint8_t> key,
                                  std::span<const std::uint8_t> iv,
                                  std::span<const std::uint8_t> plaintext, std::size_t spare) {
  if (auto ok = checkSizes(key, iv); !ok) return base::Fail(ok.error());
  // EVP counts in int. Keeping one block in reserve means the padded length still fits.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kBlockSize) {
    return base::Failf("AES-CBC input too large");
  }
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  base::Bytes out;
  // Reserving before the resize puts the padding and the spare bytes in one allocation; the final
  // shrink keeps that capacity.
  out.reserve(plaintext.size() + kBlockSize + spare);
  out.resize(plaintext.size() + kBlockSize);
  int len = 0, tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, ptr(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
    return base::Failf("AES-CBC encryption failed");
  }
  // For 5 bytes of input, update writes 0 and final 16; for 16 bytes, each writes 16, because a
  // full block of padding is added.
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

struct Decrypter::State {
  EVP_CIPHER* cipher = nullptr;
  EVP_CIPHER_CTX* ctx = nullptr;
};

Decrypter::Decrypter() : state_(std::make_unique<State>()) {
  state_->cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  state_->ctx = EVP_CIPHER_CTX_new();
}

Decrypter::~Decrypter() {
  EVP_CIPHER_CTX_free(state_->ctx);
  EVP_CIPHER_free(state_->cipher);
}

base::Result<base::Bytes> Decrypter::Decrypt(std::span<const std::uint8_t> key,
                                             std::span<const std::uint8_t> iv,
                                             std::span<const std::uint8_t> ciphertext) {
  if (auto ok = checkSizes(key, iv); !ok) return base::Fail(ok.error());
  if (ciphertext.empty() || ciphertext.size() % kBlockSize != 0) {
    return base::Fail(kErrBadCiphertext);
  }
  if (ciphertext.size() > static_cast<std::size_t>(INT_MAX) - kBlockSize) {
    return base::Failf("AES-CBC input too large");
  }
  base::Bytes out(ciphertext.size() + kBlockSize);
  int len = 0, tail = 0;
  if (!state_->cipher || !state_->ctx ||
      EVP_DecryptInit_ex(state_->ctx, state_->cipher, nullptr, key.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(state_->ctx, out.data(), &len, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) != 1) {
    return base::Failf("AES-CBC decryption failed");
  }
  // EVP checks that every padding byte equals the padding length (1..16).
  if (EVP_DecryptFinal_ex(state_->ctx, out.data() + len, &tail) != 1) {
    return base::Fail(kErrBadCiphertext);
  }
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

base::Result<base::Bytes> Decrypt(std::span<const std::uint8_t> key,
                                  std::span<const std::uint8_t> iv,
                                  std::span<const std::uint8_t> ciphertext) {
  return Decrypter().Decrypt(key, iv, ciphertext);
}

}  // namespace corvane::cbcutil
