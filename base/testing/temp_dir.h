// A private temporary folder for one test or benchmark, removed with everything in it when the
// object goes away. Tests only.
#pragma once

#include <filesystem>
#include <string_view>

namespace base::testing {

class TempDir {
 public:
  // Creates a new, empty folder under the system's temporary folder whose name starts with
  // `prefix`. Aborts when no folder can be made: nothing in a test can go on without it.
  explicit TempDir(std::string_view prefix = "velkor");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace base::testing
