#include "app/platform/log_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velkor {

struct LogFile::Handle {
  explicit Handle(int d) : fd(d) {}
  ~Handle() { ::close(fd); }
  int fd;  // opened with O_APPEND: every write lands at the current end
};

LogFile::LogFile(std::filesystem::path path, std::unique_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}
LogFile::LogFile(LogFile&&) noexcept = default;
LogFile& LogFile::operator=(LogFile&&) noexcept = default;
LogFile::~LogFile() = default;

LogFile LogFile::Open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  return LogFile(path, fd < 0 ? nullptr : std::make_unique<Handle>(fd));
}

bool LogFile::isOpen() const { return handle_ != nullptr; }

std::uint64_t LogFile::size() const {
  struct stat st{};
  if (!handle_ || ::fstat(handle_->fd, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void LogFile::append(std::string_view bytes) {
  if (!handle_) return;
  while (!bytes.empty()) {
    ssize_t n = ::write(handle_->fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void LogFile::setAside(std::uint64_t keep) {
  if (!handle_) return;
  if (keep < size() && ::ftruncate(handle_->fd, static_cast<off_t>(keep)) != 0) {
    // The whole file is kept rather than none of it.
  }
  auto previous = path_;
  previous += ".1";
  if (::rename(path_.c_str(), previous.c_str()) != 0) {
    if (::ftruncate(handle_->fd, 0) != 0) {
      // Keep logging into the old content rather than not at all.
    }
    return;
  }
  LogFile fresh = Open(path_);
  if (fresh.handle_) handle_ = std::move(fresh.handle_);
}

void LogFile::empty() {
  if (handle_ && ::ftruncate(handle_->fd, 0) != 0) {
    // Keep logging into the old content rather than not at all.
  }
}

}  // namespace velkor
