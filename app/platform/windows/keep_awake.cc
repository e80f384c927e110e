// Keep-awake through the thread's execution state.
#include "app/platform/keep_awake.h"

#include <windows.h>

namespace velkor {
namespace {

// The system keeps the request per thread and drops it when that thread ends: set() is called
// from the one task that owns the object (the awake loop), whose thread lives as long as it.
class ExecutionStateKeepAwake : public KeepAwake {
 public:
  ~ExecutionStateKeepAwake() override { set(false); }

  bool set(bool on) override {
    // Only system sleep is held off: the screen may go dark while the assistant answers.
    EXECUTION_STATE state = on ? ES_CONTINUOUS | ES_SYSTEM_REQUIRED : ES_CONTINUOUS;
    return ::SetThreadExecutionState(state) != 0 || !on;
  }
};

}  // namespace

std::unique_ptr<KeepAwake> systemKeepAwake() {
  return std::make_unique<ExecutionStateKeepAwake>();
}

}  // namespace velkor
