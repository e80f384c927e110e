// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

namespace corvane::gcmutil {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// Opening failed: wrong key, nonce or associated data, or the ciphertext was altered.
extern const base::Error kErrOpenFailed;  // "cipher: message authentication failed"

// One AES-256-GCM key, scheduled once and used for many messages. Not safe for concurrent use:
// callers serialise Seal/Open on one Cipher (the Noise layer holds a lock or a single task).
class Cipher {
 public:
  // Fails when `key` is not 32 bytes.
  static base::Result<Cipher> New(std::span<const std::uint8_t> key);

  Cipher(Cipher&&) noexcept;
  Cipher& operator=(Cipher&&) noexcept;
  ~Cipher();

  // ciphertext || tag. Fails only on a nonce of the wrong size or a library failure.
  base::Result<base::Bytes> Seal(std::span<const std::uint8_t> nonce,
                                 std::span<const std::uint8_t> plaintext,
                                 std::span<const std::uint8_t> additionalData) const;
  // The plaintext, or kErrOpenFailed when the tag does not match (or the input is shorter than
  // a tag).
  base::Result<base::Bytes> Open(std::span<const std::uint8_t> nonce,
                                 std::span<const std::uint8_t> ciphertext,
                                 std::span<const std::uint8_t> additionalData) const;

 private:
  struct Impl;
  explicit Cipher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One-shot forms for callers that use a key once.
base::Result<base::Bytes> Encrypt(std::span<const std::uint8_t> key,
                                  std::span<const std::uint8_t> nonce,
                                  std::span<const std::uint8_t> plaintext,
                                  std::span<const std::uint8_t> additionalData);
base::Result<base::Bytes> Decrypt(std::span<const std::uint8_t> key,
                                  std::span<const std::uint8_t> nonce,
                                  std::span<const std::uint8_t> ciphertext,
                                  std::span<const std::uint8_t> additionalData);

}  // namespace corvane::gcmutil
