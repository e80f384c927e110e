/*
 * Sends log lines to an appending file descriptor and keeps the log of the run before. startLog
 * builds a LogSink and installs it as the log writer, so lines from base::logf, including those
 * WaLogger forwards, pass through LogSink::Write. claimLog reaches the same sink through
 * processSink and has to follow startLog; lines logged between the two calls go when it empties
 * the file.
 */
#include "app/core/proclog.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/core/version.h"
#include "app/platform/dialog.h"
#include "app/platform/paths.h"
#include "base/files.h"
#include "base/log.h"

namespace velkor {

namespace {
constexpr std::string_view kBrowserFailed =
    "تعذّر فتح نافذة البرنامج.\nأرسل لنا هذا الملف لنحلّ المشكلة:\n";
}

std::filesystem::path logPath() { return dataDir() / "velkor.log"; }

LogSink::LogSink(int fd, std::filesystem::path path, Alert alert)
    : fd_(fd), path_(std::move(path)), alert_(std::move(alert)) {
  // Measured before this run writes, so it marks where the earlier log ends. With no file, or when
  // fstat fails, it stays 0 and truncate keeps no copy.
  if (struct stat st{}; fd_ >= 0 && ::fstat(fd_, &st) == 0) previousSize_ = st.st_size;
}

LogSink::~LogSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t LogSink::Write(std::string_view bytes) {
  if (fd_ >= 0) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // errors are ignored: logging never stops the program
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Outside the fd_ check, so the alert is raised even when no file could be opened.
  if (alert_ && (bytes.find("Creating environment") != std::string_view::npos ||
                 bytes.find("Creating controller") != std::string_view::npos)) {
    alert_(std::string(kBrowserFailed) + path_.string());
  }
  return bytes.size();
}

void LogSink::truncate() {
  if (fd_ < 0) return;
  if (previousSize_ > 0) {
    std::string previous(static_cast<std::size_t>(previousSize_), '\0');
    // Reads no further than the old size: with 26 earlier bytes and 10 added since, 26 are copied.
    ssize_t n = ::pread(fd_, previous.data(), previous.size(), 0);
    if (n > 0) {
      previous.resize(static_cast<std::size_t>(n));
      auto kept = path_;
      kept += ".1";
      (void)base::writeFileAtomic(kept, previous);  // best effort: the new log matters more
    }
    // Cleared even if the copy failed, so a second call cannot replace .1 with this run's lines.
    previousSize_ = 0;
  }
  if (::ftruncate(fd_, 0) != 0) {
    // Keep logging into the old content rather than not at all.
  }
}

namespace {
std::shared_ptr<LogSink>& processSink() {
  static std::shared_ptr<LogSink> sink;  // set once by startLog on the main thread
  return sink;
}
}  // namespace

void startLog() {
  std::filesystem::path path = logPath();
  (void)base::makeDirs(dataDir(), 0700);
  // Read access is for the pread in truncate. A failed open gives -1, which LogSink accepts.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  auto sink = std::make_shared<LogSink>(fd, path, [](const std::string& text) {
    ask(text, AskButtons::kOK, AskIcon::kWarning);
  });
  processSink() = sink;
  base::setLogWriter([sink](std::string_view line) { sink->Write(line); });
}

void claimLog() {
  if (processSink()) processSink()->truncate();
  base::logf("Velkor WhatsApp {} started from {}", kVersion, executablePath());
}

void WaLogger::error(std::string_view text) { base::logf("[wa {}] ERROR {}", module_, text); }
void WaLogger::warn(std::string_view text) { base::logf("[wa {}] WARN {}", module_, text); }

std::shared_ptr<corvane::Logger> WaLogger::Sub(std::string_view name) {
  return std::make_shared<WaLogger>(module_ + "/" + std::string(name));
}

}  // namespace velkor
