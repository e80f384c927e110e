#include "app/platform/linux/desktop_loader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/platform/dialog.h"
#include "app/platform/icon.h"
#include "app/platform/linux/session.h"
#include "app/platform/splash.h"
#include "app/platform/window.h"
#include "base/log.h"
#include "base/mutex.h"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // kernels since 6.3: a memory file that may be mapped executable
#endif

namespace velkor::linux_platform {
namespace {

std::string errnoText() { return std::strerror(errno); }

std::string loaderError() {
  const char* why = ::dlerror();
  return why ? why : "unknown error";
}

base::Status writeAll(int fd, std::span<const std::uint8_t> bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Failf("write: {}", n < 0 ? errnoText() : "nothing written");
    at += static_cast<std::size_t>(n);
  }
  return {};
}

// What the dynamic loader is about to read is the program's own module, byte for byte.
base::Status sameBytes(int fd, std::span<const std::uint8_t> bytes) {
  std::uint8_t buf[64 * 1024];
  std::size_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Failf("read back: {}", errnoText());
    if (n == 0) break;
    if (at + static_cast<std::size_t>(n) > bytes.size() ||
        std::memcmp(buf, bytes.data() + at, static_cast<std::size_t>(n)) != 0)
      return base::Failf("the module read back differs from the program's");
    at += static_cast<std::size_t>(n);
  }
  if (at != bytes.size()) return base::Failf("the module read back is short");
  return {};
}

base::Result<void*> openPath(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return base::Failf("{}", loaderError());
  return handle;
}

// A private folder (0700) holds the file for as long as the loader needs it.
base::Result<void*> openFromFile(std::span<const std::uint8_t> bytes, const char* name) {
  std::string parent = env("XDG_RUNTIME_DIR");
  if (parent.empty()) parent = env("TMPDIR");
  if (parent.empty()) parent = "/tmp";
  std::string folder = parent + "/velkor-module-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return base::Failf("{}: {}", folder, errnoText());
  const std::string path = folder + "/" + name;
  base::Result<void*> opened = base::Failf("{}: not written", path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    opened = base::Failf("{}: {}", path, errnoText());
  } else {
    base::Status st = writeAll(fd, bytes);
    ::close(fd);
    fd = st ? ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (st && fd < 0) st = base::Failf("{}: {}", path, errnoText());
    if (st) st = sameBytes(fd, bytes);
    if (fd >= 0) ::close(fd);
    opened = st ? openPath(path) : base::Result<void*>(base::Fail(st.error()));
    ::unlink(path.c_str());
  }
  ::rmdir(folder.c_str());
  return opened;
}

