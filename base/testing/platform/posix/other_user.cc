#include "base/testing/other_user.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace base::testing {
namespace {

// The child's exit code when it could not drop to the other user; error numbers stay below it.
constexpr int kCouldNotSwitch = 255;

}  // namespace

bool canActAsOtherUser() { return ::geteuid() == 0; }

std::optional<int> openErrorAsUser(const std::filesystem::path& path, unsigned uid, unsigned gid) {
  const std::string name = path.string();
  pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    // Only async-signal-safe calls until _exit: the parent may have other threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
      ::_exit(kCouldNotSwitch);
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::_exit(0);
    ::_exit(errno < kCouldNotSwitch ? errno : kCouldNotSwitch - 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == kCouldNotSwitch) return std::nullopt;
  return WEXITSTATUS(status);
}

int permissionDeniedError() { return EACCES; }

}  // namespace base::testing
