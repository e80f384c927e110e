// Keeping the machine awake while the assistant is on.
#pragma once

#include <memory>

namespace velkor {

// Holds off system sleep while `set(true)`; `set(false)` lets the system sleep again. `set`
// returns false when the system did not grant the request (no such service, or it refused), so
// that the machine may sleep and stop the assistant.
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  virtual bool set(bool on) = 0;
};

// The system's keep-awake service; where there is none, one whose set(true) returns false.
std::unique_ptr<KeepAwake> systemKeepAwake();

}  // namespace velkor
