// What another user of the machine can reach, for tests of files kept to their owner. Tests
// only.
#pragma once

#include <filesystem>
#include <optional>

namespace base::testing {

// Whether this process may act as another user (it runs as root).
bool canActAsOtherUser();

// Opens `path` for reading from a child process that runs as `uid` and `gid` with no other
// groups: the system's error number of the failed open, 0 when the file opened, nothing when
// the child could not become that user.
std::optional<int> openErrorAsUser(const std::filesystem::path& path, unsigned uid, unsigned gid);

// The system's error number for "permission denied".
int permissionDeniedError();

}  // namespace base::testing
