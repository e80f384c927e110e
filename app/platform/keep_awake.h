// Keeping the machine awake while the assistant is on.
#pragma once

#include <memory>

namespace velkor {

// Holds off system sleep while `set(true)`; `set(false)` lets the system sleep again.
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  virtual void set(bool on) = 0;
};

// The system's keep-awake service; one that does nothing where there is none.
std::unique_ptr<KeepAwake> systemKeepAwake();

}  // namespace velkor
