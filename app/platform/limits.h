// The system's limits on this process that the program sizes itself by.
#pragma once

#include <cstdint>
#include <optional>

namespace velkor {

// How many files and sockets this process may hold open at once (the limit in force now, not
// the most it could be raised to); nothing when the system sets no such limit.
std::optional<std::uint64_t> openFileLimit();

}  // namespace velkor
