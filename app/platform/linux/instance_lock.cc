// The instance lock: flock on a file that holds the running copy's process id.
#include "app/platform/instance_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "app/platform/linux/session.h"
#include "app/platform/paths.h"
#include "base/log.h"

namespace velkor {
namespace fs = std::filesystem;
using linux_platform::env;

fs::path instanceLockPath() {
  if (std::string r = env("XDG_RUNTIME_DIR"); !r.empty())
    return fs::path(r) / "VelkorWhatsApp.lock";
  return dataDir() / "VelkorWhatsApp.lock";
}

LockResult acquireInstanceLock(const fs::path& path, const LockOptions& options) {
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      base::logf("instance lock {}: {}", path.string(), std::strerror(errno));
      return LockResult::kFailed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Held for the life of the process: the descriptor is deliberately never closed.
      std::string pid = std::to_string(::getpid()) + "\n";
      if (::ftruncate(fd, 0) == 0) {
        ssize_t ignored = ::pwrite(fd, pid.data(), pid.size(), 0);
        (void)ignored;
      }
      return LockResult::kAcquired;
    }
    int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) {
      base::logf("instance lock {}: {}", path.string(), std::strerror(err));
      return LockResult::kFailed;
    }
    if (!options.updated || attempt >= options.retries) return LockResult::kHeldElsewhere;
    std::this_thread::sleep_for(options.interval);
  }
}

}  // namespace velkor
