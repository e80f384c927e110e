// The process logger. Every line starts with the local date and time as
// "year/month/day hour:minute:second " and ends with a line feed; where lines go is decided once
// at start (setLogWriter). Before that, lines go to standard error.
#pragma once

#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace base {

// Receives whole lines, prefix and line feed included. May be called from any task, one line
// at a time.
using LogWriter = std::function<void(std::string_view line)>;
void setLogWriter(LogWriter writer);

void logLine(std::string_view text);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace base
