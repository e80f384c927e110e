#include "app/core/tasks.h"

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/chan.h"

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

// A long run starts a task for every campaign: a finished one is joined at the next start,
// so the threads kept never grow with the number of tasks started.
TEST(Tasks, FinishedTasksAreJoinedAtTheNextSpawn) {
  Tasks tasks;
  tasks.spawn([](const base::Context& ctx) { ctx.wait(60s); });  // a long-lived loop
  for (int i = 0; i < 20; ++i) {
    auto ended = std::make_shared<base::Event>();
    tasks.spawn([ended](const base::Context&) { ended->set(); });
    ASSERT_TRUE(ended->wait(base::Context::Background(), 10s));
  }
  // Each start joins the threads that have left by then; a thread may take a moment to leave
  // after its task returned, so a few more starts settle it.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (tasks.held() > 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    tasks.spawn([](const base::Context&) {});
  }
  EXPECT_LE(tasks.held(), 2u) << "the loop and the last task at most, not every task started";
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
