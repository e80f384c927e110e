// The owner of the program's background threads (the assistant's loop, keep-awake, the
// WhatsApp adapter's start, campaign runners). Each thread runs with a context that ends at
// stop(); stop() then joins them all, so that nothing outlives the parts it works on.
#pragma once

#include <functional>
#include <atomic>
#include <list>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace velkor {

class Tasks {
 public:
  Tasks();
  // stop()
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs `task` on a new thread with the tasks' context. `task` must return soon after that
  // context ends. After stop() it is not started. Threads that have ended are joined here,
  // so a long run that starts many short tasks keeps none of them.
  void spawn(std::function<void(const base::Context&)> task) EXCLUDES(mu_);

  // Ends the context and joins every thread. Must not be called from a task.
  void stop() EXCLUDES(mu_);

  // Threads not yet joined: the running ones and those that ended since the last spawn.
  std::size_t held() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return threads_.size();
  }

  // Ends when stop() is called.
  const base::Context& context() const { return ctx_; }

 private:
  explicit Tasks(std::pair<base::Context, std::function<void()>> cancellable);

  struct Thread {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };

  base::Context ctx_;
  std::function<void()> cancel_;

  base::Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::list<Thread> threads_ GUARDED_BY(mu_);
};

}  // namespace velkor
