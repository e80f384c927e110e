// What the demo reports while it runs, from the two places an owner would see it: the wire (what
// reached the customers' phones, read by the stand-in's peers) and the page (needs, orders, stop
// requests, campaign outcomes, warnings, read from the program's API). Each watcher runs on a
// thread of its own until its context ends; the script waits on what they reported, so the
// demo's lines come out in the order things happened.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time.h"
#include "sim/demo_program.h"

namespace velkor::sim {

namespace wa {
class WaService;
struct Delivery;
}

// One line of the demo's output, written whole and flushed; safe from any thread.
void Say(std::string_view line);

class WireWatcher {
 public:
  // `names` maps each customer's phone and LID (user parts) to the customer's name.
  WireWatcher(wa::WaService& service, std::map<std::string, std::string> names);

  // Reports every message the program sends to a customer until `ctx` ends.
  void Run(const base::Context& ctx);

  // How many messages to `name` were reported so far.
  int Reported(const std::string& name) const;
  // Waits until at least `count` were; false when `timeout` passed or `ctx` ended first.
  bool WaitReported(const base::Context& ctx, const std::string& name, int count,
                    base::Duration timeout) const;

 private:
  void report(const wa::Delivery& d);

  wa::WaService& service_;
  const std::map<std::string, std::string> names_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, int> reported_;  // guarded by mu_
};

class PageWatcher {
 public:
  explicit PageWatcher(PageSession page) : page_(std::move(page)) {}

  // Polls the page's API every second until `ctx` ends, reporting what changed.
  void Run(const base::Context& ctx);

  // Waits until the opt-out list holds at least `count` numbers; false on time-out or the end
  // of `ctx`.
  bool WaitOptOuts(const base::Context& ctx, int count, base::Duration timeout) const;

 private:
  void poll();
  void campaign();

  const PageSession page_;
  std::set<std::string> needs_;     // conversation ID and time of every need reported
  std::set<std::string> warnings_;  // time and text of every warning reported
  std::string statusLine_;
  std::size_t orders_ = 0;
  long long campaignNext_ = 0;
  std::string campaignStatus_;
  bool campaignDone_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int optOuts_ = 0;  // guarded by mu_
};

}  // namespace velkor::sim
