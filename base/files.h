// Whole-file reads and atomic rewrites. Saved files are never seen half-written: the bytes go
// to path + ".tmp" first and are renamed over the target.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Writes path + ".tmp" (created or truncated, mode 0600), flushes it, then renames it over
// `path`. Returns the first error; after a failed rename the ".tmp" file stays.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes);

// The whole file. A missing file is the error kErrNotExist (wrapped with the path).
Result<std::string> readFile(const std::filesystem::path& path);

extern const Error kErrNotExist;  // "file does not exist"

// Creates the folder and its parents with the given mode (existing ones are left alone).
Status makeDirs(const std::filesystem::path& dir, unsigned mode = 0700);

}  // namespace base
