// A long day in miniature: the real program, linked and answering, while customers write one
// message a second in turn and the stand-in drops the WhatsApp connection once a minute. It
// prints the program's resident memory each minute and, at the end, what became of every
// message: taken by the program (acknowledged at the stand-in), put before the model, and
// answered exactly once on the wire.
//
//   soak_bench [--minutes=30] [--customers=60] [--interval-ms=1000] [--reconnect-s=60]
//              [--conversations=10000]
//
// --customers=0 writes nothing (only the reconnects); --reconnect-s=0 never drops.
// Each customer writes once per customers x interval (a minute by default), so every message is
// a burst of its own and earns one reply. The model answers at once. Exit status 0 when no
// message was lost and none answered twice.
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "bench/goal.h"
#include "bench/owner_world.h"
#include "corvane/proto/e2e.pb.h"

namespace velkor::bench {
namespace {

using namespace std::chrono_literals;
namespace wa = sim::wa;

struct Written {
  std::string tag;  // unique text mark, "#m<k>#"
  std::size_t customer = 0;
  std::string id;   // the message id, empty when the stand-in could not send it
};

int run(int argc, char** argv) {
  const long minutes = flagValue(argc, argv, "minutes", 30);
  const std::size_t customers = static_cast<std::size_t>(flagValue(argc, argv, "customers", 60));
  const auto interval = std::chrono::milliseconds(flagValue(argc, argv, "interval-ms", 1000));
  const auto reconnectEvery = std::chrono::seconds(flagValue(argc, argv, "reconnect-s", 60));

  const auto conversations = static_cast<std::size_t>(flagValue(argc, argv, "conversations", 10000));
  auto world = OwnerWorld::Start({.assistant = true, .conversations = conversations});
  if (!world) {
    fmt::print(stderr, "cannot start: {}\n", world.error().text());
    return 2;
  }
  OwnerWorld& w = **world;
  auto added = w.addCustomers(customers, "2136610");
  if (!added) {
    fmt::print(stderr, "{}\n", added.error().text());
    return 2;
  }
  const std::vector<std::shared_ptr<wa::Contact>> people = std::move(*added);
  std::this_thread::sleep_for(2s);
  const Memory atStart = w.memory();
  fmt::print("start: VmRSS {} KiB, VmHWM {} KiB ({} customers, {} min, a message every {} ms, "
             "a dropped connection every {} s)\n",
             atStart.rssKiB, atStart.hwmKiB, customers, minutes, interval.count(),
             reconnectEvery.count());
  std::fflush(stdout);

  std::vector<Written> written;
  std::mt19937 random(7);
  const auto t0 = std::chrono::steady_clock::now();
  const auto end = t0 + std::chrono::minutes(minutes);
  auto nextDrop = reconnectEvery.count() == 0
                      ? std::chrono::steady_clock::time_point::max()
                      : t0 + reconnectEvery / 2 +
                            std::chrono::milliseconds(random() % std::max<long>(1, interval.count()));
  auto nextReport = t0 + 1min;
  int drops = 0, dropFailures = 0;
  for (std::size_t k = 0;; ++k) {
    const auto due = t0 + k * interval;
    if (due >= end) break;
    while (std::chrono::steady_clock::now() < due) {
      auto now = std::chrono::steady_clock::now();
      if (now >= nextDrop) {
        if (w.dropConnection()) {
          ++drops;
        } else {
          ++dropFailures;
        }
        nextDrop += reconnectEvery;
      }
      if (now >= nextReport) {
        const Memory m = w.memory();
        fmt::print("{:3} min: VmRSS {} KiB, VmHWM {} KiB, {} messages written, {} drops\n",
                   std::chrono::duration_cast<std::chrono::minutes>(now - t0).count(), m.rssKiB,
                   m.hwmKiB, written.size(), drops);
        std::fflush(stdout);
        nextReport += 1min;
      }
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(due - now, 5ms));
    }
    if (customers == 0) continue;  // only the reconnects
    Written m{.tag = fmt::format("#m{}#", k), .customer = k % customers};
    w.gemini().push(sim::GeminiReply::Answer({{"reply", fmt::format("شكرًا، وصلت رسالتك {}", k)},
                                              {"action", "answer"},
                                              {"reason", ""},
                                              {"order", json::object()}}));
    corvane::proto::Message content;
    content.set_conversation(fmt::format("السلام عليكم، هل الحذاء متوفر بمقاس 42؟ {}", m.tag));
    if (auto sent = w.service().SendMessage(people[m.customer], content)) m.id = sent->id;
    written.push_back(std::move(m));
  }

