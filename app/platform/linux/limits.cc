#include "app/platform/limits.h"

#include <sys/resource.h>

namespace velkor {

std::optional<std::uint64_t> openFileLimit() {
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace velkor
