/*
 * Stamps each text with the local time, adds a line feed where it is missing and passes the line
 * to the installed writer.
 */
#include "base/log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "base/time.h"

namespace base {
namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

LogWriter& writer() {
  static LogWriter w;  // guarded by logMutex()
  return w;
}

}  // namespace

void setLogWriter(LogWriter w) {
  std::lock_guard lock(logMutex());
  writer() = std::move(w);
}

void logLine(std::string_view text) {
  std::string line = systemClock().now().logStamp();
  line += ' ';
  line += text;
  if (line.back() != '\n') line += '\n';
  // Held while the writer runs, so a writer must not log itself: the mutex is not recursive.
  std::lock_guard lock(logMutex());
  if (writer()) {
    writer()(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace base
