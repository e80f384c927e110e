// The file-system services base needs from the operating system, one call per service. Paths
// are what base/files.h hands over; every failure is an error value whose text names the
// operation and the path ("open <path>: <reason>"), and a missing file or folder wraps
// base::kErrNotExist.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::platform {

// Creates or empties `path` so that only this user can read or write it, writes `bytes` and
// makes them durable before returning.
Status writeNewPrivateFile(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` over `to` and makes the rename itself durable (it lives in the folder).
// A failed rename leaves both files as they were.
Status renameDurably(const std::filesystem::path& from, const std::filesystem::path& to);

// The whole file.
Result<std::string> readWholeFile(const std::filesystem::path& path);

// Creates one folder that only this user can open; an existing folder (or file) of that name
// is left alone and is no error.
Status makePrivateDir(const std::filesystem::path& dir);

// Takes every right of other users (the group included) away from the file or folder; the
// owner's stay as they are. A symbolic link is left alone, and so is what it points to.
Status restrictToOwner(const std::filesystem::path& path);

}  // namespace base::platform
