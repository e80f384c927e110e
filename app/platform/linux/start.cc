// The start sequence on Linux.
#include "app/platform/start.h"

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/random.h>

#include "app/core/proclog.h"
#include "app/platform/dialog.h"
#include "app/platform/instance_lock.h"
#include "app/platform/linux/session.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"

namespace velkor {
namespace fs = std::filesystem;

base::Result<std::string> makeToken() {
  unsigned char bytes[32];
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from got
  // until all 32 are filled.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Failf("random source: {}", std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return base::hexEncode(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

base::Result<StartInfo> platformStart(int argc, char** argv) {
  // Comes before startLog() because new threads inherit the mask: a thread with these signals
  // unblocked could take one, and its default action would end the process before sigwait in runUI
  // saw it.
  sigset_t set = linux_platform::handledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  startLog();
  bool updated = argc > 1 && std::string_view(argv[1]) == "--updated";

  fs::path lock = instanceLockPath();
  if (auto st = base::makeDirs(lock.parent_path()); !st) base::logf("{}", st.error().text());
  // kFailed does not stop the start: a lock file that cannot be opened costs the single-instance
  // check, not the run.
  if (acquireInstanceLock(lock, {.updated = updated}) == LockResult::kHeldElsewhere) {
    showRunningInstance("");
    std::exit(0);
  }
  claimLog();

  auto token = makeToken();
  if (!token) return base::Fail(token.error());
  return StartInfo{"127.0.0.1:0", *token};
}

}  // namespace velkor
