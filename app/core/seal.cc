#include "app/core/seal.h"

#include "app/platform/protect.h"

namespace velkor {

base::Result<std::string> seal(std::string_view key) {
  auto blob = protect(base::asBytes(key));
  if (!blob) return base::Fail(blob.error());
  return base::base64Encode(*blob);
}

// Every failure gives the same empty text, so a caller cannot tell a missing key file from altered
// data. Empty input returns before the key file is read.
std::string unseal(std::string_view sealed) {
  auto blob = base::base64Decode(sealed);
  if (!blob || blob->empty()) return "";
  auto key = unprotect(*blob);
  if (!key) return "";
  return std::string(base::asText(*key));
}

}  // namespace velkor
