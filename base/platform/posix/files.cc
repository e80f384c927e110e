#include "base/platform/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"

namespace base::platform {
namespace {

Error osError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string name = asText(path);
  if (err == ENOENT) return Wrapf(kErrNotExist, "{} {}: {}", op, name, kErrNotExist);
  return Errorf("{} {}: {}", op, name, std::strerror(err));
}

}  // namespace

Status writeNewPrivateFile(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(osError("open", path, errno));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(osError("write", path, err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(osError("sync", path, err));
  }
  if (::close(fd) != 0) return Fail(osError("close", path, errno));
  return {};
}

Status renameDurably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(osError("rename", to, errno));
  // Without syncing the folder a power cut may bring back the old file. Some file systems
  // cannot sync a folder (EINVAL); the rename stands there all the same.
  std::filesystem::path dir = to.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(osError("open", dir, errno));
  int synced = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (synced != 0 && err != EINVAL) return Fail(osError("sync", dir, err));
  return {};
}

Result<std::string> readWholeFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(osError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(osError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status makePrivateDir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(osError("mkdir", dir, errno));
  return {};
}

Status restrictToOwner(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Fail(osError("stat", path, errno));
  if (S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return {};
  if (::chmod(path.c_str(), st.st_mode & 0700) != 0) return Fail(osError("chmod", path, errno));
  return {};
}

}  // namespace base::platform
