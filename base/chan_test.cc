/*
 * Exercises channels with and without buffer room, after close and under an expiring context, then
 * select() over channels, an event and a context together. Where a second party is needed, a
 * std::jthread plays it and captures the test's locals by reference. Those locals are declared
 * before the thread, so they outlive it.
 */
#include "base/chan.h"

#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Chan, OneSlotChannelDropsSecondTrySend) {
  Chan<int> wake(1);
  EXPECT_TRUE(wake.try_send(1));
  EXPECT_FALSE(wake.try_send(2));
  EXPECT_EQ(wake.try_recv(), 1);
  EXPECT_EQ(wake.try_recv(), std::nullopt);
}

TEST(Chan, UnbufferedTrySendNeedsWaitingReceiver) {
  Chan<int> ch;
  EXPECT_FALSE(ch.try_send(1));
  std::optional<int> got;
  std::jthread receiver([&] { got = ch.recv(); });
  while (!ch.try_send(7)) std::this_thread::sleep_for(1ms);
  receiver.join();
  EXPECT_EQ(got, 7);
}

TEST(Chan, UnbufferedSendWaitsForReceiver) {
  Chan<int> ch;
  std::atomic<bool> sent = false;
  std::jthread sender([&] {
    ch.send(3);
    sent = true;
  });
  // Gives the sender time to reach send(). A sender that has not started yet also leaves sent
  // false, so a slow machine cannot fail the check.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.recv(), 3);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Chan, CloseDrainsThenEnds) {
  Chan<int> ch(4);
  ch.send(1);
  ch.send(2);
  ch.close();
  EXPECT_FALSE(ch.send(3));
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Chan, RecvEndsWithContext) {
  Chan<int> ch;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  EXPECT_EQ(ch.recv(ctx), std::nullopt);
  auto [ctx2, cancel2] = Context::WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(ch.send(1, ctx2)) << "an abandoned unbuffered send delivers nothing";
  EXPECT_EQ(ch.try_recv(), std::nullopt);
}

TEST(Select, ReportsFirstReadySourceOrTimeout) {
  Chan<int> a(1), b(1);
  Event ev;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_EQ(select({ctx.waitable(), &a, &b, &ev}, 5ms), -1);
  b.send(1);
  // Results are positions in the list: b is the third source, so 2, while -1 above meant that 5 ms
  // passed with nothing ready.
  EXPECT_EQ(select({ctx.waitable(), &a, &b, &ev}, 1s), 2);
  // Takes the value out, or b would still be ready in the select that expects ev at 3.
  b.recv();
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    ev.set();
  });
  EXPECT_EQ(select({ctx.waitable(), &a, &b, &ev}), 3);
  cancel();
  EXPECT_EQ(select({ctx.waitable(), &a}), 0);
}

}  // namespace
}  // namespace base
