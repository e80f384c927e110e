// Operating-system services the program needs before and around its start: where its data
// lives, one running copy per user, the session token, message boxes, showing the running copy,
// opening links, the secret used to seal the Gemini key, keeping the machine awake, and the
// window. This header is the whole platform surface; platform_linux.cc implements it for Linux
// desktops.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor {

inline constexpr std::string_view kAppTitle = "Velkor WhatsApp";
inline constexpr std::string_view kVersion = "1.2.0";

// The data folder: $XDG_DATA_HOME/VelkorWhatsApp, else ~/.local/share/VelkorWhatsApp, else the
// relative folder "VelkorWhatsAppData". Only computes the path.
std::filesystem::path dataDir();

// Where the per-user sealing key lives: outside the data folder, so that a copied data folder
// does not carry the means to open its own key.
std::filesystem::path sealKeyPath();

// The path of the running program.
std::string executablePath();

struct StartInfo {
  std::string address;  // always "127.0.0.1:0"
  std::string token;    // 64 lower-case hexadecimal characters
};

// The start sequence: process log, single-instance lock (exits the process with 0 when another
// copy runs, after asking it to show itself), session token. Fails only if the random source
// fails. Must run on the main thread before any other thread exists.
base::Result<StartInfo> platformStart(int argc, char** argv);

// A fresh session token from the secure random source.
base::Result<std::string> makeToken();

// --- single instance ---

enum class LockResult { kAcquired, kHeldElsewhere, kFailed };

struct LockOptions {
  bool updated = false;  // started by the updater: wait for the old copy to let go
  int retries = 60;
  std::chrono::milliseconds interval{250};
};

// Takes the per-user instance lock at `path` and keeps it (and the file, which holds this
// process's id) until the process ends. With `updated`, a held lock is tried again every
// interval, `retries` times, before giving up.
LockResult acquireInstanceLock(const std::filesystem::path& path, const LockOptions& options);
std::filesystem::path instanceLockPath();

// --- message box ---

enum class AskButtons { kOK, kYesNo };
enum class AskIcon { kInfo, kWarning, kQuestion };
enum class Answer { kOK, kYes, kNo };

// The program's message box (right-to-left, titled "Velkor WhatsApp"): a GTK dialog when a
// display is there, else the text on standard error and `fallback` as the answer.
Answer ask(std::string_view text, AskButtons buttons, AskIcon icon, Answer fallback = Answer::kOK);

// Brings the running copy's window forward (the address is accepted and not needed).
void showRunningInstance(std::string_view address);

// Called on the running copy when another start asked it to show itself.
void onShowRequest(std::function<void()> show);

// Opens an address in the user's browser without waiting for it. Only http and https
// addresses are opened.
void openInBrowser(std::string_view url);

// --- keep awake ---

// Holds off system sleep while `set(true)`; `set(false)` lets the system sleep again.
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  virtual void set(bool on) = 0;
};
std::unique_ptr<KeepAwake> systemKeepAwake();

// --- window ---

// Shows the page at `address` and returns when the owner closes the window. `enabled` tells
// whether the assistant is on. Without a window (VELKOR_HEADLESS=1, or no display) it prints
// "Velkor WhatsApp is running at <address>" and waits for SIGINT or SIGTERM.
void runUI(const std::string& address, std::function<bool()> enabled);

}  // namespace velkor
