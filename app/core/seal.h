// Sealing the Gemini key before it reaches config.json. protect/unprotect are the per-user
// secret store: AES-256-GCM under a 32-byte key file that only this user can read, kept outside
// the data folder (sealKeyPath). A sealed text copied to another user or machine unseals to
// nothing, and the owner enters the key again.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace velkor {

// The key's bytes protected and written as standard Base64 with padding.
base::Result<std::string> seal(std::string_view key);
// The key, or empty text when the sealed text cannot be decoded or opened.
std::string unseal(std::string_view sealed);

// Encrypts with the per-user key (created on first use, mode 0600). Output: 12-byte nonce,
// ciphertext, 16-byte tag.
base::Result<base::Bytes> protect(std::span<const std::uint8_t> bytes);
// Fails when the blob was not protected with this user's key or was altered.
base::Result<base::Bytes> unprotect(std::span<const std::uint8_t> blob);

// The same with an explicit key file (for tests and for the functions above).
base::Result<base::Bytes> protectWith(const std::filesystem::path& keyFile,
                                      std::span<const std::uint8_t> bytes);
base::Result<base::Bytes> unprotectWith(const std::filesystem::path& keyFile,
                                        std::span<const std::uint8_t> blob);

}  // namespace velkor
