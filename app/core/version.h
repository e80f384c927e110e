// The program's name and version as the owner sees them.
#pragma once

#include <string_view>

namespace velkor {

inline constexpr std::string_view kAppTitle = "Velkor WhatsApp";

// The running program's version, e.g. "1.2.0". Defined by version.cc, which every executable
// compiles for itself (it is an interface source of the app library), so that a build of the
// same program under another version costs one compile and one link.
extern const std::string_view kVersion;

}  // namespace velkor
