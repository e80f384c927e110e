// What the self-update needs from the system: the two-rename swap of the program file, the
// way back, starting the new copy on its own, and ending this one. `exe` is always the full
// path of the program file this process runs from.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace velkor {

// exe + ".old": where the previous program file waits to be deleted.
std::filesystem::path oldProgramPath(const std::filesystem::path& exe);

// Puts `newFile` in the place of `exe`: deletes exe.old if there is one, renames exe to exe.old
// (the running program's own file), then `newFile` to exe. When the second rename fails the
// first is undone (restoreProgram), and the error says both what failed and any trouble undoing
// it. A failure leaves `exe` as it was.
base::Status swapInProgram(const std::filesystem::path& exe, const std::filesystem::path& newFile);

// Undoes a swap: deletes exe if present and renames exe.old back to exe.
base::Status restoreProgram(const std::filesystem::path& exe);

// Starts `exe` with the single argument "--updated", detached (not this process's child, and
// without any of its open files but standard input, output and error), with the signal mask
// and file-creation mask the user started this process with. Fails when it could not be
// started at all, e.g. a file that is not a program.
base::Status startUpdatedCopy(const std::filesystem::path& exe);

// Asks this process to end the way the owner's close does: the window (or the headless wait)
// returns and the program stops its tasks and exits with 0.
void closeThisCopy();

// Whether two program paths name the same file, as the system compares names.
bool sameProgramPath(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace velkor
