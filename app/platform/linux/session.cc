#include "app/platform/linux/session.h"

#include <atomic>
#include <cstdlib>

#include "base/mutex.h"

namespace velkor::linux_platform {
namespace {

base::Mutex& showMutex() {
  static base::Mutex mu;
  return mu;
}
// Guarded by showMutex(); a function-local static cannot carry the annotation.
std::function<void()>& showSlot() {
  static std::function<void()> cb;
  return cb;
}

std::atomic<mode_t> inheritedUmask{022};

}  // namespace

mode_t userUmask() { return inheritedUmask.load(); }
void setUserUmask(mode_t mask) { inheritedUmask.store(mask); }

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool headless() { return env("VELKOR_HEADLESS") == "1"; }
bool hasDisplay() { return !env("DISPLAY").empty() || !env("WAYLAND_DISPLAY").empty(); }

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

// Hands out a copy, so the caller runs the callback after the lock is released; a callback that
// calls setShowCallback itself then cannot deadlock.
std::function<void()> showCallback() {
  base::MutexLock lock(showMutex());
  return showSlot();
}

void setShowCallback(std::function<void()> show) {
  base::MutexLock lock(showMutex());
  showSlot() = std::move(show);
}

}  // namespace velkor::linux_platform
