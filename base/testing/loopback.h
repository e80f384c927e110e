// How long a test waits for what happens at once on loopback: a stanza answered, a login taken,
// a connection closed. Generous, because sanitizer builds on a loaded machine are slow; a wait
// that runs out is a failure, never a pass. Tests only.
#pragma once

#include <chrono>

namespace base::testing {

inline constexpr auto kLoopbackWait = std::chrono::seconds(10);

}  // namespace base::testing
