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

LogSink::LogSink(LogFile file, Alert alert)
    : file_(std::move(file)), previousSize_(file_.size()), alert_(std::move(alert)) {}

std::size_t LogSink::Write(std::string_view bytes) {
  file_.append(bytes);
  if (alert_ && (bytes.find("Creating environment") != std::string_view::npos ||
                 bytes.find("Creating controller") != std::string_view::npos ||
                 bytes.find("the window could not be created") != std::string_view::npos)) {
    alert_(std::string(kBrowserFailed) + base::asText(file_.path()));
  }
  return bytes.size();
}

void LogSink::truncate() {
  if (!file_.isOpen()) return;
  if (previousSize_ > 0) {
    std::string previous = file_.readFront(previousSize_);
    if (!previous.empty()) {
      auto kept = file_.path();
      kept += ".1";
      (void)base::writeFileAtomic(kept, previous);  // best effort: the new log matters more
    }
    previousSize_ = 0;
  }
  file_.empty();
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

void WaLogger::error(std::string_view text) { base::logf("[wa {}] ERROR {}", module_, text); }
void WaLogger::warn(std::string_view text) { base::logf("[wa {}] WARN {}", module_, text); }

std::shared_ptr<corvane::Logger> WaLogger::Sub(std::string_view name) {
  return std::make_shared<WaLogger>(module_ + "/" + std::string(name));
}

}  // namespace velkor
