#include "app/platform/windows/running_copy.h"

#include <atomic>
#include <cstdint>
#include <thread>

#include <fmt/format.h>

#include "app/core/version.h"
#include "app/platform/instance_lock.h"
#include "app/platform/windows/wide_text.h"
#include "base/log.h"
#include "base/mutex.h"

namespace velkor::windows_platform {
namespace {

base::Mutex& showMutex() {
  static base::Mutex mu;
  return mu;
}
// Guarded by showMutex(); a function-local static cannot carry the annotation.
std::function<void()>& showSlot() {
  static std::function<void()> show;
  return show;
}

std::atomic<DWORD> mainThread{0};

LRESULT CALLBACK runningCopyProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == kShowRequest) {
    std::function<void()> show;
    {
      base::MutexLock lock(showMutex());
      show = showSlot();
    }
    if (show) show();
    return 0;
  }
  if (message == WM_DESTROY) {
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(window, message, w, l);
}

// The window's thread, owned by this object: joined when the process's statics go.
class RunningCopyWindow {
 public:
  RunningCopyWindow() {
    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this, ready] { serve(ready); });
    ::WaitForSingleObject(ready, INFINITE);
    ::CloseHandle(ready);
  }
  ~RunningCopyWindow() {
    if (threadId_ != 0) ::PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serve(HANDLE ready) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = runningCopyProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kRunningCopyClass;
    ::RegisterClassExW(&wc);
    // Message-only: never shown, not among the desktop's windows, and found only by a search
    // among message-only windows by class and title.
    HWND window = ::CreateWindowExW(0, kRunningCopyClass, toWide(kAppTitle).c_str(), 0, 0, 0, 0,
                                    0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    if (window == nullptr) {
      base::logf("running copy window: {}", errorText(::GetLastError()));
      ::SetEvent(ready);
      return;
    }
    // The queue exists once a window does; the id is published before ready is signalled.
    threadId_ = ::GetCurrentThreadId();
    ::SetEvent(ready);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    ::DestroyWindow(window);
  }

  std::thread thread_;
  DWORD threadId_ = 0;  // written before ready is signalled, read after
};

HANDLE makeCloseEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

}  // namespace

std::wstring instanceMutexName(const std::filesystem::path& lockFile) {
  if (lockFile == instanceLockPath()) return L"Local\\VelkorWhatsApp.App";
  // FNV-1a over the path as the system compares names (letter case folded).
  std::wstring name = lockFile.native();
  ::CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
  std::uint64_t h = 14695981039346656037ull;
  for (wchar_t c : name) {
    h ^= static_cast<std::uint16_t>(c);
    h *= 1099511628211ull;
  }
  return toWide(fmt::format("Local\\VelkorWhatsApp.App.{:016x}", h));
}

void startRunningCopyWindow() { static RunningCopyWindow window; }

bool bringRunningCopyForward() {
  const std::wstring title = toWide(kAppTitle);
  // This process's own window, if it has one, is passed over: it is not "the running copy".
  for (HWND window = nullptr;;) {
    window = ::FindWindowExW(HWND_MESSAGE, window, kRunningCopyClass, title.c_str());
    if (window == nullptr) return false;
    DWORD pid = 0;
    ::GetWindowThreadProcessId(window, &pid);
    if (pid == ::GetCurrentProcessId()) continue;
    // Only the foreground process may hand the foreground on; this start, just launched by the
    // owner, is it.
    if (pid != 0) ::AllowSetForegroundWindow(pid);
    return ::PostMessageW(window, kShowRequest, 0, 0) != 0;
  }
}

void setShowHandler(std::function<void()> show) {
  base::MutexLock lock(showMutex());
  showSlot() = std::move(show);
}

HANDLE closeRequestedEvent() {
  static const HANDLE event = makeCloseEvent();
  return event;
}

void setMainThread(DWORD threadId) { mainThread.store(threadId); }

void requestClose() {
  ::SetEvent(closeRequestedEvent());
  if (DWORD id = mainThread.load(); id != 0) ::PostThreadMessageW(id, WM_QUIT, 0, 0);
}

}  // namespace velkor::windows_platform
