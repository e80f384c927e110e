// Sealing the Gemini key before it reaches config.json: the key protected by the per-user secret
// store (app/platform/protect.h) and written as text. A sealed text copied to another user or
// machine unseals to nothing, and the owner enters the key again.
#pragma once

#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace velkor {

// The key's bytes protected and written as standard Base64 with padding.
base::Result<std::string> seal(std::string_view key);
// The key, or empty text when the sealed text cannot be decoded or opened.
std::string unseal(std::string_view sealed);

}  // namespace velkor
