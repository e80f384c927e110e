// Environment variables set for a scope and restored (or removed again) when it ends. Tests only;
// the environment is process-wide, so a test that uses this must not run beside another that
// reads the same variables.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace base::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value`, or removes it when `value` is empty (std::nullopt).
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;  // the values before the first set
};

}  // namespace base::testing
