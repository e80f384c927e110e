// The start sequence before anything else runs, the same on every system: process log, single
// instance, session token. The system's own steps come from app/platform/.
#pragma once

#include <string>

#include "base/error.h"

namespace velkor {

struct StartInfo {
  std::string address;  // always "127.0.0.1:0"
  std::string token;    // 64 lower-case hexadecimal characters
};

// Makes every file created from now on open to this user only, opens the process log, runs the
// uninstaller and exits with 0 when the first argument is "--uninstall", installs the program
// for this user and exits with 0 once the installed copy runs (app/platform/install.h), closes
// the data folder and what is already in it to other users, takes the single-instance lock
// (exits the process with 0 when another copy runs, after asking it to show itself) and makes
// the session token. Fails only if the random source fails. Must run on the main thread before any other thread exists.
base::Result<StartInfo> startProgram(int argc, char** argv);

// A fresh session token from the secure random source.
base::Result<std::string> makeToken();

}  // namespace velkor
