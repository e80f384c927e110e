#include "app/core/tasks.h"

#include <atomic>

#include <gtest/gtest.h>

namespace velkor {
namespace {

using namespace std::chrono_literals;

TEST(Tasks, StopEndsTheContextAndJoinsEveryTask) {
  std::atomic<int> ended = 0;
  {
    Tasks tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.spawn([&](const base::Context& ctx) {
        ctx.wait(60s);  // a long wait that only the stop cuts short
        ++ended;
      });
    }
    auto before = std::chrono::steady_clock::now();
    tasks.stop();
    EXPECT_EQ(ended, 3) << "stop returns only after every task returned";
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_TRUE(tasks.context().done());

    tasks.spawn([&](const base::Context&) { ended += 100; });  // too late: never started
  }
  EXPECT_EQ(ended, 3);
}

TEST(Tasks, DestructorStopsLikeStop) {
  std::atomic<bool> sawEnd = false;
  {
    Tasks tasks;
    tasks.spawn([&](const base::Context& ctx) { sawEnd = ctx.wait(60s); });
  }
  EXPECT_TRUE(sawEnd);
}

}  // namespace
}  // namespace velkor
