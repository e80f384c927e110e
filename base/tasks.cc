/*
 * Runs each function on a thread of its own and keeps the threads in a list guarded by mu_, from
 * which reapLocked, joinAll or the destructor take them.
 */
#include "base/tasks.h"

#include <atomic>
#include <vector>

namespace base {

TaskGroup::~TaskGroup() {
  close();
  joinAll();
  // A task of the group destroying it: nothing can join that one any more.
  MutexLock lock(mu_);
  for (Task& t : tasks_)
    if (t.thread.joinable()) t.thread.detach();
}

bool TaskGroup::spawn(std::function<void()> fn) {
  MutexLock lock(mu_);
  if (closed_) return false;
  reapLocked();
  // Owned by both the list entry and the thread, so the final store stays valid even after a
  // detached task's entry is gone.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  return true;
}

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // The flag is set after fn has returned, so joining under mu_ waits just for the thread's last
    // steps.
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::joinAll() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::vector<std::thread> joining;
    {
      MutexLock lock(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->thread.get_id() == self) {
          ++it;
          continue;
        }
        joining.push_back(std::move(it->thread));
        it = tasks_.erase(it);
      }
    }
    if (joining.empty()) return;
    // Joined without mu_, so running tasks can still call spawn or size; the next round picks up
    // what they started.
    for (std::thread& t : joining) t.join();
  }
}

void TaskGroup::close() {
  MutexLock lock(mu_);
  closed_ = true;
}

std::size_t TaskGroup::size() const {
  MutexLock lock(mu_);
  return tasks_.size();
}

}  // namespace base
