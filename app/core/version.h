// The program's name and version as the owner sees them.
#pragma once

#include <string_view>

namespace velkor {

inline constexpr std::string_view kAppTitle = "Velkor WhatsApp";
inline constexpr std::string_view kVersion = "1.2.0";

}  // namespace velkor
