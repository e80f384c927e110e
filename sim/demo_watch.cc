/*
 * Turns the demo's events into printed lines from two sources. WireWatcher walks the service's
 * delivery list by index and counts messages per customer; PageWatcher polls the page's API and
 * prints what differs from the previous poll. Each Run loops until its context ends, while the
 * Wait methods let another thread block on counters guarded by a mutex. A line is printed before
 * its counter rises, so whatever a waiter prints next comes after it.
 */
#include "sim/demo_watch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "sim/wa/wa_service.h"

namespace velkor::sim {

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// WaitDeliveries is not given the context, so this also bounds how late Run notices its end.
constexpr auto kWireWait = 300ms;
constexpr auto kPagePoll = 1s;
constexpr auto kWaitSlice = 200ms;
// The footer the campaign screen appends: how the demo tells a campaign message from a reply.
constexpr std::string_view kCampaignFooter = "للتوقف عن استلام رسائلنا";

// A missing key, another type or a value that is no object gives "", so callers can read
// unexpected answers without a throw.
std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// A message on one line: its line breaks shown as " / ".
std::string oneLine(std::string_view message) {
  std::string out;
  bool newline = false;
  for (char c : message) {
    if (c == '\n' || c == '\r') {
      newline = true;
      continue;
    }
    // The separator is written only when another character follows, so a run of breaks gives one
    // and trailing breaks give none: "a\r\n\nb\n" becomes "a / b".
    if (newline) out += " / ";
    newline = false;
    out += c;
  }
  return out;
}

long long number(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

// Waits on `cv` until `done` holds, `timeout` passes or `ctx` ends, in short slices so that the
// end of the context is seen without anyone notifying.
template <class Done>
bool waitOn(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
            const base::Context& ctx, base::Duration timeout, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested first, so one that already holds succeeds even with a zero timeout or
  // an ended context. It runs with the lock held; wait_for releases the lock while sleeping.
  while (!done()) {
    if (ctx.done() || std::chrono::steady_clock::now() >= deadline) return false;
    cv.wait_for(lock, kWaitSlice);
  }
  return true;
}

}  // namespace

void Say(std::string_view line) {
  // The mutex keeps each line and its newline together when several threads print; the flush shows
  // it at once even when stdout is a pipe.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

WireWatcher::WireWatcher(wa::WaService& service, std::map<std::string, std::string> names)
    : service_(service), names_(std::move(names)) {}

void WireWatcher::Run(const base::Context& ctx) {
  // Index of the first delivery not yet reported. It relies on the list only growing; one that
  // arrives between the wait and the copy is simply taken in the same round.
  std::size_t seen = 0;
  while (!ctx.done()) {
    service_.WaitDeliveries([&](const std::vector<wa::Delivery>& all) { return all.size() > seen; },
                            kWireWait);
    const std::vector<wa::Delivery> all = service_.Deliveries();
    for (; seen < all.size(); ++seen) report(all[seen]);
  }
}

void WireWatcher::report(const wa::Delivery& d) {
  if (d.peer) return;  // the program talking to the owner's own phone
  // The map goes from phone number to name; a recipient not in it is neither printed nor counted.
  auto who = names_.find(d.to.user);
  if (who == names_.end()) return;
  const std::string& name = who->second;

  // What the customer's phone read, as the stand-in's peer decrypted it.
  const corvane::proto::Message* content = nullptr;
  // The first readable copy not marked as own wins, even after unreadable ones. The last error is
  // kept for the case where none can be read.
  std::string unread;
  for (const wa::DeliveryCopy& copy : d.copies) {
    if (copy.own) continue;
    if (copy.message) {
      content = &*copy.message;
      break;
    }
    unread = copy.error;
  }
  if (content == nullptr) {
    Say(fmt::format("a message to {} reached the wire but the phone could not read it: {}", name,
                    unread));
  } else if (content->has_imagemessage()) {
    const auto& image = content->imagemessage();
    auto opened = service_.OpenMedia(image);
    std::string photo = opened ? fmt::format("a photo of {} bytes", opened->size())
                               : "a photo the phone could not open: " + opened.error().text();
    Say(fmt::format("campaign message to {} on the wire, with {}: «{}»", name, photo,
                    oneLine(image.caption())));
  } else {
    std::string body = content->has_extendedtextmessage()
                           ? content->extendedtextmessage().text()
                           : content->conversation();
    // Text messages are told apart by the footer; one with an image is reported as a campaign
    // message without that test.
    const bool campaign = body.find(kCampaignFooter) != std::string::npos;
    Say(fmt::format("{} to {} on the wire: «{}»", campaign ? "campaign message" : "reply", name,
                    oneLine(body)));
  }
  for (const std::string& problem : d.problems) {
    Say(fmt::format("  the service found a fault in it: {}", problem));
  }
  {
    std::lock_guard lock(mu_);
    // Unreadable messages count too, so a waiter moves on instead of running into its timeout.
    ++reported_[name];
  }
  cv_.notify_all();
}

int WireWatcher::Reported(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = reported_.find(name);
  return it == reported_.end() ? 0 : it->second;
}

bool WireWatcher::WaitReported(const base::Context& ctx, const std::string& name, int count,
                               base::Duration timeout) const {
  // The count is a total since the start: to wait for the next message when Reported gives 2, ask
  // for 3.
  std::unique_lock lock(mu_);
  return waitOn(lock, cv_, ctx, timeout, [&] {
    auto it = reported_.find(name);
    return it != reported_.end() && it->second >= count;
  });
}

void PageWatcher::Run(const base::Context& ctx) {
  while (!ctx.done()) {
    poll();
    ctx.wait(kPagePoll);
  }
}

bool PageWatcher::WaitOptOuts(const base::Context& ctx, int count, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return waitOn(lock, cv_, ctx, timeout, [&] { return optOuts_ >= count; });
}

// Only optOuts_ is shared under the mutex. The other remembered values are used without it, so
// polling must stay on one thread.
void PageWatcher::poll() {
  auto status = page_.Get("/api/status");
  if (!status) return;  // the program is busy or gone; the demo's main loop sees the latter

  // An empty line is remembered but not printed, so the same text is printed again if it returns
  // after a gap.
  if (std::string line = text(*status, "status"); line != statusLine_) {
    statusLine_ = line;
    if (!line.empty()) Say("page status line: " + line);
  }
  if (auto needs = status->find("needs"); needs != status->end() && needs->is_array()) {
    for (const json& need : *needs) {
      // Polls can repeat the same entries; conversation and time together form the key, so a later
      // need in the same conversation is still printed.
      if (needs_.insert(text(need, "conversationId") + " " + text(need, "at")).second) {
        Say(fmt::format("need: {}: {}", text(need, "name"), text(need, "reason")));
      }
    }
  }
  if (auto logs = status->find("logs"); logs != status->end() && logs->is_array()) {
    for (const json& line : *logs) {
      if (text(line, "level") != "warn") continue;
      if (warnings_.insert(text(line, "at") + " " + text(line, "text")).second) {
        Say("page warning: " + text(line, "text"));
      }
    }
  }
  const auto orderCount = static_cast<std::size_t>(number(*status, "orderCount"));
  if (orderCount > orders_) {
    if (auto page = page_.Get("/api/orders"); page && (*page)["orders"].is_array()) {
      const json& orders = (*page)["orders"];  // newest first
      // Going from 3 orders to 5 gives 2 new ones, printed as index 1 and then 0, oldest first.
      // The minimum keeps the index inside a shorter list.
      const std::size_t fresh = std::min(orderCount - orders_, orders.size());
      for (std::size_t i = fresh; i-- > 0;) {
        const json& o = orders[i];
        Say(fmt::format("order recorded: {}: {} (phone {}, {}); in orders.csv too",
                        text(o, "customer"), text(o, "items"), text(o, "phone"),
                        text(o, "address")));
      }
      // Moved on only after the orders were fetched, so a failed request is tried again at the
      // next poll.
      orders_ = orderCount;
    }
  }
  campaign();
}

void PageWatcher::campaign() {
  auto view = page_.Get("/api/campaign");
  if (!view) return;
  const int optOuts = static_cast<int>(number(*view, "optOuts"));
  bool more = false;
  {
    std::lock_guard lock(mu_);
    // Handled before the check for an active campaign, so stop requests are noticed without one.
    if (optOuts > optOuts_) {
      Say(fmt::format("stop request recorded: {} number(s) on the list of customers who asked "
                      "to stop",
                      optOuts));
      optOuts_ = optOuts;
      more = true;
    }
  }
  if (more) cv_.notify_all();
  // On this non-const value operator[] adds a missing key as null, which the type test turns down.
  if (!(*view)["active"].is_boolean() || !(*view)["active"].get<bool>()) return;

  const long long next = number(*view, "next");
  // The position only rises within one campaign, so a fall from 7 to 2 means another one, whose
  // first two recipients are then printed.
  if (next < campaignNext_) {  // a new campaign replaced the one followed so far
    campaignNext_ = 0;
    campaignDone_ = false;
  }
  const json& recent = (*view)["recent"];  // the processed recipients, the latest first
  for (long long i = campaignNext_; i < next; ++i) {
    // Recipient i sits at next - 1 - i: moving from 3 to 5 reads index 1, then 0. Entries no
    // longer in the recent list are passed over without a line.
    const auto at = static_cast<std::size_t>(next - 1 - i);
    if (!recent.is_array() || at >= recent.size()) continue;
    const json& r = recent[at];
    std::string note = text(r, "note");
    Say(fmt::format("campaign: {} {}{}", text(r, "phone"), text(r, "result"),
                    note.empty() ? "" : " (" + note + ")"));
  }
  campaignNext_ = next;
  const bool done = (*view)["done"].is_boolean() && (*view)["done"].get<bool>();
  if (std::string line = text(*view, "status"); line != campaignStatus_) {
    campaignStatus_ = line;
    // The closing status is stored but not printed, because the summary below takes its place,
    // once per change to done.
    if (!line.empty() && !done) Say("campaign status: " + line);
  }
  if (done && !campaignDone_) {
    Say(fmt::format("campaign: finished: {} sent, {} failed, {} skipped of {}",
                    number(*view, "sent"), number(*view, "failed"), number(*view, "skipped"),
                    number(*view, "total")));
  }
  campaignDone_ = done;
}

}  // namespace velkor::sim
