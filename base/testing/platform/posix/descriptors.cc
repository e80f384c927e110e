#include "base/testing/descriptors.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace base::testing {

namespace {
// Below this limit there are few descriptors to take, whatever the machine allows.
constexpr rlim_t kLoweredLimit = 2048;
}  // namespace

struct DescriptorShortage::Handle {
  rlimit saved{};
  std::vector<int> taken;
};

DescriptorShortage::DescriptorShortage(int spare) : handle_(std::make_unique<Handle>()) {
  if (::getrlimit(RLIMIT_NOFILE, &handle_->saved) != 0) return;
  rlimit lowered = handle_->saved;
  lowered.rlim_cur = std::min(lowered.rlim_cur, kLoweredLimit);
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
  int source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (source < 0) return;
  handle_->taken.push_back(source);
  for (;;) {
    int fd = ::fcntl(source, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    handle_->taken.push_back(fd);
  }
  ok_ = errno == EMFILE && handle_->taken.size() > static_cast<std::size_t>(spare);
  for (int i = 0; ok_ && i < spare; ++i) {
    ::close(handle_->taken.back());
    handle_->taken.pop_back();
  }
}

DescriptorShortage::~DescriptorShortage() { end(); }

void DescriptorShortage::end() {
  if (!handle_) return;
  for (int fd : handle_->taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &handle_->saved);
  handle_.reset();
  ok_ = false;
}

}  // namespace base::testing
