#include "base/tasks.h"

#include <vector>

namespace base {

TaskGroup::TaskGroup() : TaskGroup(Context::WithCancel(Context::Background())) {}

TaskGroup::TaskGroup(std::pair<Context, std::function<void()>> cancellable)
    : ctx_(std::move(cancellable.first)), cancel_(std::move(cancellable.second)) {}

TaskGroup::~TaskGroup() {
  stop();
  // A task of the group destroying it: nothing can join that one any more.
  MutexLock lock(mu_);
  for (Task& t : tasks_)
    if (t.thread.joinable()) t.thread.detach();
}

bool TaskGroup::spawn(std::function<void(const Context&)> fn) {
  return spawn([ctx = ctx_, fn = std::move(fn)] { fn(ctx); });
}

bool TaskGroup::spawn(std::function<void()> fn) {
  std::list<Task> ended;
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) ended.splice(ended.end(), tasks_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          }),
                          done});
  }
  // Joined here, outside the lock; each has already left its task.
  for (Task& t : ended) t.thread.join();
  return true;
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

void TaskGroup::stop() {
  cancel_();
  close();
  joinAll();
}

std::size_t TaskGroup::size() const {
  MutexLock lock(mu_);
  return tasks_.size();
}

}  // namespace base
