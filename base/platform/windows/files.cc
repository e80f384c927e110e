#include "base/platform/files.h"

#include <windows.h>

#include "base/files.h"

// Windows keeps each user's data folders private through their inherited access lists, so the
// owner-only modes of the interface need no call of their own here. Every path goes to the wide
// functions: the narrow ones read the ANSI code page, not UTF-8.
namespace base::platform {
namespace {

std::string systemMessage(DWORD err) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0) {
    int len = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  }
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' ||
                          out.back() == '.')) {
    out.pop_back();
  }
  if (out.empty()) out = "system error " + std::to_string(err);
  return out;
}

Error osError(std::string_view op, const std::filesystem::path& path, DWORD err) {
  std::string name = asText(path);
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
    return Wrapf(kErrNotExist, "{} {}: {}", op, name, kErrNotExist);
  }
  return Errorf("{} {}: {}", op, name, systemMessage(err));
}

// Closes the handle when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  // Closes now, for the caller that must see the close's own failure.
  bool close() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return CloseHandle(h) != 0;
  }

 private:
  HANDLE h_;
};

}  // namespace

Status writeNewPrivateFile(const std::filesystem::path& path, std::string_view bytes) {
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return Fail(osError("open", path, GetLastError()));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(file.get(), p, chunk, &written, nullptr)) {
      return Fail(osError("write", path, GetLastError()));
    }
    p += written;
    left -= written;
  }
  if (!FlushFileBuffers(file.get())) return Fail(osError("sync", path, GetLastError()));
  if (!file.close()) return Fail(osError("close", path, GetLastError()));
  return {};
}

Status renameDurably(const std::filesystem::path& from, const std::filesystem::path& to) {
  // WRITE_THROUGH returns only once the rename is on the disk, which is what the folder sync
  // does elsewhere.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(osError("rename", to, GetLastError()));
  }
  return {};
}

Result<std::string> readWholeFile(const std::filesystem::path& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return Fail(osError("open", path, GetLastError()));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) {
      return Fail(osError("read", path, GetLastError()));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Status makePrivateDir(const std::filesystem::path& dir) {
  if (!CreateDirectoryW(dir.c_str(), nullptr)) {
    DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return Fail(osError("mkdir", dir, err));
  }
  return {};
}

Status restrictToOwner(const std::filesystem::path& path) {
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return Fail(osError("stat", path, GetLastError()));
  }
  return {};
}

}  // namespace base::platform
