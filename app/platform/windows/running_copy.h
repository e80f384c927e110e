// How the running copy is reached by the system and by a second start: the single-instance
// mutex's name, the message-only window a second start finds to ask for the program's window, and
// the close request that ends runUI. Internal to platform/windows.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <windows.h>

namespace velkor::windows_platform {

// The named mutex that stands for the lock at `lockFile`: "Local\VelkorWhatsApp.App" for
// instanceLockPath() (one per user session), a name derived from the path for any other file,
// so that a lock in a temporary folder never meets the program's.
std::wstring instanceMutexName(const std::filesystem::path& lockFile);

// The copy that holds the lock makes a message-only window of this class, titled kAppTitle,
// served by a thread of its own until the process ends. A show request posted to it runs the
// handler set below on that thread.
inline constexpr wchar_t kRunningCopyClass[] = L"VelkorWhatsApp.RunningCopy";
inline constexpr UINT kShowRequest = WM_APP + 1;
void startRunningCopyWindow();

// From a second start: finds the running copy's window, lets its process take the foreground
// and asks it to show the program's window. False when no running copy was found.
bool bringRunningCopyForward();

// What a show request does (onShowRequest sets it); empty: nothing.
void setShowHandler(std::function<void()> show);

// closeThisCopy's request, for runUI to end on: a manual-reset event, signalled once the
// request is made (and never reset), and a WM_QUIT posted to the main thread's message queue
// (recorded by prepareMainThread), which ends a message loop there. A console's Ctrl+C, Break
// and close make the same request.
void requestClose();
HANDLE closeRequestedEvent();
void setMainThread(DWORD threadId);

}  // namespace velkor::windows_platform
