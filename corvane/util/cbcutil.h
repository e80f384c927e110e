// AES-256-CBC with PKCS#7 padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

namespace corvane::cbcutil {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kBlockSize = 16;  // also the IV size

// The ciphertext is not a whole number of blocks, or the padding is malformed (which is what a
// wrong key or IV usually produces).
extern const base::Error kErrBadCiphertext;  // "invalid AES-CBC ciphertext or padding"

// Pads `plaintext` with PKCS#7 (always at least one byte) and encrypts it. The result has room
// for `spare` more bytes without reallocating (a MAC appended after it, for instance).
base::Result<base::Bytes> Encrypt(std::span<const std::uint8_t> key,
                                  std::span<const std::uint8_t> iv,
                                  std::span<const std::uint8_t> plaintext, std::size_t spare = 0);

// Decrypts and removes the PKCS#7 padding, checking every padding byte.
base::Result<base::Bytes> Decrypt(std::span<const std::uint8_t> key,
                                  std::span<const std::uint8_t> iv,
                                  std::span<const std::uint8_t> ciphertext);

// Decrypt with the cipher looked up once and the context kept, for thousands of short
// ciphertexts in a row (OpenSSL looks the cipher up under a global lock on every fresh
// context). The same results and errors as Decrypt. Not safe for concurrent use.
class Decrypter {
 public:
  Decrypter();
  ~Decrypter();
  Decrypter(const Decrypter&) = delete;
  Decrypter& operator=(const Decrypter&) = delete;

  base::Result<base::Bytes> Decrypt(std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> iv,
                                    std::span<const std::uint8_t> ciphertext);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::cbcutil
