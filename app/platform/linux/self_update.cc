// The self-update's file swap and hand-over on Linux. A running program's file may be renamed
// and deleted here; the new copy waits for this one's instance lock (see instance_lock.h).
#include "app/platform/self_update.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/platform/linux/session.h"

namespace velkor {
namespace fs = std::filesystem;

namespace {

constexpr int kErrorPipeFd = 3;

// The grandchild's side: fresh masks, only the standard descriptors and the error pipe (moved
// to descriptor 3, closed by the exec), then the program. Only async-signal-safe calls.
[[noreturn]] void execUpdated(const char* program, int errorPipe) {
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::umask(linux_platform::userUmask());
  if (errorPipe != kErrorPipeFd) {
    ::dup2(errorPipe, kErrorPipeFd);
  }
  ::fcntl(kErrorPipeFd, F_SETFD, FD_CLOEXEC);
  // The listening socket and the instance lock among them: the new copy takes both itself.
  ::closefrom(kErrorPipeFd + 1);
  char* const args[] = {const_cast<char*>(program), const_cast<char*>("--updated"), nullptr};
  ::execv(program, args);
  int err = errno;
  ssize_t ignored = ::write(kErrorPipeFd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

fs::path oldProgramPath(const fs::path& exe) { return fs::path(exe.string() + ".old"); }

base::Status restoreProgram(const fs::path& exe) {
  std::error_code ec;
  fs::remove(exe, ec);  // absent is fine; a failure shows in the rename
  fs::rename(oldProgramPath(exe), exe, ec);
  if (ec) return base::Failf("restore {}: {}", exe.string(), ec.message());
  return {};
}

base::Status swapInProgram(const fs::path& exe, const fs::path& newFile) {
  std::error_code ec;
  fs::remove(oldProgramPath(exe), ec);
  fs::rename(exe, oldProgramPath(exe), ec);
  if (ec) return base::Failf("set aside {}: {}", exe.string(), ec.message());
  fs::rename(newFile, exe, ec);
  if (!ec) return {};
  base::Error swap = base::Errorf("put {} in place: {}", newFile.string(), ec.message());
  if (auto back = restoreProgram(exe); !back)
    return base::Fail(base::Errorf("{}; {}", swap.text(), back.error().text()));
  return base::Fail(swap);
}

base::Status startUpdatedCopy(const fs::path& exe) {
  const std::string program = exe.string();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Failf("pipe: {}", std::strerror(errno));
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Failf("fork: {}", std::strerror(err));
  }
  if (child == 0) {
    ::setsid();
    if (::fork() == 0) execUpdated(program.c_str(), fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes without a word when the exec succeeded.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return base::Failf("start {}: {}", program, std::strerror(err));
  return {};
}

void closeThisCopy() {
  // To the process, not this thread: every thread but the one runUI waits in blocks it.
  ::kill(::getpid(), SIGTERM);
}

bool sameProgramPath(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  fs::path x = fs::weakly_canonical(a, ec);
  if (ec) x = a;
  fs::path y = fs::weakly_canonical(b, ec);
  if (ec) y = b;
  return x == y;
}

}  // namespace velkor
