/*
 * Reads and moves one stored time under a mutex, so threads can share it.
 */
#include "base/testing/fake_clock.h"

namespace base::testing {

Time FakeClock::now() const {
  MutexLock lock(mu_);
  return now_;
}

void FakeClock::set(Time t) {
  MutexLock lock(mu_);
  now_ = t;
}

void FakeClock::advance(Duration d) {
  MutexLock lock(mu_);
  now_ = now_.add(d);
}

}  // namespace base::testing
