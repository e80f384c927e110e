// Context: cancellation plus an optional deadline, with parents. A child ends when its parent
// ends; ending a child never touches the parent. Contexts are cheap handles to shared state and
// may be copied freely between tasks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"
#include "base/wait.h"

namespace base {

// The two reasons a context ends, recognised with Is().
extern const Error kErrCanceled;          // "context canceled"
extern const Error kErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // A context that never ends.
  static Context Background();

  // A child of `parent` that also ends when the returned cancel function is called.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child that ends at the earlier of `deadline` and its parent's end.
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                SteadyTime deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                               Duration timeout);

  bool done() const;
  // Why the context ended (kErrCanceled or kErrDeadlineExceeded), or nothing while it runs.
  std::optional<Error> err() const;
  std::optional<SteadyTime> deadline() const;

  // Waits until the context ends or `timeout` passes. Returns true when the context ended.
  bool wait(std::optional<Duration> timeout = std::nullopt) const;

  // Usable in select() and waitFor().
  const Waitable* waitable() const;

  // A stop token that is requested when the context ends by cancellation (for library calls
  // that take std::stop_token). Deadlines are not reflected; pass them separately.
  std::stop_token stopToken() const;

  class State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace base
