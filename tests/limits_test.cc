// The real program at the edges of what the system gives it: few file descriptors, a huge log
// left by the previous run.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/testing/file_identity.h"
#include "base/testing/raw_client.h"
#include "base/testing/temp_dir.h"
#include "tests/program.h"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;
using base::testing::RawClient;
using base::testing::Resource;
using base::testing::TempDir;
using Clock = std::chrono::steady_clock;

// The peak resident memory of process `pid` in bytes, or 0 when the system does not tell.
std::uint64_t peakResident(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (status >> word) {
    if (word == "VmHWM:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib << 10;
    }
  }
  return 0;
}

// With 256 descriptors, a few hundred connections that never send a head, reopened as soon as
// they are closed, would hold every descriptor the program has. The owner's page, with its
// cookie, still gets every answer at once.
TEST(Limits, TheOwnersPageAnswersWhileIdleConnectionsCrowdTheDescriptorLimit) {
  TempDir home;
  Program app(home.path());
  app.limits().push_back({Resource::kOpenFiles, 256});
  app.start();
  auto address = app.waitRunning(60s);
  ASSERT_TRUE(address) << app.stderrText();
  auto session = openSession(*address);
  ASSERT_TRUE(session);

  constexpr int kCrowd = 300;
  std::atomic<int> opened = 0;
  std::atomic<bool> done = false;
  std::jthread crowd([&] {
    std::vector<std::unique_ptr<RawClient>> conns(kCrowd);
    while (!done) {
      for (auto& c : conns) {
        if (done) return;
        // (A wait shorter than 2 ms rounds down to none.)
        if (c && c->connected() && !c->closedWithin(2ms)) continue;
        c = std::make_unique<RawClient>(session->port);
        ++opened;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  for (auto until = Clock::now() + 20s; opened < kCrowd * 2 && Clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_GE(opened, kCrowd * 2) << "the crowd did not get going";

  auto pageHeaders = session->headers();
  httplib::Headers headers(pageHeaders.begin(), pageHeaders.end());
  for (int i = 0; i < 6; ++i) {
    httplib::Client page("127.0.0.1", session->port);  // a new connection each time
    page.set_connection_timeout(5s);
    page.set_read_timeout(5s);
    auto began = Clock::now();
    auto res = page.Get("/api/status", headers);
    auto took = Clock::now() - began;
    ASSERT_TRUE(res) << "request " << i << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << i;
    EXPECT_LT(took, 5s) << i;
    std::this_thread::sleep_for(500ms);
  }
  done = true;
  crowd.join();
  app.signal(Signal::kTerminate);
  EXPECT_EQ(app.wait(30s), 0);
}

// A previous run's log of 3 GiB (sparse: it takes no disk) is kept as velkor.log.1 by renaming
// it, so the start reads none of it and fits in a 2 GiB address space. (The address-space limit
// cannot be set on a sanitizer build, whose shadow memory alone is larger; there the peak
// resident memory shows the same.)
TEST(Limits, AHugePreviousLogIsKeptWithoutBeingRead) {
  constexpr std::uint64_t kHuge = 3ull << 30;
  TempDir home;
  Program app(home.path());
  std::filesystem::create_directories(app.dataDir());
  auto log = app.dataDir() / "velkor.log";
  std::ofstream(log) << "previous run\n";
  std::filesystem::resize_file(log, kHuge);
  std::uint64_t previous = base::testing::fileIdentity(log);
#ifndef __SANITIZE_ADDRESS__
  app.limits().push_back({Resource::kAddressSpace, 2ull << 30});
#endif
  app.start();
  ASSERT_TRUE(app.waitRunning(60s)) << app.stderrText();

  auto kept = app.dataDir() / "velkor.log.1";
  EXPECT_EQ(base::testing::fileIdentity(kept), previous);
  EXPECT_EQ(std::filesystem::file_size(kept), kHuge);
  EXPECT_LT(std::filesystem::file_size(log), 4096u);
  EXPECT_LT(peakResident(app.pid()), 1ull << 30);
  app.signal(Signal::kTerminate);
  EXPECT_EQ(app.wait(30s), 0);
}

}  // namespace
}  // namespace velkor::testing
