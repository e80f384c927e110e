#include "base/testing/file_modes.h"

namespace base::testing {

const bool kFileModes = true;

}  // namespace base::testing
