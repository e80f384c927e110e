// The logging interface the client library writes through. The program decides where lines go
// (its process log) and which levels it keeps; the library only names its component.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvane {

class Logger {
 public:
  virtual ~Logger() = default;

  virtual void error(std::string_view text) = 0;
  virtual void warn(std::string_view text) = 0;
  virtual void info(std::string_view text) = 0;
  virtual void debug(std::string_view text) = 0;
  // A logger for a part of this component; its module name is this one's, "/", and `name`.
  virtual std::shared_ptr<Logger> Sub(std::string_view name) = 0;

  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) {
    error(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) {
    warn(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) {
    info(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) {
    debug(fmt::format(f, std::forward<Args>(args)...));
  }
};

// A logger that drops everything (for tests and tools).
std::shared_ptr<Logger> noopLogger();

}  // namespace corvane
