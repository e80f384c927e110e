#include "app/core/service_errors.h"

#include <fmt/format.h>

namespace velkor {

std::string RateLimited::text() const {
  return fmt::format("{} rate limited for {}", Service, base::formatDuration(Wait));
}

std::string HTTPError::text() const { return fmt::format("HTTP {}: {}", Status, Message); }

}  // namespace velkor
