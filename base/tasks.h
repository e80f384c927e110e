// A group of tasks (threads) with one owner that joins them. Each task may take the group's
// context, which ends at stop(), so that nothing outlives the parts it works on. Finished
// tasks are joined when the next one starts, so a long-lived group does not collect dead
// threads.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace base {

class TaskGroup {
 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // stop(); a task of the group destroying it is left to end on its own.
  ~TaskGroup();

  // Starts `fn` on a thread of its own; the first form hands it the group's context, and `fn`
  // must then return soon after that context ends. After close() or stop() nothing is started
  // and false is returned. Tasks that have ended are joined here.
  bool spawn(std::function<void(const Context&)> fn) EXCLUDES(mu_);
  bool spawn(std::function<void()> fn) EXCLUDES(mu_);
  // Joins every task that has ended and every running one, except the calling task (a task of
  // the group may call it: it is then joined by a later call or by the destructor). Tasks
  // started meanwhile are joined too.
  void joinAll() EXCLUDES(mu_);
  // Refuses new tasks from now on.
  void close() EXCLUDES(mu_);
  // Ends the context, refuses new tasks and joins every task but the calling one.
  void stop() EXCLUDES(mu_);
  // Tasks started and not yet joined: the running ones and those that ended since the last
  // spawn.
  std::size_t size() const EXCLUDES(mu_);

  // Ends when stop() is called.
  const Context& context() const { return ctx_; }

 private:
  explicit TaskGroup(std::pair<Context, std::function<void()>> cancellable);

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Context ctx_;
  std::function<void()> cancel_;

  mutable Mutex mu_;
  std::list<Task> tasks_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace base
