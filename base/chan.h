// Chan<T>: a channel between tasks. Buffered (capacity > 0) or unbuffered (capacity 0: a send
// completes only once a receiver has taken the value). A closed channel still hands out what it
// holds, then reports the end with an empty optional. A Chan is a Waitable that is ready when a
// receive would not block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/wait.h"

namespace base {

template <class T>
class Chan : public Waitable {
 public:
  explicit Chan(std::size_t capacity = 0) : capacity_(capacity) {}

  bool ready() const override {
    std::lock_guard lock(mu_);
    return !items_.empty() || closed_;
  }

  // Blocks until the value is taken (unbuffered) or stored (buffered), the channel is closed,
  // or `ctx` ends. Returns false when the value was not delivered.
  bool send(T value, const Context& ctx = Context::Background()) {
    std::uint64_t ticket = 0;
    bool stored = waitFor(
        [&] {
          std::lock_guard lock(mu_);
          if (closed_ || ctx.done()) return true;
          if (!hasRoomLocked()) return false;
          ticket = ++pushed_;
          items_.push_back(std::move(value));
          return true;
        },
        {this, ctx.waitable()}, std::nullopt);
    (void)stored;
    if (ticket == 0) return false;
    notifyWaiters();
    if (capacity_ > 0) return true;
    // Unbuffered: wait until a receiver took it; if the wait is abandoned take it back.
    waitFor(
        [&] {
          std::lock_guard lock(mu_);
          return popped_ >= ticket || closed_ || ctx.done();
        },
        {this, ctx.waitable()}, std::nullopt);
    std::lock_guard lock(mu_);
    if (popped_ >= ticket) return true;
    if (!items_.empty() && pushed_ == ticket) {
      items_.pop_back();
      --pushed_;
    }
    return false;
  }

  // Delivers only if that needs no wait: room in the buffer, or (unbuffered) a receiver blocked
  // in recv right now.
  bool try_send(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (capacity_ > 0) {
        if (items_.size() >= capacity_) return false;
      } else if (receivers_ <= items_.size()) {
        return false;
      }
      ++pushed_;
      items_.push_back(std::move(value));
    }
    notifyWaiters();
    return true;
  }

  // Blocks for a value. Empty when the channel is closed and drained, or `ctx` ended.
  std::optional<T> recv(const Context& ctx = Context::Background()) {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      ++receivers_;
    }
    notifyWaiters();
    waitFor(
        [&] {
          std::lock_guard lock(mu_);
          if (!items_.empty()) {
            out = takeLocked();
            return true;
          }
          return closed_ || ctx.done();
        },
        {this, ctx.waitable()}, std::nullopt);
    {
      std::lock_guard lock(mu_);
      --receivers_;
    }
    notifyWaiters();
    return out;
  }

  std::optional<T> try_recv() {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      out = takeLocked();
    }
    notifyWaiters();
    return out;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notifyWaiters();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  bool hasRoomLocked() const {
    return capacity_ > 0 ? items_.size() < capacity_ : items_.empty();
  }
  T takeLocked() {
    T v = std::move(items_.front());
    items_.pop_front();
    ++popped_;
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;        // guarded by mu_
  bool closed_ = false;        // guarded by mu_
  std::size_t receivers_ = 0;  // guarded by mu_: tasks blocked in recv
  std::uint64_t pushed_ = 0;   // guarded by mu_
  std::uint64_t popped_ = 0;   // guarded by mu_
};

// A one-shot signal: once set it stays set.
class Event : public Waitable {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    notifyWaiters();
  }
  bool isSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  bool ready() const override { return isSet(); }
  // Waits for the event, the end of `ctx`, or `timeout`. Returns true when the event is set.
  bool wait(const Context& ctx = Context::Background(),
            std::optional<Duration> timeout = std::nullopt) const {
    select({this, ctx.waitable()}, timeout);
    return isSet();
  }

 private:
  mutable std::mutex mu_;
  bool set_ = false;  // guarded by mu_
};

}  // namespace base
