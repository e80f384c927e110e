// The desktop modules as the program carries them, and the two ways they reach the loader.
#include "app/platform/linux/desktop_loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace velkor::linux_platform {
namespace {

using base::testing::ScopedEnv;
using base::testing::TempDir;

bool emptyFolder(const std::filesystem::path& dir) {
  return std::filesystem::is_empty(dir);
}

// Each module the build embedded is loaded and answers as the kind it was embedded as, with
// every function the program calls.
TEST(DesktopModules, EachEmbeddedModuleLoadsAsItsKind) {
  for (DesktopModuleKind kind : {kDialogsModule, kWindowModule}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ASSERT_FALSE(embeddedDesktopModule(kind).empty()) << "built without the desktop libraries";
    auto module = desktopModule(kind);
    ASSERT_TRUE(module) << module.error().text();
    EXPECT_EQ((*module)->kind, kind);
    EXPECT_EQ(loadedDesktopModule(kind), *module);
    EXPECT_EQ((*module)->runWindow != nullptr, kind == kWindowModule);
    EXPECT_EQ((*module)->ask != nullptr, kind == kDialogsModule);
  }
}

// From memory or, where the system has no memory file, from a private file that is gone as
// soon as the library is open; bytes that are no library are refused either way and leave
// nothing behind.
TEST(DesktopModules, OpensFromMemoryOrATemporaryFileAndLeavesNothing) {
  TempDir runtime;
  ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  const auto module = embeddedDesktopModule(kDialogsModule);
  ASSERT_FALSE(module.empty());
  const std::string junk = "\x7f" "ELF but nothing more";
  const std::span<const std::uint8_t> notALibrary(
      reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size());
  struct Case {
    ModuleSource source;
    const char* name;
  } cases[] = {{ModuleSource::kMemory, "memory.so"}, {ModuleSource::kFile, "file.so"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = openModuleBytes(module, c.name, c.source);
    ASSERT_TRUE(handle) << handle.error().text();
    EXPECT_NE(::dlsym(*handle, kDesktopModuleEntry), nullptr);
    EXPECT_TRUE(emptyFolder(runtime.path()));

    auto refused = openModuleBytes(notALibrary, c.name, c.source);
    EXPECT_FALSE(refused);
    EXPECT_TRUE(emptyFolder(runtime.path()));
  }
}

}  // namespace
}  // namespace velkor::linux_platform
