#include "app/platform/limits.h"

namespace velkor {

// Windows sets no per-process limit on open files and sockets that a program meets in practice
// (handles run into the millions); the C runtime's stream limit concerns only its own FILE
// objects, which the program does not hold open.
std::optional<std::uint64_t> openFileLimit() { return std::nullopt; }

}  // namespace velkor
