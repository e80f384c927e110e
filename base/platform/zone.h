// The machine's time zone, as the operating system knows it.
#pragma once

#include <cstdint>

namespace base::platform {

// Seconds east of UTC of the local zone at the instant `unixSeconds` (daylight saving
// included); 0 when the system cannot tell.
int localOffsetSeconds(std::int64_t unixSeconds);

}  // namespace base::platform
