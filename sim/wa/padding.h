// The padding of end-to-end message plaintexts: 1 to 15 bytes, each holding the count, appended
// to the encoded Message before each encryption (version 2 of the `enc` element) and removed
// after decryption.
#pragma once

#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

namespace velkor::sim::wa {

extern const base::Error kErrPlaintextEmpty;  // "plaintext is empty"
extern const base::Error kErrBadPadding;      // "plaintext doesn't have expected padding"

// `plaintext` with n bytes of value n appended, n from one random byte: its low four bits, 15
// when they are 0 (so 15 is twice as likely as each other count). Aborts when the random source
// fails, as a sender may not go on with predictable padding.
base::Bytes PadMessage(std::span<const std::uint8_t> plaintext);
// The same with a chosen count, 1 to 15 (clamped into that range).
base::Bytes PadMessageWith(std::span<const std::uint8_t> plaintext, int count);

// The plaintext without its padding: the last byte n, and the last n bytes all n. A last byte of
// 0 passes and removes nothing. kErrPlaintextEmpty or kErrBadPadding otherwise.
base::Result<base::Bytes> UnpadMessage(std::span<const std::uint8_t> padded);

}  // namespace velkor::sim::wa
