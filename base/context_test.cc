/*
 * Checks how an end travels through a tree of contexts and how it wakes a wait. Three generations
 * show that cancelling the middle one reaches down but not up. The wait tests allow seconds for an
 * end that is due after 10 or 20 ms.
 */
#include "base/context.h"

#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenNotParent) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = Context::WithCancel(child);

  cancelChild();
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(Is(*grandchild.err(), kErrCanceled));

  auto [late, cancelLate] = Context::WithCancel(child);
  EXPECT_TRUE(late.done()) << "a child of an ended context starts ended";
}

TEST(Context, DeadlineEndsWaitWithDeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.wait(5s));
  // Shows that the wait returned near the 20 ms deadline and not at its own limit of 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(Is(*ctx.err(), kErrDeadlineExceeded));
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), 10ms);
  // The child asks for one hour, but the parent's 10 ms comes first, so both must report the same
  // time point.
  auto [child, c2] = Context::WithTimeout(parent, 1h);
  EXPECT_EQ(child.deadline(), parent.deadline());
}

TEST(Context, CancelFromAnotherThreadWakesWaiter) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_TRUE(ctx.wait(10s));
  EXPECT_TRUE(ctx.stopToken().stop_requested());
}

}  // namespace
}  // namespace base
