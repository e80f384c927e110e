// This process at its open-file limit, for tests of what a server does when no descriptor is
// left: every new socket or file fails until the shortage ends. Tests only.
#pragma once

#include <memory>

namespace base::testing {

class DescriptorShortage {
 public:
  // Takes every descriptor left but `spare` (after lowering the limit, so that there are few
  // to take).
  explicit DescriptorShortage(int spare = 0);
  // end()
  ~DescriptorShortage();
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

  // True when no descriptor is left but the spare ones.
  bool ok() const { return ok_; }
  // Gives the descriptors back and restores the limit. Idempotent.
  void end();

  struct Handle;  // the taken descriptors and the limit to restore

 private:
  std::unique_ptr<Handle> handle_;
  bool ok_ = false;
};

}  // namespace base::testing
