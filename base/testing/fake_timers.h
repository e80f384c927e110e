// Timers that move only when a test says so. Tasks waiting on an alarm of these timers wake when
// advance() carries the clock past the alarm's deadline. waitForAlarms() lets a test wait (in
// real time, with a limit) until the code under test has started the waits it expects, so that
// the next advance() is sure to find them. Tests only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/timers.h"

namespace base::testing {

class FakeTimers final : public Timers {
 public:
  // The wall clock starts at `wallStart`; the monotonic clock at an arbitrary point.
  explicit FakeTimers(Time wallStart = Time::FromUnix(1'800'000'000));
  ~FakeTimers() override;

  SteadyTime now() const override;
  Time wallNow() const override;
  std::unique_ptr<Alarm> after(Duration after) override;

  // Moves both clocks forward and wakes the tasks whose alarms became due.
  void advance(Duration d);

  // Waits (real time, at most `limit`) until at least `count` alarms are pending (made, not
  // yet due and not yet destroyed). False when the limit passed first.
  bool waitForAlarms(std::size_t count,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Waits likewise until some pending alarm is due exactly `d` from now.
  bool waitForAlarmIn(Duration d, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // The time left on every pending alarm, shortest first.
  std::vector<Duration> pending() const;

 private:
  class FakeAlarm;
  void remove(FakeAlarm* alarm);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  Duration elapsed_{0};              // guarded by mu_
  std::set<FakeAlarm*> alarms_;      // guarded by mu_
  const SteadyTime steadyStart_;
  const Time wallStart_;
};

}  // namespace base::testing
