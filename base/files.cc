/*
 * Reads and replaces whole files and creates folder paths through POSIX calls, with failures
 * returned as errors that name the step and the path. A write follows a fixed order: fill the
 * temporary file, sync it, close it, rename it, sync the folder. Renaming before the first sync
 * could leave the target's name on data that a power cut lost. Where a close() follows a failed
 * call, errno is copied first, because close() may overwrite it.
 */
#include "base/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

const Error kErrNotExist = Error::Sentinel("file does not exist");

namespace {
Error osError(std::string_view op, const std::filesystem::path& path, int err) {
  // Wraps the sentinel, so callers can test for a missing file with Is(); other codes carry just
  // their system text.
  if (err == ENOENT) return Wrapf(kErrNotExist, "{} {}: {}", op, path.string(), kErrNotExist);
  return Errorf("{} {}: {}", op, path.string(), std::strerror(err));
}
}  // namespace

Status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(osError("open", tmp, errno));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal came before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(osError("write", tmp, err));
    }
    // write() may take fewer bytes than asked for; the loop goes on with the rest.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(osError("sync", tmp, err));
  }
  if (::close(fd) != 0) return Fail(osError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(osError("rename", path, errno));
  // The rename lives in the folder: sync it too, or a power cut may bring back the old file.
  // Some file systems cannot sync a folder (EINVAL); the rename stands there all the same.
  std::filesystem::path dir = path.parent_path();
  // A bare name such as "a.json" has an empty parent path, which stands for the current folder.
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(osError("open", dir, errno));
  int synced = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (synced != 0 && err != EINVAL) return Fail(osError("sync", dir, err));
  return {};
}

Result<std::string> readFile(const std::filesystem::path& path) {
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

Status makeDirs(const std::filesystem::path& dir, unsigned mode) {
  std::filesystem::path partial;
  for (const auto& piece : dir) {
    partial /= piece;
    // The root is skipped: "/a/b" makes "/a", then "/a/b".
    if (partial.empty() || piece == "/") continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(osError("mkdir", partial, errno));
    }
  }
  // mkdir() reports EEXIST for a plain file too, so this last look tells whether the path really
  // is a folder.
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return Fail(osError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Failf("mkdir {}: not a directory", dir.string());
  return {};
}

}  // namespace base
