// Which file a path names, for tests that check whether a save replaced a file or left it
// alone (an atomic write always brings a new file). Tests only.
#pragma once

#include <cstdint>
#include <filesystem>

namespace base::testing {

// A number that stays the same while `path` names the same file and changes when the file is
// replaced by another; 0 when there is no such file.
std::uint64_t fileIdentity(const std::filesystem::path& path);

}  // namespace base::testing
