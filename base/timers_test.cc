#include "base/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/chan.h"
#include "base/testing/fake_timers.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(FakeTimers, AdvanceWakesOnlyTheWaitsThatBecameDue) {
  testing::FakeTimers timers;
  std::atomic<int> woke{0};
  std::thread shortWait([&] {
    auto a = timers.after(2s);
    select({a.get()});
    woke |= 1;
  });
  std::thread longWait([&] {
    auto a = timers.after(5s);
    select({a.get()});
    woke |= 2;
  });
  // Both alarms must exist before the clock moves, since one made after the advance would count
  // its delay from the later time.
  ASSERT_TRUE(timers.waitForAlarms(2));
  timers.advance(2s);
  shortWait.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(timers.pending(), std::vector<Duration>{3s});
  timers.advance(3s);
  longWait.join();
  // Each thread sets its own bit, so 1 | 2 = 3 shows that both woke.
  EXPECT_EQ(woke.load(), 3);
  EXPECT_TRUE(timers.after(0s)->ready());
}

TEST(FakeTimers, AWaitEndsByItsOtherWakeUpWithoutTheClockMoving) {
  testing::FakeTimers timers;
  Event e;
  std::thread t([&] { e.set(); });
  auto a = timers.after(1h);
  EXPECT_EQ(select({a.get(), &e}), 1);
  t.join();
}

}  // namespace
}  // namespace base
