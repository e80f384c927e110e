// What the start sequence (app/start.h) needs from the system before anything else runs.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace velkor {

// Readies the process for the threads to come: the signals the program handles itself are kept
// away from every thread but the one that takes them (see runUI), and large buffers (customers'
// media, model requests) go back to the system when freed instead of staying with the
// allocator. Must run on the main thread before any other thread exists.
void prepareMainThread();

// Makes every file and folder the program creates from now on open to this user only, whatever
// mode the call that creates it asks for (the data folder holds the device's keys and
// customers' numbers). Programs the process starts for the user (a browser) get the user's own
// rule back. Must run before the first file is created.
void keepNewFilesPrivate();

// Fills `out` from the system's secure random source.
base::Status secureRandom(std::span<std::uint8_t> out);

}  // namespace velkor
