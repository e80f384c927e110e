// The events a client reports, kept so that a test can wait for one of a given type. Events come
// from tasks of their own, in no fixed order: those passed over while waiting for another type
// are kept for a later wait. Tests only.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <variant>

#include "base/chan.h"
#include "base/context.h"
#include "corvane/client.h"

namespace corvane::testing {

class EventLog {
 public:
  // Records every event `client` dispatches from now on.
  void attach(Client& client) {
    client.AddEventHandler([this](const Event& e) { events_.try_send(e); });
  }

  // The next event of type T, or nothing after `wait`.
  template <class T>
  std::optional<T> wait(std::chrono::nanoseconds wait) {
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
      if (const T* t = std::get_if<T>(&*it)) {
        T out = *t;
        backlog_.erase(it);
        return out;
      }
    }
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), wait);
    for (;;) {
      auto e = events_.recv(ctx);
      if (!e) break;
      if (const T* t = std::get_if<T>(&*e)) {
        cancel();
        return *t;
      }
      backlog_.push_back(std::move(*e));
    }
    cancel();
    return std::nullopt;
  }

  // Forgets what came so far.
  void clear() {
    while (events_.try_recv()) {
    }
    backlog_.clear();
  }

  // The events in arrival order, for a test that reads them itself.
  base::Chan<Event>& arrivals() { return events_; }

 private:
  base::Chan<Event> events_{1024};
  std::deque<Event> backlog_;
};

}  // namespace corvane::testing
