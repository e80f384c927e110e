/*
 * Implements Timers on the machine's clocks. An alarm is just a fixed deadline: nothing here fires
 * it, and a waiting select() wakes in time because it reads readyAt() and sleeps no longer than
 * that.
 */
#include "base/timers.h"

namespace base {
namespace {

class RealAlarm final : public Alarm {
 public:
  explicit RealAlarm(SteadyTime at) : at_(at) {}
  bool ready() const override { return std::chrono::steady_clock::now() >= at_; }
  std::optional<SteadyTime> readyAt() const override { return at_; }

 private:
  const SteadyTime at_;
};

class RealTimers final : public Timers {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  Time wallNow() const override { return systemClock().now(); }
  std::unique_ptr<Alarm> after(Duration after) override {
    return std::make_unique<RealAlarm>(now() + after);
  }
};

}  // namespace

// Built on the first call and shared by all callers.
Timers& realTimers() {
  static RealTimers timers;
  return timers;
}

}  // namespace base
