// protect/unprotect on Windows: the system's per-user data protection. Its blobs open only for
// the same user on the same machine (or with the user's roaming credentials); a blob sealed by
// the Linux key file does not open here, and the Gemini key is then asked for again.
#include "app/platform/protect.h"

#include <windows.h>
#include <dpapi.h>

#include "app/platform/windows/wide_text.h"

namespace velkor {
namespace {

// The blob the system returns lives in its heap until LocalFree.
base::Bytes takeBlob(DATA_BLOB& blob) {
  base::Bytes out(blob.pbData, blob.pbData + blob.cbData);
  ::LocalFree(blob.pbData);
  return out;
}

// No description, no added entropy, no prompt, no user interface at all: the current user's
// scope alone decides who opens the blob. An empty input is an empty blob.
DATA_BLOB viewOf(std::span<const std::uint8_t> bytes) {
  // The system refuses a null pointer even for no bytes; it takes a non-const pointer but only
  // reads the input.
  static BYTE none = 0;
  BYTE* data = bytes.empty() ? &none : const_cast<BYTE*>(bytes.data());
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), data};
}

}  // namespace

base::Result<base::Bytes> protect(std::span<const std::uint8_t> bytes) {
  DATA_BLOB in = viewOf(bytes);
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out))
    return base::Failf("DPAPI protect: {}", windows_platform::errorText(::GetLastError()));
  return takeBlob(out);
}

base::Result<base::Bytes> unprotect(std::span<const std::uint8_t> blob) {
  DATA_BLOB in = viewOf(blob);
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out))
    return base::Failf("DPAPI unprotect: {}", windows_platform::errorText(::GetLastError()));
  return takeBlob(out);
}

}  // namespace velkor
