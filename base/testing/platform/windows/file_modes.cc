#include "base/testing/file_modes.h"

namespace base::testing {

const bool kFileModes = false;

}  // namespace base::testing
