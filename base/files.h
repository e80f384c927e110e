// Whole-file reads and atomic rewrites. Saved files are never seen half-written: the bytes go
// to path + ".tmp" first and are renamed over the target.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <system_error>

#include "base/error.h"
#include "base/time.h"

namespace base {

// Writes path + ".tmp" (created or emptied, readable by this user only), makes it durable, then
// renames it over `path`. Returns the first error; after a failed rename the ".tmp" file stays.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes);

// The whole file. A missing file is the error kErrNotExist (wrapped with the path).
Result<std::string> readFile(const std::filesystem::path& path);

extern const Error kErrNotExist;  // "file does not exist"

// Creates the folder and its parents, each one open to this user only (existing ones are left
// alone). Fails when the path names something that is not a folder.
Status makeDirs(const std::filesystem::path& dir);

// Closes the folder and everything in it, at any depth, to other users: files and folders
// created looser (by an older version, or by hand) keep only their owner's rights. Symbolic
// links are not followed. Tries every entry and returns the first error.
Status restrictDirToOwner(const std::filesystem::path& dir);

// Paths and text meet in UTF-8 on every system: build a path from text with pathFromUtf8 and
// show or store a path with asText, never through the narrow std::string forms (they use the
// system's code page, which is not UTF-8 everywhere).
std::filesystem::path pathFromUtf8(std::string_view text);
std::string asText(const std::filesystem::path& path);

// Saved files that cannot be read back are never dropped or overwritten: they are set aside
// under a new name beside themselves, for the owner (or us) to look at later. Renames `file` to
// "<file>.damaged-<time as YYYYMMDDTHHMMSS, in the zone `now` is shown in>" and returns the new
// path; on failure `ec` says why and the file stays where it is.
std::filesystem::path setAside(const std::filesystem::path& file, const Time& now,
                               std::error_code& ec);

}  // namespace base
