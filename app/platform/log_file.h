// The process log's file as the system keeps it: opened once per run for appending, and set
// aside under <path>.1 when a new one starts. Every call is best effort: logging never stops the
// program, so failures are not reported and a file that could not be opened takes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace velkor {

class LogFile {
 public:
  // Opens `path` for appending, creating it (never emptying it) when needed.
  static LogFile Open(const std::filesystem::path& path);

  LogFile(LogFile&&) noexcept;
  LogFile& operator=(LogFile&&) noexcept;
  ~LogFile();

  bool isOpen() const;
  const std::filesystem::path& path() const { return path_; }
  // The file's length now; 0 when not open.
  std::uint64_t size() const;
  // Appends all of `bytes`, whatever was emptied in between.
  void append(std::string_view bytes);
  // Cuts the file to its first `keep` bytes and renames it to <path>.1, replacing what that
  // name held; later appends go to a new empty file at `path`. Nothing is read or copied, so
  // the cost does not grow with the file. When the rename fails the file is emptied instead;
  // when no new file can be made, appends go on into the renamed one.
  void setAside(std::uint64_t keep);
  // Empties the file; later appends start at its beginning.
  void empty();

  struct Handle;  // the system's handle, defined by each platform

 private:
  LogFile(std::filesystem::path path, std::unique_ptr<Handle> handle);

  std::filesystem::path path_;
  std::unique_ptr<Handle> handle_;  // null when not open
};

}  // namespace velkor