// Nothing when the system offers no memory file (or no /proc to reach it by), so that the
// caller falls back to a file.
std::optional<base::Result<void*>> openFromMemory(std::span<const std::uint8_t> bytes,
                                                  const char* name) {
  int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::nullopt;
  // Sealed, the file can no longer change: the bytes checked are the bytes loaded.
  base::Status st = writeAll(fd, bytes);
  if (st && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    st = base::Failf("seal: {}", errnoText());
  if (st) st = sameBytes(fd, bytes);
  const std::string path = fmt::format("/proc/self/fd/{}", fd);
  std::optional<base::Result<void*>> opened;
  if (!st) {
    opened = base::Fail(st.error());
  } else if (::access(path.c_str(), R_OK) == 0) {
    opened = openPath(path);
  }
  // The dynamic loader knows a library by the path it was opened by: were the descriptor
  // closed, the next module would get the same number, and the loader would hand back the one
  // it already has. So a loaded module's memory file stays open for the life of the process.
  if (!opened || !*opened) ::close(fd);
  return opened;
}

const char* moduleName(DesktopModuleKind kind) {
  return kind == kDialogsModule ? "velkor-dialogs.so" : "velkor-window.so";
}

// The program's side of the boundary.
void hostLog(const char* text, std::size_t size) { base::logLine({text, size}); }

void hostIconPng(int size, const unsigned char** data, std::size_t* length) {
  std::string_view png = appIconPng(size);
  *data = reinterpret_cast<const unsigned char*>(png.data());
  *length = png.size();
}

int hostAsk(const char* text, std::size_t size, int buttons, int icon, int fallback) {
  return static_cast<int>(ask({text, size}, static_cast<AskButtons>(buttons),
                              static_cast<AskIcon>(icon), static_cast<Answer>(fallback)));
}

void hostOpenInBrowser(const char* url, std::size_t size) { openInBrowser({url, size}); }
void hostStartSplash(const char* text, std::size_t size) { startSplash({text, size}); }

void hostSetProgramWindow(void* window) {
  if (auto dialogs = desktopModule(kDialogsModule)) (*dialogs)->setProgramWindow(window);
}

void hostShowRequested() {
  if (auto show = showCallback()) show();
}

void hostHandledSignals(sigset_t* set) { *set = handledSignals(); }

constexpr DesktopHost kHost{
    .interface = kDesktopInterface,
    .log = hostLog,
    .iconPng = hostIconPng,
    .ask = hostAsk,
    .openInBrowser = hostOpenInBrowser,
    .startSplash = hostStartSplash,
    .closeSplash = closeSplash,
    .uiScale = uiScale,
    .setProgramWindow = hostSetProgramWindow,
    .showRequested = hostShowRequested,
    .handledSignals = hostHandledSignals,
};

// The module's entry, with its interface and its functions checked.
base::Result<const DesktopModule*> enter(void* handle, DesktopModuleKind kind) {
  auto entry = reinterpret_cast<DesktopModuleEntry>(::dlsym(handle, kDesktopModuleEntry));
  if (entry == nullptr) return base::Failf("no {}", kDesktopModuleEntry);
  const DesktopModule* module = entry(&kHost);
  if (module == nullptr || module->interface != kDesktopInterface || module->kind != kind)
    return base::Failf("a module of another interface");
  const bool complete = kind == kDialogsModule
                            ? module->ask && module->startSplash && module->closeSplash &&
                                  module->uiScale && module->setProgramWindow
                            : module->runWindow != nullptr;
  if (!complete) return base::Failf("a module without its functions");
  return module;
}

base::Result<const DesktopModule*> load(DesktopModuleKind kind) {
  std::span<const std::uint8_t> bytes = embeddedDesktopModule(kind);
  if (bytes.empty()) return base::Failf("this build has no desktop");
  auto handle = openModuleBytes(bytes, moduleName(kind), ModuleSource::kMemory);
  if (!handle) return base::Fail(handle.error());
  auto module = enter(*handle, kind);
  if (!module) ::dlclose(*handle);
  return module;
}

base::Mutex& loadMutex() {
  static base::Mutex mu;
  return mu;
}
// Each kind's outcome once tried, index kind - 1. Guarded by loadMutex(); a function-local
// static cannot carry the annotation.
std::optional<base::Result<const DesktopModule*>>& slot(DesktopModuleKind kind) {
  static std::optional<base::Result<const DesktopModule*>> slots[2];
  return slots[kind == kDialogsModule ? 0 : 1];
}

}  // namespace

base::Result<void*> openModuleBytes(std::span<const std::uint8_t> bytes, const char* name,
                                    ModuleSource source) {
  if (source == ModuleSource::kMemory) {
    if (auto opened = openFromMemory(bytes, name)) return std::move(*opened);
  }
  return openFromFile(bytes, name);
}

base::Result<const DesktopModule*> desktopModule(DesktopModuleKind kind) {
  base::Result<const DesktopModule*> outcome = base::Failf("not loaded");
  {
    base::MutexLock lock(loadMutex());
    auto& tried = slot(kind);
    if (tried) return *tried;
    tried = load(kind);
    outcome = *tried;
  }
  // Logged outside the lock: a line in the log may itself ask for a message box.
  if (!outcome) base::logf("{}: {}", moduleName(kind), outcome.error().text());
  return outcome;
}

const DesktopModule* loadedDesktopModule(DesktopModuleKind kind) {
  base::MutexLock lock(loadMutex());
  const auto& tried = slot(kind);
  return tried && *tried ? **tried : nullptr;
}

}  // namespace velkor::linux_platform
