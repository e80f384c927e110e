// The random padding around a serialised end-to-end message: added before each per-device
// encryption, removed after decryption, so that ciphertext lengths do not give away the exact
// length of short texts.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

namespace corvane::message {

// UnpadPlaintext's errors.
extern const base::Error kErrPlaintextEmpty;     // "plaintext is empty"
extern const base::Error kErrUnexpectedPadding;  // "plaintext doesn't have expected padding"
// SecureRandomByte's error.
extern const base::Error kErrRandomFailed;  // "secure random source failed"

// Yields one random byte, or an error when the source fails.
using RandomByteSource = std::function<base::Result<std::uint8_t>()>;

// One byte from the secure random source (OpenSSL's), or kErrRandomFailed.
base::Result<std::uint8_t> SecureRandomByte();

// Appends n bytes of value n, where n is the low four bits of one byte from `random`, or 15
// when those are 0: between 1 and 15 bytes, 15 twice as likely as any other length. Returns
// the source's error, wrapped, when it fails (nothing must be sent then).
base::Result<base::Bytes> PadPlaintext(std::span<const std::uint8_t> plaintext,
                                       const RandomByteSource& random = SecureRandomByte);

// Removes the padding of a decrypted plaintext of version 2 (version 3 payloads carry none and
// are not passed here). With n the last byte, the last n bytes must all equal n and are
// dropped; a last byte of 0 removes nothing. Fails with kErrPlaintextEmpty for an empty
// plaintext, kErrUnexpectedPadding when the last n bytes are not all n or fewer than n bytes
// are there.
base::Result<base::Bytes> UnpadPlaintext(std::span<const std::uint8_t> plaintext);

}  // namespace corvane::message
