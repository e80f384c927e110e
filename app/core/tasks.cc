#include "app/core/tasks.h"

#include <atomic>

namespace velkor {

Tasks::Tasks() : Tasks(base::Context::WithCancel(base::Context::Background())) {}

Tasks::Tasks(std::pair<base::Context, std::function<void()>> cancellable)
    : ctx_(std::move(cancellable.first)), cancel_(std::move(cancellable.second)) {}

Tasks::~Tasks() { stop(); }

void Tasks::spawn(std::function<void(const base::Context&)> task) {
  std::list<Thread> ended;
  {
    base::MutexLock lock(mu_);
    if (stopped_) return;
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->ended->load()) ended.splice(ended.end(), threads_, it);
      it = next;
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Thread{flag, std::jthread([ctx = ctx_, flag, task = std::move(task)] {
                                task(ctx);
                                flag->store(true);
                              })});
  }
  // `ended` joins its threads here, outside the lock; each has already left its task.
}

void Tasks::stop() {
  cancel_();
  std::list<Thread> threads;
  {
    base::MutexLock lock(mu_);
    stopped_ = true;
    threads.swap(threads_);
  }
  // Joined here, once each has seen the context end.
}

}  // namespace velkor
