/*
 * Connects state changes to sleeping tasks. waitFor() registers a Waiter with its sources, tests
 * its condition, then sleeps until a source notifies it or a deadline comes, and tests again.
 */
#include "base/wait.h"

#include <algorithm>

namespace base {

void Waiter::notify() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Waiter::waitUntil(std::optional<SteadyTime> until) {
  std::unique_lock lock(mu_);
  bool fired;
  if (until) {
    fired = cv_.wait_until(lock, *until, [&] { return fired_; });
  } else {
    cv_.wait(lock, [&] { return fired_; });
    fired = true;
  }
  // The flag stays set until a wait consumes it, so a notification arriving between the condition
  // check and the sleep is not lost.
  fired_ = false;
  return fired;
}

void Waitable::addWaiter(Waiter* w) const {
  std::lock_guard lock(wmu_);
  waiters_.push_back(w);
}

void Waitable::removeWaiter(Waiter* w) const {
  std::lock_guard lock(wmu_);
  std::erase(waiters_, w);
}

// Holding wmu_ throughout makes removeWaiter() block until the loop ends, so a Waiter on
// waitFor()'s stack cannot vanish while being notified.
void Waitable::notifyWaiters() const {
  std::lock_guard lock(wmu_);
  for (Waiter* w : waiters_) w->notify();
}

namespace detail {
std::optional<SteadyTime> earliest(std::optional<SteadyTime> a, std::optional<SteadyTime> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}
}  // namespace detail

int select(WaitList items, std::optional<Duration> timeout) {
  std::optional<SteadyTime> until;
  if (timeout) until = std::chrono::steady_clock::now() + *timeout;
  int found = -1;
  waitFor(
      [&] {
        int i = 0;
        for (const Waitable* item : items) {
          if (item && item->ready()) {
            found = i;
            return true;
          }
          // Null entries count too: {nullptr, &e} yields 1 for e.
          ++i;
        }
        return false;
      },
      items, until);
  return found;
}

bool sleepFor(Duration d, WaitList items) { return select(items, d) == -1; }

}  // namespace base
