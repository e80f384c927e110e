/*
 * Keeps the running hash and chaining key of a handshake and derives its cipher keys from them.
 * MixHash folds data into the hash, MixKey replaces the chaining key and the cipher, and the
 * encrypt and decrypt calls bind each message to the hash so far before adding its ciphertext.
 * Both peers must therefore make matching calls in the same order. A hashing failure is remembered
 * in broken_, because MixHash itself returns nothing.
 */
#include "sim/wa/noise_symmetric.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace velkor::sim::wa {

namespace {

// Hashes a followed by b as one message without joining them in a buffer; b may be empty.
base::Result<NoiseDigest> sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  NoiseDigest out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
                  EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out.data(), nullptr) == 1;
  // Reached on success and failure alike; freeing a null context is allowed.
  EVP_MD_CTX_free(ctx);
  if (!ok) return base::Failf("noise: SHA-256 failed");
  return out;
}

base::Result<NoiseDigest> hmac(std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> data) {
  NoiseDigest out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
           out.data(), &len) == nullptr ||
      len != out.size()) {
    return base::Failf("noise: HMAC-SHA256 failed");
  }
  return out;
}

// HKDF(ck, ikm) with two outputs: temp = HMAC(ck, ikm), out1 = HMAC(temp, 0x01),
// out2 = HMAC(temp, out1 || 0x02).
base::Result<std::pair<NoiseDigest, NoiseDigest>> hkdf2(const NoiseDigest& ck,
                                                        std::span<const std::uint8_t> ikm) {
  auto temp = hmac(ck, ikm);
  if (!temp) return base::Fail(temp.error());
  const std::uint8_t one = 0x01;
  auto first = hmac(*temp, std::span(&one, 1));
  if (!first) {
    OPENSSL_cleanse(temp->data(), temp->size());
    return base::Fail(first.error());
  }
  // 33 bytes: the 32 of the first output, then the counter byte 0x02.
  std::array<std::uint8_t, kNoiseHashSize + 1> input{};
  std::copy(first->begin(), first->end(), input.begin());
  input.back() = 0x02;
  auto second = hmac(*temp, input);
  OPENSSL_cleanse(temp->data(), temp->size());
  OPENSSL_cleanse(input.data(), input.size());
  if (!second) {
    OPENSSL_cleanse(first->data(), first->size());
    return base::Fail(second.error());
  }
  return std::pair(*first, *second);
}

void cleanse(std::pair<NoiseDigest, NoiseDigest>& keys) {
  OPENSSL_cleanse(keys.first.data(), keys.first.size());
  OPENSSL_cleanse(keys.second.data(), keys.second.size());
}

}  // namespace

SymmetricState::SymmetricState(std::span<const std::uint8_t> protocolName) {
  // The 28 characters of "Noise_XX_25519_AESGCM_SHA256" fit, leaving four zero bytes at the end of
  // h_.
  if (protocolName.size() <= h_.size()) {
    std::copy(protocolName.begin(), protocolName.end(), h_.begin());
  } else if (auto digest = sha256(protocolName, {})) {
    h_ = *digest;
  } else {
    broken_ = digest.error();
  }
  ck_ = h_;
}

SymmetricState::~SymmetricState() { OPENSSL_cleanse(ck_.data(), ck_.size()); }

void SymmetricState::MixHash(std::span<const std::uint8_t> data) {
  auto digest = sha256(h_, data);
  if (digest) {
    // On failure h_ keeps its old value, and only the first error is stored, so later calls report
    // the original cause.
    h_ = *digest;
  } else if (!broken_) {
    broken_ = digest.error();
  }
}

base::Status SymmetricState::MixKey(std::span<const std::uint8_t> ikm) {
  if (broken_) return base::Fail(*broken_);
  auto keys = hkdf2(ck_, ikm);
  if (!keys) return base::Fail(keys.error());
  // Replaced only once both outputs exist, so a failed derivation leaves the old chaining key and
  // cipher in place.
  ck_ = keys->first;
  cipher_ = CipherState(keys->second);
  cleanse(*keys);
  return {};
}

base::Result<base::Bytes> SymmetricState::EncryptAndHash(std::span<const std::uint8_t> plaintext) {
  if (broken_) return base::Fail(*broken_);
  // h_ must still be the hash from before this message, as the peer opens it with that value;
  // mixing comes after.
  auto ciphertext = cipher_.EncryptWithAd(h_, plaintext);
  if (ciphertext) MixHash(*ciphertext);
  return ciphertext;
}

base::Result<base::Bytes> SymmetricState::DecryptAndHash(std::span<const std::uint8_t> ciphertext) {
  if (broken_) return base::Fail(*broken_);
  auto plaintext = cipher_.DecryptWithAd(h_, ciphertext);
  // The ciphertext is mixed in, not the plaintext, so that both sides hash the same bytes.
  if (plaintext) MixHash(ciphertext);
  return plaintext;
}

base::Result<std::pair<CipherState, CipherState>> SymmetricState::Split() const {
  if (broken_) return base::Fail(*broken_);
  // ck_ is only read, so calling this again gives the same two keys, with counters back at 0.
  auto keys = hkdf2(ck_, {});
  if (!keys) return base::Fail(keys.error());
  std::pair<CipherState, CipherState> out(CipherState(keys->first), CipherState(keys->second));
  cleanse(*keys);
  return out;
}

}  // namespace velkor::sim::wa
