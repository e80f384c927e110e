// The Linux stand-in for the system's data protection: AES-256-GCM under a 32-byte key file that
// only this user can read, kept outside the data folder (sealKeyPath). Internal to
// platform/linux, and to its tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

namespace velkor::linux_platform {

// Encrypts under the key in `keyFile` (created on first use, readable by this user only).
// Output: 12-byte nonce, ciphertext, 16-byte tag.
base::Result<base::Bytes> protectWith(const std::filesystem::path& keyFile,
                                      std::span<const std::uint8_t> bytes);
// Never creates the key file: without it, or with another key, nothing opens.
base::Result<base::Bytes> unprotectWith(const std::filesystem::path& keyFile,
                                        std::span<const std::uint8_t> blob);

}  // namespace velkor::linux_platform
