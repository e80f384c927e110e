// The waiting primitives everything else is built on: a Waitable is anything a task can wait
// for (a context ending, a channel holding a value, an event being set); select() waits for the
// first of several Waitables or a timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

namespace base {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// One waiting task. Waitables notify it when their state changes; the task re-checks.
class Waiter {
 public:
  void notify();
  // Waits until notified or `until` passes (none: no limit). Returns false on time-out.
  bool waitUntil(std::optional<SteadyTime> until);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;  // guarded by mu_
};

class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  // True when a wait on this would end now.
  virtual bool ready() const = 0;
  // A moment at which ready() turns true by itself (a deadline), if any.
  virtual std::optional<SteadyTime> readyAt() const { return std::nullopt; }

  void addWaiter(Waiter* w) const;
  void removeWaiter(Waiter* w) const;

 protected:
  // Call after every change of state that may matter to a waiter.
  void notifyWaiters() const;

 private:
  mutable std::mutex wmu_;
  mutable std::vector<Waiter*> waiters_;  // guarded by wmu_
};

using WaitList = std::initializer_list<const Waitable*>;

// Waits until `pred` holds, re-checking whenever one of `sources` changes, or until `until`.
// Returns pred's last value. Null entries in `sources` are skipped.
template <class Pred>
bool waitFor(Pred pred, WaitList sources, std::optional<SteadyTime> until);

// Waits for the first ready Waitable among `items` (null entries are skipped) and returns its
// index; returns -1 when `timeout` passes first. Without a timeout it waits as long as needed.
int select(WaitList items, std::optional<Duration> timeout = std::nullopt);

// Sleeps for `d`, or less if one of `items` becomes ready. Returns true when it slept through.
bool sleepFor(Duration d, WaitList items = {});

// --- implementation of the template ---

namespace detail {
std::optional<SteadyTime> earliest(std::optional<SteadyTime> a, std::optional<SteadyTime> b);
}

template <class Pred>
bool waitFor(Pred pred, WaitList sources, std::optional<SteadyTime> until) {
  Waiter w;
  for (const Waitable* s : sources)
    if (s) s->addWaiter(&w);
  bool ok;
  for (;;) {
    ok = pred();
    if (ok) break;
    std::optional<SteadyTime> wake = until;
    for (const Waitable* s : sources)
      if (s) wake = detail::earliest(wake, s->readyAt());
    if (!w.waitUntil(wake) && until && std::chrono::steady_clock::now() >= *until) {
      ok = pred();
      break;
    }
  }
  for (const Waitable* s : sources)
    if (s) s->removeWaiter(&w);
  return ok;
}

}  // namespace base
