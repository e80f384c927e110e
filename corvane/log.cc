/*
 * Provides a logger that discards every line; one shared instance, created on first use, serves
 * all callers and acts as its own sub-logger.
 */
#include "corvane/log.h"

namespace corvane {
namespace {
class NoopLogger : public Logger {
 public:
  void error(std::string_view) override {}
  void warn(std::string_view) override {}
  void info(std::string_view) override {}
  void debug(std::string_view) override {}
  std::shared_ptr<Logger> Sub(std::string_view) override { return noopLogger(); }
};
}  // namespace

std::shared_ptr<Logger> noopLogger() {
  static auto logger = std::make_shared<NoopLogger>();
  return logger;
}

}  // namespace corvane
