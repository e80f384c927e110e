// Compiled into each executable, not into the app library: see version.h.
#include "app/core/version.h"

#ifndef VELKOR_VERSION
#define VELKOR_VERSION "1.2.0"
#endif

namespace velkor {

const std::string_view kVersion = VELKOR_VERSION;

}  // namespace velkor
