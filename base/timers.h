// Timers: the monotonic clock and the waits of every time rule (time-outs, intervals, delays),
// behind one interface so that tests can move time by hand instead of sleeping through it.
// Code with a timer asks its Timers for an Alarm and waits for it with select() next to its
// other wake-ups (a context, a channel, an event).
#pragma once

#include <chrono>
#include <memory>

#include "base/time.h"
#include "base/wait.h"

namespace base {

// Ready once its deadline has passed on the clock of the Timers that made it. An Alarm must not
// outlive its Timers.
class Alarm : public Waitable {
 public:
  // Lets the owning Timers wake the tasks waiting on this alarm.
  void fire() const { notifyWaiters(); }
};

class Timers {
 public:
  virtual ~Timers() = default;

  // Monotonic time: only differences mean something.
  virtual SteadyTime now() const = 0;
  // Wall-clock time, moving with now().
  virtual Time wallNow() const = 0;
  // An alarm that becomes ready `after` from now (at once when `after` is not positive).
  virtual std::unique_ptr<Alarm> after(Duration after) = 0;
};

// The machine's clocks.
Timers& realTimers();

}  // namespace base
