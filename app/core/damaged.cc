#include "app/core/damaged.h"

#include <string>

namespace velkor {

std::filesystem::path setAside(const std::filesystem::path& file, const base::Time& now,
                               std::error_code& ec) {
  // "20260305T140700": digits only, a name every file system takes.
  std::string stamp = now.rfc3339().substr(0, 19);
  std::erase_if(stamp, [](char ch) { return ch == '-' || ch == ':'; });
  auto aside = file;
  aside += ".damaged-" + stamp;
  std::filesystem::rename(file, aside, ec);
  return aside;
}

}  // namespace velkor
