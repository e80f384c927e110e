// A clock that moves only when told to, for tests of time rules (pauses, night hours, bursts)
// that must not sleep through real minutes. Tests only.
#pragma once

#include "base/mutex.h"
#include "base/time.h"

namespace base::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}
  Time now() const override;
  void set(Time t);
  void advance(Duration d);

 private:
  mutable Mutex mu_;
  Time now_ GUARDED_BY(mu_);
};

}  // namespace base::testing
