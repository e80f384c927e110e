// Linux paths: the XDG folders, else the home folder, else the working folder.
#include "app/platform/paths.h"

#include <unistd.h>

#include "app/platform/linux/session.h"

namespace velkor {
namespace fs = std::filesystem;
using linux_platform::env;

// A variable set to an empty string counts as unset. With XDG_DATA_HOME=/d the result is
// /d/VelkorWhatsApp; the last fallback is relative, so it depends on the working folder.
fs::path dataDir() {
  if (std::string x = env("XDG_DATA_HOME"); !x.empty()) return fs::path(x) / "VelkorWhatsApp";
  if (std::string h = env("HOME"); !h.empty())
    return fs::path(h) / ".local" / "share" / "VelkorWhatsApp";
  return "VelkorWhatsAppData";
}

fs::path sealKeyPath() {
  if (std::string x = env("XDG_CONFIG_HOME"); !x.empty())
    return fs::path(x) / "VelkorWhatsApp" / "seal.key";
  if (std::string h = env("HOME"); !h.empty())
    return fs::path(h) / ".config" / "VelkorWhatsApp" / "seal.key";
  return fs::path("VelkorWhatsAppConfig") / "seal.key";
}

std::string executablePath() {
  char buf[4096];
  // readlink() adds no terminating null byte, so the string is built from the returned length. A
  // failure gives "".
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace velkor
