// One running copy per user: a lock held for the life of the process.
#pragma once

#include <chrono>
#include <filesystem>

namespace velkor {

enum class LockResult { kAcquired, kHeldElsewhere, kFailed };

struct LockOptions {
  bool updated = false;  // started by the updater: wait for the old copy to let go
  int retries = 60;
  std::chrono::milliseconds interval{250};
};

// Takes the per-user instance lock at `path` and keeps it (and the file, which holds this
// process's id) until the process ends. With `updated`, a held lock is tried again every
// interval, `retries` times, before giving up.
LockResult acquireInstanceLock(const std::filesystem::path& path, const LockOptions& options);

// The lock file: in the per-user runtime folder, else in the data folder.
std::filesystem::path instanceLockPath();

}  // namespace velkor
