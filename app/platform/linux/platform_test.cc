#include "app/platform/instance_lock.h"
#include "app/platform/memory.h"
#include "app/platform/paths.h"

#include <fcntl.h>
#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using base::testing::ScopedEnv;
using base::testing::TempDir;

// Anonymous memory resident now, in KiB.
long residentAnonKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  return -1;
}

// Freed blocks between live ones leave holes the allocator keeps on its own; they go back.
TEST(Platform, FreedMemoryInsideAHeapGoesBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own heaps";
#endif
  constexpr std::size_t kBlocks = 32 * 1024, kBlock = 1024;  // 32 MiB
  std::vector<char*> blocks;
  long before = 0, freed = 0;
  // On a thread of its own: its arena is trimmed only from the top by free().
  std::thread([&] {
    for (std::size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(new char[kBlock]);
      std::fill_n(blocks.back(), kBlock, 'x');
    }
    before = residentAnonKiB();
    for (std::size_t i = 0; i < kBlocks; ++i)
      if (i % 64 != 63) delete[] std::exchange(blocks[i], nullptr);
    freed = residentAnonKiB();
  }).join();
  releaseFreeMemory();
  const long after = residentAnonKiB();
  for (char* b : blocks) delete[] b;
  ASSERT_GT(before, 32 * 1024);
  EXPECT_GT(freed, before - 4 * 1024) << "free() alone returned the holes: nothing to show";
  EXPECT_LT(after, freed - 16 * 1024) << "before " << before << ", after free " << freed;
}

TEST(Platform, DataDirFollowsXdgThenHomeThenRelative) {
  ScopedEnv env;
  env.set("XDG_DATA_HOME", "/x/data");
  env.set("HOME", "/home/owner");
  EXPECT_EQ(dataDir(), "/x/data/VelkorWhatsApp");
  env.set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(dataDir(), "/home/owner/.local/share/VelkorWhatsApp");
  env.set("HOME", std::nullopt);
  EXPECT_EQ(dataDir(), "VelkorWhatsAppData");
}

// Holds the lock through a separate open file, as another process would.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& p)
      : fd_(::open(p.c_str(), O_RDWR | O_CREAT, 0600)) {
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~LockHolder() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

TEST(Platform, SecondCopyIsToldAnotherHoldsTheLock) {
  TempDir tmp;
  auto path = tmp.path() / "app.lock";
  LockHolder first(path);
  EXPECT_EQ(acquireInstanceLock(path, {}), LockResult::kHeldElsewhere);
}

TEST(Platform, UpdatedCopyRetriesUntilOldCopyLetsGo) {
  TempDir tmp;
  auto path = tmp.path() / "app.lock";
  LockHolder old(path);
  std::jthread releaser([&] {
    std::this_thread::sleep_for(30ms);
    old.release();
  });
  LockOptions options{.updated = true, .retries = 60, .interval = 5ms};
  EXPECT_EQ(acquireInstanceLock(path, options), LockResult::kAcquired);
  EXPECT_EQ(std::stoi(*base::readFile(path)), ::getpid());
}

TEST(Platform, UpdatedCopyGivesUpAfterRetries) {
  TempDir tmp;
  auto path = tmp.path() / "app.lock";
  LockHolder old(path);
  auto start = std::chrono::steady_clock::now();
  LockOptions options{.updated = true, .retries = 4, .interval = 5ms};
  EXPECT_EQ(acquireInstanceLock(path, options), LockResult::kHeldElsewhere);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms) << "four waits before giving up";
}

TEST(Platform, UnusableLockPathDoesNotBlockTheStart) {
  EXPECT_EQ(acquireInstanceLock("/nonexistent-dir/app.lock", {}), LockResult::kFailed);
}

}  // namespace
}  // namespace velkor
