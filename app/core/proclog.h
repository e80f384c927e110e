// The process log, velkor.log in the data folder, started afresh at each start with the previous
// run's log kept as velkor.log.1; and the adapter that routes the WhatsApp client's own errors
// and warnings into it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform/log_file.h"
#include "base/mutex.h"
#include "corvane/log.h"

namespace velkor {

std::filesystem::path logPath();

// Opens the process log (creating the data folder if needed) and routes the process logger to
// it. Never fails: without a file, lines are dropped. The file is not emptied yet: a second copy
// that is about to hand over to the running one must not wipe that copy's log.
void startLog();

// Starts the log of this run, keeping the previous run's as velkor.log.1, and writes the start
// line. Called once this copy holds the single-instance lock.
void claimLog();

// Sends every later line nowhere and closes the log file, so that nothing in the data folder is
// held open (the uninstaller is about to delete it).
void stopLog();

// The writer behind the process logger. Lines reach the file first; a line that tells of the
// embedded browser failing to start then raises a message box naming the log file, and the
// write waits for the box to close.
//
// A run's log is bounded: once this run has written `limit` bytes to the file, the file is set
// aside as <path>.1 and a new one begun, so the run's newest lines are always there and the two
// files together stay under about twice the limit however much a customer makes it log. The
// price is that a run which logs that much replaces the previous run's log.
class LogSink {
 public:
  using Alert = std::function<void(const std::string& text)>;

  // A few days of an ordinary shop's lines, and a few MiB of disk.
  static constexpr std::uint64_t kDefaultLimit = 4 << 20;

  // What `file` holds at this moment is the previous run's log, which `truncate` keeps as
  // <path>.1. The limit applies from `truncate` on: until then this copy may be writing into
  // the log of a copy that is still running.
  LogSink(LogFile file, Alert alert, std::uint64_t limit = kDefaultLimit);
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Always reports the whole length as written.
  std::size_t Write(std::string_view bytes);
  // Keeps the previous run's log as <path>.1 (the log of a crashed run is what the owner sends
  // for help) by renaming it, whatever its size, and goes on in a new, empty file.
  void truncate();

 private:
  const std::filesystem::path path_;
  base::Mutex mu_;
  LogFile file_ GUARDED_BY(mu_);
  // The file's length when it was opened: the previous run's part of it.
  std::uint64_t previousSize_ GUARDED_BY(mu_) = 0;
  // What this run wrote to the current file, counted once truncate has run.
  std::optional<std::uint64_t> written_ GUARDED_BY(mu_);
  const std::uint64_t limit_;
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
