// Saved files that cannot be read back are never dropped or overwritten: they are set aside
// under a new name beside themselves, for the owner (or us) to look at later.
#pragma once

#include <filesystem>
#include <system_error>

#include "base/time.h"

namespace velkor {

// Renames `file` to "<file>.damaged-<local time as YYYYMMDDTHHMMSS>" and returns the new path;
// on failure `ec` says why and the file stays where it is.
std::filesystem::path setAside(const std::filesystem::path& file, const base::Time& now,
                               std::error_code& ec);

}  // namespace velkor
