// HKDF with SHA-256 (RFC 5869): extract and expand in one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

namespace corvane::hkdfutil {

// At most 255 * 32 bytes can be derived.
inline constexpr std::size_t kMaxLength = 255 * 32;

// `length` bytes of output keying material from `secret`, `salt` (empty: 32 zero bytes) and
// `info`. Fails when `length` is 0 or above kMaxLength.
base::Result<base::Bytes> SHA256(std::span<const std::uint8_t> secret,
                                 std::span<const std::uint8_t> salt,
                                 std::span<const std::uint8_t> info, std::size_t length);

}  // namespace corvane::hkdfutil
