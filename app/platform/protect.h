// The per-user secret store: bytes protected so that only this user on this machine can get
// them back. The sealed Gemini key in config.json is built on it (app/core/seal.h).
#pragma once

#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

namespace velkor {

// Protects `bytes` for this user. Each call gives a different blob for the same bytes.
base::Result<base::Bytes> protect(std::span<const std::uint8_t> bytes);
// The bytes again. Fails when the blob was not protected by this user here, or was altered.
base::Result<base::Bytes> unprotect(std::span<const std::uint8_t> blob);

}  // namespace velkor
