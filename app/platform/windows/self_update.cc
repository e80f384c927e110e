// The self-update's file swap and hand-over on Windows. The running program's file cannot be
// deleted or overwritten, but it can be renamed: the swap renames it aside, and the new copy
// deletes it once this one has exited (the new copy waits for the instance lock first).
#include "app/platform/self_update.h"

#include <array>
#include <vector>

#include <windows.h>

#include "app/platform/windows/command_line.h"
#include "app/platform/windows/running_copy.h"
#include "app/platform/windows/wide_text.h"

namespace velkor {
namespace fs = std::filesystem;
using windows_platform::errorText;
using windows_platform::pathToUtf8;

namespace {

// Copies of the standard handles the new copy may inherit, and nothing else: only these are
// made inheritable and named in the start's handle list, so the listening socket and the
// instance mutex stay behind even if some library made them inheritable.
class StandardHandles {
 public:
  StandardHandles() {
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      HANDLE own = ::GetStdHandle(which);
      HANDLE copy = nullptr;
      if (own != nullptr && own != INVALID_HANDLE_VALUE &&
          ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                            DUPLICATE_SAME_ACCESS))
        copies_.push_back(copy);
      else
        copy = nullptr;
      slots_.push_back(copy);
    }
  }
  ~StandardHandles() {
    for (HANDLE h : copies_) ::CloseHandle(h);
  }
  bool any() const { return !copies_.empty(); }
  HANDLE slot(int i) const { return slots_[static_cast<std::size_t>(i)]; }
  std::vector<HANDLE>& list() { return copies_; }

 private:
  std::vector<HANDLE> copies_;  // the distinct inheritable handles
  std::vector<HANDLE> slots_;   // input, output, error; null when there is none
};

// 0 when started, else the system's error code.
DWORD startDetached(const fs::path& exe, std::wstring commandLine, DWORD jobFlag) {
  StandardHandles handles;
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  std::vector<unsigned char> attributes;
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | jobFlag;
  if (handles.any()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size) ||
        !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     handles.list().data(), handles.list().size() * sizeof(HANDLE),
                                     nullptr, nullptr))
      return ::GetLastError();
    info.lpAttributeList = list;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = handles.slot(0);
    info.StartupInfo.hStdOutput = handles.slot(1);
    info.StartupInfo.hStdError = handles.slot(2);
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION process{};
  BOOL started = ::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr,
                                  handles.any() ? TRUE : FALSE, flags, nullptr, nullptr,
                                  &info.StartupInfo, &process);
  DWORD err = ::GetLastError();
  if (info.lpAttributeList) ::DeleteProcThreadAttributeList(info.lpAttributeList);
  if (!started) return err != 0 ? err : ERROR_GEN_FAILURE;
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return 0;
}

}  // namespace

fs::path oldProgramPath(const fs::path& exe) { return fs::path(exe.native() + L".old"); }

base::Status restoreProgram(const fs::path& exe) {
  ::DeleteFileW(exe.c_str());  // absent is fine; a failure shows in the rename
  if (!::MoveFileExW(oldProgramPath(exe).c_str(), exe.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return base::Failf("restore {}: {}", pathToUtf8(exe), errorText(::GetLastError()));
  return {};
}

base::Status swapInProgram(const fs::path& exe, const fs::path& newFile) {
  ::DeleteFileW(oldProgramPath(exe).c_str());  // a copy still running from it keeps it: see below
  if (!::MoveFileExW(exe.c_str(), oldProgramPath(exe).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return base::Failf("set aside {}: {}", pathToUtf8(exe), errorText(::GetLastError()));
  if (::MoveFileExW(newFile.c_str(), exe.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return {};
  base::Error swap =
      base::Errorf("put {} in place: {}", pathToUtf8(newFile), errorText(::GetLastError()));
  if (auto back = restoreProgram(exe); !back)
    return base::Fail(base::Errorf("{}; {}", swap.text(), back.error().text()));
  return base::Fail(swap);
}

base::Status startUpdatedCopy(const fs::path& exe) {
  std::wstring line = windows_platform::commandLine({exe.native(), L"--updated"});
  // Out of this process's job where the job allows it, so that the new copy outlives a job that
  // ends with this one; a job that forbids it refuses the flag, and the copy starts inside.
  DWORD err = startDetached(exe, line, CREATE_BREAKAWAY_FROM_JOB);
  if (err == ERROR_ACCESS_DENIED) err = startDetached(exe, line, 0);
  if (err != 0) return base::Failf("start {}: {}", pathToUtf8(exe), errorText(err));
  return {};
}

void closeThisCopy() { windows_platform::requestClose(); }

bool sameProgramPath(const fs::path& a, const fs::path& b) {
  auto full = [](const fs::path& p) {
    DWORD n = ::GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
    if (n == 0) return p.native();
    std::wstring out(n, L'\0');
    n = ::GetFullPathNameW(p.c_str(), n, out.data(), nullptr);
    out.resize(n);
    return out;
  };
  std::wstring x = full(a), y = full(b);
  return ::CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(),
                                static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace velkor
