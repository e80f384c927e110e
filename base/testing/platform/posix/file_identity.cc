#include "base/testing/file_identity.h"

#include <sys/stat.h>

namespace base::testing {

std::uint64_t fileIdentity(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

}  // namespace base::testing
