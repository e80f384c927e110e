#include "base/tasks.h"

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/context.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, StopEndsTheContextAndJoinsEveryTask) {
  std::atomic<int> ended = 0;
  {
    TaskGroup tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.spawn([&](const Context& ctx) {
        ctx.wait(60s);  // a long wait that only the stop cuts short
        ++ended;
      });
    }
    auto before = std::chrono::steady_clock::now();
    tasks.stop();
    EXPECT_EQ(ended, 3) << "stop returns only after every task returned";
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_TRUE(tasks.context().done());

    tasks.spawn([&](const Context&) { ended += 100; });  // too late: never started
  }
  EXPECT_EQ(ended, 3);
}

// A long run starts a task for every campaign: a finished one is joined at the next start,
// so the threads kept never grow with the number of tasks started.
TEST(TaskGroup, FinishedTasksAreJoinedAtTheNextSpawn) {
  TaskGroup tasks;
  tasks.spawn([](const Context& ctx) { ctx.wait(60s); });  // a long-lived loop
  for (int i = 0; i < 20; ++i) {
    auto ended = std::make_shared<Event>();
    tasks.spawn([ended](const Context&) { ended->set(); });
    ASSERT_TRUE(ended->wait(Context::Background(), 10s));
  }
  // Each start joins the threads that have left by then; a thread may take a moment to leave
  // after its task returned, so a few more starts settle it.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (tasks.size() > 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    tasks.spawn([](const Context&) {});
  }
  EXPECT_LE(tasks.size(), 2u) << "the loop and the last task at most, not every task started";
}

TEST(TaskGroup, DestructorStopsLikeStop) {
  std::atomic<bool> sawEnd = false;
  {
    TaskGroup tasks;
    tasks.spawn([&](const Context& ctx) { sawEnd = ctx.wait(60s); });
  }
  EXPECT_TRUE(sawEnd);
}

TEST(TaskGroup, ATaskMayJoinTheGroupAndTheOwnerJoinsIt) {
  std::atomic<int> ran{0};
  Event release;
  {
    TaskGroup group;
    group.spawn([&] {
      release.wait();
      ++ran;
    });
    group.spawn([&] {
      group.joinAll();  // joins the first task, skips itself
      ++ran;
    });
    release.set();
  }  // the destructor joins the second task
  EXPECT_EQ(ran.load(), 2);
}

TEST(TaskGroup, ClosedGroupStartsNothing) {
  TaskGroup group;
  group.close();
  EXPECT_FALSE(group.spawn([] {}));
  EXPECT_EQ(group.size(), 0u);
}

}  // namespace
}  // namespace base
