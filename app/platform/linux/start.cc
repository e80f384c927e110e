// The system's part of the start sequence on Linux.
#include "app/platform/start.h"

#include <cerrno>
#include <cstring>
#include <malloc.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>

#include "app/platform/linux/session.h"

namespace velkor {

// Blocks of this size and more are mapped apiece. A fixed figure also stops glibc from raising
// it after each large free, which left tens of MB of photo buffers resident after every burst.
constexpr int kMmapThreshold = 256 * 1024;

void prepareMainThread() {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  sigset_t set = linux_platform::handledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void keepNewFilesPrivate() {
  linux_platform::setUserUmask(::umask(077));
}

base::Status secureRandom(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Failf("random source: {}", std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace velkor
