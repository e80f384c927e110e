#include "app/platform/log_file.h"

#include <windows.h>

namespace velkor {

struct LogFile::Handle {
  explicit Handle(HANDLE h) : file(h) {}
  ~Handle() { ::CloseHandle(file); }
  // Shared for deletion too, so that the file can be renamed while it is open.
  HANDLE file;
};

namespace {

HANDLE openForAppend(const std::filesystem::path& path) {
  return ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool cutTo(HANDLE file, std::uint64_t length) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(length);
  return ::SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
}

}  // namespace

LogFile::LogFile(std::filesystem::path path, std::unique_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}
LogFile::LogFile(LogFile&&) noexcept = default;
LogFile& LogFile::operator=(LogFile&&) noexcept = default;
LogFile::~LogFile() = default;

LogFile LogFile::Open(const std::filesystem::path& path) {
  HANDLE file = openForAppend(path);
  return LogFile(path, file == INVALID_HANDLE_VALUE ? nullptr : std::make_unique<Handle>(file));
}

bool LogFile::isOpen() const { return handle_ != nullptr; }

std::uint64_t LogFile::size() const {
  LARGE_INTEGER n;
  if (!handle_ || !::GetFileSizeEx(handle_->file, &n)) return 0;
  return static_cast<std::uint64_t>(n.QuadPart);
}

void LogFile::append(std::string_view bytes) {
  if (!handle_) return;
  while (!bytes.empty()) {
    // Both offsets all ones: the system writes at the end of the file as it is at that moment,
    // as an append-only handle would, whatever the file pointer says.
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFF;
    at.OffsetHigh = 0xFFFFFFFF;
    DWORD n = 0;
    DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    if (!::WriteFile(handle_->file, bytes.data(), chunk, &n, &at) || n == 0) return;
    bytes.remove_prefix(n);
  }
}

void LogFile::setAside(std::uint64_t keep) {
  if (!handle_) return;
  if (keep < size()) cutTo(handle_->file, keep);  // else the whole file is kept
  auto previous = path_;
  previous += L".1";
  if (!::MoveFileExW(path_.c_str(), previous.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    cutTo(handle_->file, 0);  // keep logging into the old content rather than not at all
    return;
  }
  LogFile fresh = Open(path_);
  if (fresh.handle_) handle_ = std::move(fresh.handle_);
}

void LogFile::empty() {
  if (handle_) cutTo(handle_->file, 0);
}

}  // namespace velkor
