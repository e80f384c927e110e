// The process log, velkor.log in the data folder, emptied at each start; and the adapter that
// routes the WhatsApp client's own errors and warnings into it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/platform/log_file.h"
#include "corvane/log.h"

namespace velkor {

std::filesystem::path logPath();

// Opens the process log (creating the data folder if needed) and routes the process logger to
// it. Never fails: without a file, lines are dropped. The file is not emptied yet: a second copy
// that is about to hand over to the running one must not wipe that copy's log.
void startLog();

// Empties the log for this run and writes the start line. Called once this copy holds the
// single-instance lock.
void claimLog();

// The writer behind the process logger. Lines reach the file first; a line that tells of the
// embedded browser failing to start then raises a message box naming the log file, and the
// write waits for the box to close.
class LogSink {
 public:
  using Alert = std::function<void(const std::string& text)>;

  // What `file` holds at this moment is the previous run's log, which `truncate` keeps as
  // <path>.1.
  LogSink(LogFile file, Alert alert);
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Always reports the whole length as written.
  std::size_t Write(std::string_view bytes);
  // Keeps the previous run's log as <path>.1 (the log of a crashed run is what the owner sends
  // for help), then empties the file; later lines start at its beginning.
  void truncate();

 private:
  LogFile file_;
  std::uint64_t previousSize_ = 0;
  Alert alert_;
};

// The logger handed to the WhatsApp client: errors and warnings go to the process log as
// "[wa <module>] ERROR ..." and "[wa <module>] WARN ...", the rest is dropped.
class WaLogger : public corvane::Logger {
 public:
  explicit WaLogger(std::string module) : module_(std::move(module)) {}

  void error(std::string_view text) override;
  void warn(std::string_view text) override;
  void info(std::string_view) override {}
  void debug(std::string_view) override {}
  std::shared_ptr<corvane::Logger> Sub(std::string_view name) override;

  const std::string& module() const { return module_; }

 private:
  std::string module_;
};

}  // namespace velkor
