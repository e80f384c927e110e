// A group of tasks (threads) with one owner that joins them. Finished tasks are joined when the
// next one starts, so a long-lived group does not collect dead threads.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <atomic>
#include <thread>

#include "base/mutex.h"

namespace base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins every task (except the calling one, if it belongs to the group).
  ~TaskGroup();

  // Starts `fn` on a thread of its own. After close() it does nothing and returns false.
  bool spawn(std::function<void()> fn);
  // Joins every task that has ended and every running one, except the calling task (a task of
  // the group may call it: it is then joined by a later call or by the destructor). Tasks
  // started meanwhile are joined too.
  void joinAll();
  // Refuses new tasks from now on.
  void close();
  // Tasks started and not yet joined.
  std::size_t size() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked() REQUIRES(mu_);

  mutable Mutex mu_;
  std::list<Task> tasks_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace base
