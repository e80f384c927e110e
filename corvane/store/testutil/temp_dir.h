// A temporary folder for one test, removed with everything in it at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace corvane::testutil {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-store-XXXXXX").string();
    if (char* p = mkdtemp(tmpl.data())) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The connection text the program uses for a whatsapp.db in `sub` of this folder.
  std::string dbAddress(const std::string& sub = ".") const {
    auto dir = path_ / sub;
    std::filesystem::create_directories(dir);
    return "file:" + (dir / "whatsapp.db").string() +
           "?_pragma=foreign_keys(1)&_pragma=busy_timeout(10000)&_pragma=journal_mode(WAL)";
  }

 private:
  std::filesystem::path path_;
};

}  // namespace corvane::testutil
