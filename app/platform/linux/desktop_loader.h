// The program's desktop modules (desktop_module.h), carried inside the executable and loaded
// from memory the first time something is shown, so that a headless run maps none of GTK,
// WebKitGTK, Cairo, Pango or X11, and a machine without WebKitGTK still starts the program.
// Internal to platform/linux.
#pragma once

#include <cstdint>
#include <span>

#include "app/platform/linux/desktop_module.h"
#include "base/error.h"

namespace velkor::linux_platform {

// The module of `kind`, loaded on the first call: its bytes are copied into a sealed memory
// file (a private temporary file where the system has none), checked to be exactly the bytes
// this program carries, and opened from there; nothing is loaded from a path another program
// could have written. A failure (a library the module needs is missing, a module of another
// interface) is logged once, kept, and returned on every later call. Any thread may call it.
base::Result<const DesktopModule*> desktopModule(DesktopModuleKind kind);

// The module of `kind` if it is loaded already, else null; never loads it.
const DesktopModule* loadedDesktopModule(DesktopModuleKind kind);

// Where openModuleBytes puts the bytes for the dynamic loader.
enum class ModuleSource {
  kMemory,  // a sealed memory file; a private temporary file where the system has none
  kFile,    // a private temporary file, removed as soon as the library is open
};

// Opens `bytes` as a shared library (RTLD_NOW, RTLD_LOCAL) named `name` (no slash), after
// checking that what the loader will read is exactly `bytes`. Returns the handle; the error is
// the dynamic loader's or the system's. desktopModule uses kMemory; tests reach kFile.
base::Result<void*> openModuleBytes(std::span<const std::uint8_t> bytes, const char* name,
                                    ModuleSource source);

// The module's bytes as the build embedded them; empty when this build has no desktop.
// Defined by the build (cmake/embed_modules.cmake).
std::span<const std::uint8_t> embeddedDesktopModule(DesktopModuleKind kind);

}  // namespace velkor::linux_platform
