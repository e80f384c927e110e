/*
 * Keeps a context as a shared State that holds an optional deadline, the first reason for its end
 * and weak links to its children. Cancellation is pushed: it records the reason, signals the stop
 * token and the waiters, then recurses into the children. Deadlines are pulled: err() notices one
 * by comparing the clock when it is called. A child's deadline is fixed at creation from its
 * parent's, so an expired parent has nothing to push down.
 */
#include "base/context.h"

#include <mutex>
#include <vector>

namespace base {

const Error kErrCanceled = Error::Sentinel("context canceled");
const Error kErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

class Context::State : public Waitable {
 public:
  explicit State(std::optional<SteadyTime> deadline) : deadline_(deadline) {}

  bool ready() const override { return err().has_value(); }
  std::optional<SteadyTime> readyAt() const override { return deadline_; }

  std::optional<Error> err() const {
    std::lock_guard lock(mu_);
    // The expiry is stored, so the first reason stays: a cancel() that comes after it returns
    // early.
    if (!err_ && deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
      err_ = kErrDeadlineExceeded;
    }
    return err_;
  }

  void cancel(const Error& why) {
    std::vector<std::weak_ptr<State>> children;
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      err_ = why;
      // The list is taken under the lock and walked after its release, so mu_ is not held while
      // stop callbacks, waiters and child locks run.
      children.swap(children_);
    }
    stop_.request_stop();
    notifyWaiters();
    for (auto& weak : children)
      if (auto child = weak.lock()) child->cancel(why);
  }

  // Registers a child; if this context already ended the child ends at once.
  void adopt(const std::shared_ptr<State>& child) {
    // err() locks mu_ itself, and the mutex is not recursive, so this call comes before the lock.
    // err_ is tested again under the lock because a cancel() in between has already taken the
    // children, and a child added then would miss it.
    std::optional<Error> ended = err();
    if (!ended) {
      std::lock_guard lock(mu_);
      if (!err_) {
        // Clearing dead links at each registration keeps a long-lived parent, such as the
        // background context, from collecting them.
        std::erase_if(children_, [](const std::weak_ptr<State>& w) { return w.expired(); });
        children_.push_back(child);
        return;
      }
      ended = err_;
    }
    child->cancel(*ended);
  }

  std::optional<SteadyTime> deadline() const { return deadline_; }
  std::stop_token stopToken() const { return stop_.get_token(); }

 private:
  const std::optional<SteadyTime> deadline_;
  mutable std::mutex mu_;
  mutable std::optional<Error> err_;                // guarded by mu_
  std::vector<std::weak_ptr<State>> children_;      // guarded by mu_
  std::stop_source stop_;
};

Context Context::Background() {
  static const std::shared_ptr<State> background = std::make_shared<State>(std::nullopt);
  return Context(background);
}

namespace {
std::pair<Context, std::function<void()>> makeChild(const std::shared_ptr<Context::State>& parent,
                                                    std::optional<SteadyTime> deadline,
                                                    auto construct) {
  auto child = std::make_shared<Context::State>(deadline);
  parent->adopt(child);
  std::weak_ptr<Context::State> weak = child;
  // Held weakly, so keeping the cancel function does not keep the context alive, and calling it
  // after the last handle is gone does nothing.
  auto cancel = [weak] {
    if (auto s = weak.lock()) s->cancel(kErrCanceled);
  };
  return {construct(child), cancel};
}
}  // namespace

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  return makeChild(parent.s_, parent.s_->deadline(),
                   [](std::shared_ptr<State> s) { return Context(std::move(s)); });
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent,
                                                                SteadyTime deadline) {
  auto effective = detail::earliest(parent.s_->deadline(), deadline);
  return makeChild(parent.s_, effective,
                   [](std::shared_ptr<State> s) { return Context(std::move(s)); });
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent,
                                                               Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

bool Context::done() const { return s_->err().has_value(); }
std::optional<Error> Context::err() const { return s_->err(); }
std::optional<SteadyTime> Context::deadline() const { return s_->deadline(); }
const Waitable* Context::waitable() const { return s_.get(); }
std::stop_token Context::stopToken() const { return s_->stopToken(); }

bool Context::wait(std::optional<Duration> timeout) const {
  // The context is the single source, so index 0 means that it ended.
  return select({s_.get()}, timeout) == 0;
}

}  // namespace base
