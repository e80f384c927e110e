#include "app/core/proclog.h"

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

LogSink::LogSink(LogFile file, Alert alert, std::uint64_t limit)
    : path_(file.path()), file_(std::move(file)), limit_(limit), alert_(std::move(alert)) {
  base::MutexLock lock(mu_);
  previousSize_ = file_.size();
}

std::size_t LogSink::Write(std::string_view bytes) {
  {
    base::MutexLock lock(mu_);
    file_.append(bytes);
    if (written_ && (*written_ += bytes.size()) >= limit_) {
      file_.setAside(*written_);
      written_ = 0;
    }
  }
  if (alert_ && (bytes.find("Creating environment") != std::string_view::npos ||
                 bytes.find("Creating controller") != std::string_view::npos ||
                 bytes.find("the window could not be created") != std::string_view::npos)) {
    alert_(std::string(kBrowserFailed) + base::asText(path_));
  }
  return bytes.size();
}

void LogSink::truncate() {
  base::MutexLock lock(mu_);
  // What this copy wrote before it held the lock is not part of the previous run's log; an
  // empty previous log is not worth the older one it would replace.
  if (previousSize_ > 0) {
    file_.setAside(previousSize_);
  } else {
    file_.empty();
  }
  previousSize_ = 0;
  written_ = 0;
}

namespace {
std::shared_ptr<LogSink>& processSink() {
  static std::shared_ptr<LogSink> sink;  // set once by startLog on the main thread
  return sink;
}
}  // namespace

void startLog() {
  std::filesystem::path path = logPath();
  (void)base::makeDirs(dataDir());
  auto sink = std::make_shared<LogSink>(LogFile::Open(path), [](const std::string& text) {
    ask(text, AskButtons::kOK, AskIcon::kWarning);
  });
  processSink() = sink;
  base::setLogWriter([sink](std::string_view line) { sink->Write(line); });
}

void claimLog() {
  if (processSink()) processSink()->truncate();
  base::logf("Velkor WhatsApp {} started from {}", kVersion, executablePath());
}

void stopLog() {
  base::setLogWriter([](std::string_view) {});
  processSink().reset();
}

void WaLogger::error(std::string_view text) { base::logf("[wa {}] ERROR {}", module_, text); }
void WaLogger::warn(std::string_view text) { base::logf("[wa {}] WARN {}", module_, text); }

std::shared_ptr<corvane::Logger> WaLogger::Sub(std::string_view name) {
  return std::make_shared<WaLogger>(module_ + "/" + std::string(name));
}

}  // namespace velkor
