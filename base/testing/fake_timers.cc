/*
 * Derives a steady and a wall clock from one elapsed_ value, which advance() alone moves, so the
 * two cannot drift apart. Alarms register themselves in a set on creation and leave it in their
 * destructor. Changes to the set or to elapsed_ signal changed_, on which the waiting methods
 * recheck their condition.
 */
#include "base/testing/fake_timers.h"

#include <algorithm>

namespace base::testing {

class FakeTimers::FakeAlarm final : public Alarm {
 public:
  FakeAlarm(FakeTimers& owner, Duration at) : owner_(owner), at_(at) {}
  ~FakeAlarm() override { owner_.remove(this); }
  bool ready() const override {
    std::lock_guard lock(owner_.mu_);
    return owner_.elapsed_ >= at_;
  }
  Duration at() const { return at_; }

 private:
  FakeTimers& owner_;
  const Duration at_;  // on the owner's elapsed scale
};

FakeTimers::FakeTimers(Time wallStart)
    : steadyStart_(std::chrono::steady_clock::time_point{} + std::chrono::hours(24)),
      wallStart_(wallStart) {}

FakeTimers::~FakeTimers() = default;

SteadyTime FakeTimers::now() const {
  std::lock_guard lock(mu_);
  return steadyStart_ + elapsed_;
}

Time FakeTimers::wallNow() const {
  std::lock_guard lock(mu_);
  return wallStart_.add(elapsed_);
}

std::unique_ptr<Alarm> FakeTimers::after(Duration after) {
  std::lock_guard lock(mu_);
  // A negative wait counts as zero, so such an alarm is ready at once.
  auto alarm = std::make_unique<FakeAlarm>(*this, elapsed_ + std::max(after, Duration{0}));
  alarms_.insert(alarm.get());
  changed_.notify_all();
  return alarm;
}

void FakeTimers::remove(FakeAlarm* alarm) {
  std::lock_guard lock(mu_);
  alarms_.erase(alarm);
  changed_.notify_all();
}

void FakeTimers::advance(Duration d) {
  std::vector<FakeAlarm*> due;
  std::unique_lock lock(mu_);
  elapsed_ += d;
  // Due alarms stay in the set until destroyed, so a later advance fires them again.
  for (FakeAlarm* a : alarms_)
    if (a->at() <= elapsed_) due.push_back(a);
  // An alarm's destructor takes mu_ to leave the set, so none goes away while it fires.
  for (FakeAlarm* a : due) a->fire();
  changed_.notify_all();
}

bool FakeTimers::waitForAlarms(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    for (FakeAlarm* a : alarms_)
      if (a->at() > elapsed_) ++n;
    return n >= count;
  });
}

bool FakeTimers::waitForAlarmIn(Duration d, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    for (FakeAlarm* a : alarms_)
      if (a->at() - elapsed_ == d) return true;
    return false;
  });
}

std::vector<Duration> FakeTimers::pending() const {
  std::lock_guard lock(mu_);
  std::vector<Duration> out;
  for (FakeAlarm* a : alarms_)
    if (a->at() > elapsed_) out.push_back(a->at() - elapsed_);
  // The set is ordered by pointer, so the times need sorting.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace base::testing
