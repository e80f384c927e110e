#include "app/core/loops.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace velkor {
namespace {

using namespace std::chrono_literals;

TEST(AgentLoop, BurstOfWakeupsDuringPassCausesOneExtraPass) {
  base::Chan<bool> wake(1);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Event firstPassRunning, releaseFirstPass, secondPassDone;
  std::atomic<int> passes = 0;
  std::jthread loop([&, ctx = ctx] {
    runTicking(ctx, wake, 1h, [&] {
      int n = ++passes;
      if (n == 1) {
        firstPassRunning.set();
        releaseFirstPass.wait();
      } else if (n == 2) {
        secondPassDone.set();
      }
      return kNoPassDue;
    });
  });
  firstPassRunning.wait();
  for (int i = 0; i < 10; ++i) wake.try_send(true);  // what poke() does
  releaseFirstPass.set();
  ASSERT_TRUE(secondPassDone.wait(base::Context::Background(), 5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(passes, 2);
  cancel();
}

TEST(AgentLoop, TicksRunPassesAndCancelStops) {
  base::Chan<bool> wake(1);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> passes = 0;
  base::Event third;
  std::jthread loop([&, ctx = ctx] {
    runTicking(ctx, wake, 5ms, [&] {
      if (++passes == 3) third.set();
      return kNoPassDue;
    });
  });
  ASSERT_TRUE(third.wait(base::Context::Background(), 5s));
  cancel();
  loop.join();
  int after = passes;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(passes, after);
}

// A pass that says when the next one is due gets it then, long before the tick; the tick still
// comes after that.
TEST(AgentLoop, APassDueBeforeTheTickRunsWhenDue) {
  base::Chan<bool> wake(1);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> passes = 0;
  base::Event second;
  std::jthread loop([&, ctx = ctx] {
    runTicking(ctx, wake, 1h, [&] {
      if (++passes == 2) second.set();
      return passes == 1 ? base::Duration(20ms) : kNoPassDue;
    });
  });
  ASSERT_TRUE(second.wait(base::Context::Background(), 5s)) << "the due pass never ran";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(passes, 2) << "nothing else was due before the tick";
  cancel();
}

class RecordingKeepAwake : public KeepAwake {
 public:
  bool set(bool on) override {
    std::lock_guard lock(mu);
    calls.push_back(on);
    return !on || granted;
  }
  std::vector<bool> snapshot() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<bool> calls;
  bool granted = true;
};

TEST(AwakeLoop, SwitchingOffReleasesAtNextRenewalAndAtEnd) {
  RecordingKeepAwake keeper;
  std::atomic<bool> enabled = true;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::jthread loop([&, ctx = ctx] { runKeepAwake(ctx, keeper, 10ms, [&] { return enabled.load(); }); });
  while (keeper.snapshot().empty()) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(keeper.snapshot().front());
  enabled = false;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (keeper.snapshot().back() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(keeper.snapshot().back());
  // A round before the cancel may hold the request again; the last call must be a release either
  // way.
  enabled = true;
  cancel();
  loop.join();
  EXPECT_FALSE(keeper.snapshot().back()) << "released when the loop ends";
}

// A machine that may sleep is told once, not at every renewal, and not while the assistant is off.
TEST(AwakeLoop, RefusedRequestIsReportedOnceWhileOn) {
  RecordingKeepAwake keeper;
  keeper.granted = false;
  std::atomic<bool> enabled = false;
  std::atomic<int> told = 0;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::jthread loop([&, ctx = ctx] {
    runKeepAwake(ctx, keeper, 1ms, [&] { return enabled.load(); }, [&] { ++told; });
  });
  while (keeper.snapshot().size() < 3) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(told, 0) << "off: nothing was asked of the system";
  enabled = true;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (told == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::size_t seen = keeper.snapshot().size();
  while (keeper.snapshot().size() < seen + 5) std::this_thread::sleep_for(1ms);
  cancel();
  loop.join();
  EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace velkor
