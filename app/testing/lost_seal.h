// A saved Gemini key this machine can no longer open, as an owner comes to have one. Tests only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/core/core.h"
#include "app/platform/paths.h"
#include "base/encoding.h"

namespace velkor::testing {

// A key sealed on another machine: the key file's form (nonce, sealed text, tag) under a key
// this machine never had. Neither the key file nor the system's data protection opens it.
inline std::string foreignSealedKey() {
  base::Bytes blob(12 + 8 + 16);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return base::base64Encode(blob);
}

// Leaves the key sealed in `core`'s settings unopenable. Where the sealing key is our own file
// (sealKeyPath, on Linux), the file is lost, as when a profile comes back without it. Where the
// system keeps the key (Windows' data protection writes no file, and a test cannot take the
// user's key away), the settings carry a key sealed elsewhere, as when a data folder is copied
// from another machine or user.
inline void loseSealKey(Core& core) {
  std::error_code ec;
  if (std::filesystem::remove(sealKeyPath(), ec)) return;
  Core::Locked locked(core);
  locked.cfg().GeminiKeySealed = foreignSealedKey();
}

}  // namespace velkor::testing
