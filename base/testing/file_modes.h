// Whether this system keeps owner/group/other modes on files. Where it does not (Windows: the
// user's folders are private through their inherited access lists), base leaves modes alone
// and tests of the modes themselves have nothing to check. Tests only.
#pragma once

namespace base::testing {

extern const bool kFileModes;

}  // namespace base::testing
