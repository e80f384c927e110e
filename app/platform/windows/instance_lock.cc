// The instance lock: a named mutex that exists while a copy holds a handle to it, and a file
// beside the data that names the holder's process; and a second start's request to the copy
// that holds it.
#include "app/platform/instance_lock.h"

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <windows.h>

#include "app/platform/dialog.h"
#include "app/platform/paths.h"
#include "app/platform/windows/running_copy.h"
#include "app/platform/windows/wide_text.h"
#include "base/log.h"

namespace velkor {
namespace fs = std::filesystem;
using windows_platform::errorText;

namespace {

// Best effort: the mutex is the lock, the file only tells who holds it.
void writeHolder(const fs::path& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    base::logf("instance lock {}: {}", windows_platform::pathToUtf8(path),
               errorText(::GetLastError()));
    return;
  }
  std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  ::WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  ::CloseHandle(file);
}

}  // namespace

fs::path instanceLockPath() { return dataDir() / L"VelkorWhatsApp.lock"; }

LockResult acquireInstanceLock(const fs::path& path, const LockOptions& options) {
  const std::wstring name = windows_platform::instanceMutexName(path);
  for (int attempt = 0;; ++attempt) {
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
    DWORD err = ::GetLastError();
    if (mutex == nullptr) {
      // Not "held elsewhere": the start goes on without the lock.
      base::logf("instance lock {}: {}", windows_platform::toUtf8(name), errorText(err));
      return LockResult::kFailed;
    }
    if (err != ERROR_ALREADY_EXISTS) {
      // Held for the life of the process: the handle is deliberately never closed.
      writeHolder(path);
      windows_platform::startRunningCopyWindow();
      return LockResult::kAcquired;
    }
    ::CloseHandle(mutex);
    if (!options.updated || attempt >= options.retries) return LockResult::kHeldElsewhere;
    std::this_thread::sleep_for(options.interval);
  }
}

// A second start: the running copy's message-only window is asked to show the program.
void showRunningInstance(std::string_view) {
  if (!windows_platform::bringRunningCopyForward())
    base::logf("no running copy answered the request to show itself");
}

void onShowRequest(std::function<void()> show) {
  windows_platform::setShowHandler(std::move(show));
}

}  // namespace velkor
