// Windows paths: the roaming profile for the data, the local one for the program. Both variables
// are read in UTF-16, so a user folder named in any script gives the right path.
#include "app/platform/paths.h"

#include <windows.h>

#include "app/platform/windows/folders.h"
#include "app/platform/windows/wide_text.h"

namespace velkor {
namespace fs = std::filesystem;
using windows_platform::envWide;

fs::path dataDir() {
  std::wstring appData = envWide(L"APPDATA");
  if (appData.empty()) return fs::path(L"VelkorWhatsAppData");
  return fs::path(appData) / L"VelkorWhatsApp";
}

// The system's data protection keeps its keys in the user's profile and nothing is ever written
// here; the path is only where a key file would be, outside the data folder as everywhere.
fs::path sealKeyPath() {
  std::wstring local = envWide(L"LOCALAPPDATA");
  if (local.empty()) return fs::path(L"VelkorWhatsAppConfig") / L"seal.key";
  return fs::path(local) / L"VelkorWhatsApp" / L"seal.key";
}

std::string executablePath() {
  // Paths may be longer than MAX_PATH; the call truncates silently and says so only by filling
  // the buffer, so grow it until the name fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return "";
    if (n < buffer.size()) {
      buffer.resize(n);
      return windows_platform::toUtf8(buffer);
    }
    if (buffer.size() >= 32768) return "";
    buffer.resize(buffer.size() * 2);
  }
}

namespace windows_platform {

fs::path installedProgram() {
  std::wstring local = envWide(L"LOCALAPPDATA");
  if (local.empty()) return {};
  return fs::path(local) / L"Programs" / L"VelkorWhatsApp" / L"VelkorWhatsApp.exe";
}

}  // namespace windows_platform
}  // namespace velkor