  // The last messages are answered after the quiet time and the next pass; a message queued
  // during the last reconnect a little later.
  std::map<std::string, std::size_t> byUser;  // phone or LID -> customer
  for (std::size_t i = 0; i < customers; ++i) {
    byUser[people[i].get()->phone()] = i;
    byUser[people[i].get()->lid()] = i;
  }
  auto repliesPerCustomer = [&] {
    std::vector<std::set<std::string>> ids(customers);
    for (const wa::Delivery& d : w.service().Deliveries()) {
      if (d.peer) continue;
      if (auto it = byUser.find(d.to.user); it != byUser.end()) ids[it->second].insert(d.id);
    }
    return ids;
  };
  std::vector<std::size_t> sentTo(customers);
  for (const Written& m : written) sentTo[m.customer] += m.id.empty() ? 0 : 1;
  std::vector<std::set<std::string>> replies;
  for (auto until = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(1s)) {
    replies = repliesPerCustomer();
    bool all = true;
    for (std::size_t i = 0; i < customers; ++i) all = all && replies[i].size() >= sentTo[i];
    if (all) break;
  }
  std::this_thread::sleep_for(5s);  // a doubled reply would come now
  replies = repliesPerCustomer();
  const Memory atEnd = w.memory();

  // What the model was shown: a message the program took reaches the model in the pass that
  // answers it and in later requests as history.
  std::set<std::string> shown;
  const auto requests = w.gemini().generateRequests();
  for (const auto& r : requests) {
    for (std::size_t at = r.body.find("#m"); at != std::string::npos; at = r.body.find("#m", at + 2)) {
      auto close = r.body.find('#', at + 2);
      if (close != std::string::npos) shown.insert(r.body.substr(at, close - at + 1));
    }
  }
  std::size_t notSent = 0, notTaken = 0, neverShown = 0, missing = 0, doubled = 0;
  for (const Written& m : written) {
    if (m.id.empty()) {
      ++notSent;
      continue;
    }
    if (!w.service().Handled(m.id)) ++notTaken;
    if (!shown.contains(m.tag)) {
      ++neverShown;
      fmt::print("never shown to the model: {} (customer {}, id {})\n", m.tag, m.customer, m.id);
    }
  }
  for (std::size_t i = 0; i < customers; ++i) {
    if (replies[i].size() < sentTo[i]) missing += sentTo[i] - replies[i].size();
    if (replies[i].size() > sentTo[i]) {
      doubled += replies[i].size() - sentTo[i];
      fmt::print("customer {}: {} replies to {} messages\n", i, replies[i].size(), sentTo[i]);
    }
  }
  std::size_t totalReplies = 0;
  for (const auto& r : replies) totalReplies += r.size();

  // What the owner's page would show of trouble: the in-app log's warnings (the newest 200
  // entries of the log).
  const json status = w.get("/api/status");
  std::size_t warnings = 0;
  if (status.contains("logs")) {
    for (const json& line : status["logs"]) {
      if (line.value("level", "") != "warn") continue;
      if (++warnings <= 10) fmt::print("warning on the page: {}\n", line.value("text", ""));
    }
  }

  fmt::print("\nsoak: {} min, {} messages written ({} the stand-in could not send), {} connection "
             "drops ({} failed)\n",
             minutes, written.size(), notSent, drops, dropFailures);
  fmt::print("  logins at the stand-in:          {}\n", w.service().Logins().size());
  fmt::print("  not acknowledged by the program: {}\n", notTaken);
  fmt::print("  never put before the model:      {}\n", neverShown);
  fmt::print("  replies on the wire:             {} ({} missing, {} beyond one per message)\n",
             totalReplies, missing, doubled);
  fmt::print("  model requests:                  {}\n", requests.size());
  fmt::print("  warnings in the page's log:      {}\n", warnings);
  fmt::print("  memory at start: VmRSS {} KiB, VmHWM {} KiB\n", atStart.rssKiB, atStart.hwmKiB);
  fmt::print("  memory at end:   VmRSS {} KiB, VmHWM {} KiB\n", atEnd.rssKiB, atEnd.hwmKiB);
  std::printf("\nwith %zu conversations kept\n", conversations);
  Goals goals;
  goals.Check("messages lost (not sent, not taken, never shown or unanswered)",
              static_cast<double>(notSent + notTaken + neverShown + missing), Better::kLower, 0);
  goals.Check("replies beyond one per message", static_cast<double>(doubled), Better::kLower, 0);
  return goals.ExitCode();
}

}  // namespace
}  // namespace velkor::bench

int main(int argc, char** argv) { return velkor::bench::run(argc, argv); }
