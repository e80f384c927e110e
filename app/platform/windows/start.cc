// The system's part of the start sequence on Windows.
#include "app/platform/start.h"

#include <windows.h>
#include <bcrypt.h>

#include <fmt/format.h>

#include "app/platform/windows/running_copy.h"

namespace velkor {
namespace {

// A console's Ctrl+C, Break and close window end the program the way its own close does. The
// system calls this on a thread of its own.
BOOL WINAPI onConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      windows_platform::requestClose();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// The process heap already hands blocks of half a megabyte and more to the system apiece and
// back when freed, so there is no threshold to set. What is left is the main thread (runUI's,
// which closeThisCopy's request reaches) and the console's control events.
void prepareMainThread() {
  // A thread has a message queue only once it asks for messages, and a message posted before
  // that is lost: make the queue now, so that a close asked for before runUI's loop still ends
  // it.
  MSG msg;
  ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  windows_platform::setMainThread(::GetCurrentThreadId());
  ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

// A per-user profile folder (APPDATA, LOCALAPPDATA) is already closed to other users, and what
// is created in it inherits that: nothing to narrow, and programs started for the user get the
// same rule anyway.
void keepNewFilesPrivate() {}

base::Status secureRandom(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - got, 1u << 30));
    NTSTATUS status =
        ::BCryptGenRandom(nullptr, out.data() + got, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status))
      return base::Failf("random source: status {:#x}", static_cast<unsigned long>(status));
    got += chunk;
  }
  return {};
}

}  // namespace velkor
