// SHA-256 and HMAC-SHA-256 over OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/encoding.h"

namespace corvane::hashutil {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the concatenation of `parts` (so callers need not join buffers first).
Digest SHA256(std::initializer_list<std::span<const std::uint8_t>> parts);

// HMAC-SHA-256 of `data` under `key` (any length; long keys are hashed as RFC 2104 says).
Digest HMACSHA256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

}  // namespace corvane::hashutil
