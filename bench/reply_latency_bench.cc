// From the end of a customer's burst to the assistant's reply stanza on the wire, with the model
// answering at once: the real program against the stand-ins over loopback.
//
//   reply_latency_bench [--customers=30] [--rounds=2] [--burst=3] [--gap-ms=500]
//                       [--conversations=10000]
//
// The program starts with `conversations` conversations already kept, and the model is asked
// over https.
//
// Each customer writes a burst of `burst` messages `gap-ms` apart, one customer after another
// (bursts end 4 to 5 s apart, so no two are answered in the same pass); after every customer
// wrote once, the next round starts. Round 1 is a customer's first reply (device lookup, key
// fetch and a new session); later rounds are a returning customer.
//
// The agent waits on purpose twice, and the figure of interest is what remains:
//   quiet  until the newest message is 8 s old, counted from the message's time, which
//          WhatsApp gives in whole seconds: from the end of the burst to its second + 8 s;
//   pass   until the next pass of the agent loop (every 3 s, or at once when woken): from the
//          end of the quiet time to the "typing" presence, the first thing the answering pass
//          sends;
//   own    the answering pass, from "typing" to the reply stanza, split at the model request's
//          arrival at the Gemini stand-in.
// end-to-end = quiet + pass + own, each measured on this machine's clock as the stanza or
// request reached the stand-in. Every reply is checked: one per burst, to the right customer,
// with every message of the burst before the model.
#include <cstdio>
#include <map>
#include <random>

#include <fmt/format.h>

#include "bench/goal.h"
#include "bench/owner_world.h"
#include "corvane/proto/e2e.pb.h"

namespace velkor::bench {
namespace {

using namespace std::chrono_literals;
namespace wa = sim::wa;

constexpr auto kQuiet = 8s;

struct Burst {
  std::size_t customer = 0;
  int round = 0;
  std::vector<std::string> tags;
  WallClock::time_point lastSent;  // the last message written to the program's connection
  std::int64_t lastSecond = 0;     // the last message's time as WhatsApp gives it (`t`)
};

struct Figures {
  std::vector<double> endToEnd, quiet, pass, own, toModel, modelToWire;
};

int run(int argc, char** argv) {
  const std::size_t customers = static_cast<std::size_t>(flagValue(argc, argv, "customers", 30));
  const int rounds = static_cast<int>(flagValue(argc, argv, "rounds", 2));
  const int burstSize = static_cast<int>(flagValue(argc, argv, "burst", 3));
  const auto gap = std::chrono::milliseconds(flagValue(argc, argv, "gap-ms", 500));

  const auto conversations = static_cast<std::size_t>(flagValue(argc, argv, "conversations", 10000));
  auto world = OwnerWorld::Start({.assistant = true, .conversations = conversations});
  if (!world) {
    fmt::print(stderr, "cannot start: {}\n", world.error().text());
    return 2;
  }
  OwnerWorld& w = **world;
  w.answerAtOnce();
  auto added = w.addCustomers(customers, "2136620");
  if (!added) {
    fmt::print(stderr, "{}\n", added.error().text());
    return 2;
  }
  const std::vector<std::shared_ptr<wa::Contact>> people = std::move(*added);
  StanzaClock stanzas(w.service(), {"message", "chatstate"});
  ModelClock model(w.gemini());

  std::vector<Burst> bursts;
  std::mt19937 random(11);
  WallClock::time_point previousEnd{};
  for (int round = 1; round <= rounds; ++round) {
    for (std::size_t c = 0; c < customers; ++c) {
      // Bursts end 4 to 5 s apart: their quiet times end in different seconds, at least one
      // pass interval apart.
      const auto start = previousEnd + 4s + std::chrono::milliseconds(random() % 1000) -
                         gap * (burstSize - 1);
      std::this_thread::sleep_until(start);
      Burst b{.customer = c, .round = round};
      for (int k = 0; k < burstSize; ++k) {
        if (k > 0) std::this_thread::sleep_for(gap);
        b.tags.push_back(fmt::format("#r{}c{}m{}#", round, c, k));
        corvane::proto::Message content;
        content.set_conversation(
            fmt::format("السلام عليكم، بكم الحذاء الأسود مقاس {}؟ {}", 38 + k, b.tags.back()));
        auto sent = w.service().SendMessage(people[c], content);
        b.lastSent = WallClock::now();
        if (!sent) {
          fmt::print(stderr, "send: {}\n", sent.error().text());
          return 2;
        }
        b.lastSecond = std::stoll(sent->stanza.attr("t"));
      }
      previousEnd = b.lastSent;
      bursts.push_back(std::move(b));
    }
    fmt::print("round {} written\n", round);
    std::fflush(stdout);
  }

  // The last burst is answered within quiet + one pass interval.
  auto replyTo = [&](std::size_t c, WallClock::time_point after)
      -> std::optional<StanzaClock::Entry> {
    for (const auto& e : stanzas.entries())
      if (e.tag == "message" && e.at > after &&
          (e.to == people[c]->phone() || e.to == people[c]->lid()))
        return e;
    return std::nullopt;
  };
  for (auto until = WallClock::now() + 30s; WallClock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    if (replyTo(bursts.back().customer, bursts.back().lastSent)) break;
  }
  std::this_thread::sleep_for(4s);  // time for a doubled reply to show

  const auto sent = stanzas.entries();
  const auto asked = model.entries();
  std::map<int, Figures> byRound;
  int faults = 0;
  for (const Burst& b : bursts) {
    const std::string& phone = people[b.customer]->phone();
    const std::string& lid = people[b.customer]->lid();
    std::optional<StanzaClock::Entry> reply, typing;
    int replies = 0;
    // Replies after this burst and before the customer's next one.
    WallClock::time_point next = WallClock::time_point::max();
    for (const Burst& o : bursts)
      if (o.customer == b.customer && o.round == b.round + 1) next = o.lastSent;
    for (const auto& e : sent) {
      if (e.at <= b.lastSent || e.at > next || (e.to != phone && e.to != lid)) continue;
      if (e.tag == "message") {
        ++replies;
        if (!reply) reply = e;
      } else if (e.tag == "chatstate" && !typing && !reply) {
        typing = e;
      }
    }
    std::optional<ModelClock::Entry> request;
    for (const auto& r : asked)
      if (r.at > b.lastSent && r.body.find(b.tags.back()) != std::string::npos) {
        request = r;
        break;
      }
    if (replies != 1 || !typing || !request) {
      fmt::print("round {} customer {}: {} replies, typing {}, model request {}\n", b.round,
                 b.customer, replies, typing ? "seen" : "missing", request ? "seen" : "missing");
      ++faults;
      continue;
    }
    for (const std::string& tag : b.tags)
      if (request->body.find(tag) == std::string::npos) {
        fmt::print("round {} customer {}: {} missing from the model request\n", b.round,
                   b.customer, tag);
        ++faults;
      }
    const auto quietEnd = WallClock::time_point(std::chrono::seconds(b.lastSecond)) + kQuiet;
    Figures& f = byRound[std::min(b.round, 2)];
    f.endToEnd.push_back(millis(reply->at - b.lastSent));
    f.quiet.push_back(millis(quietEnd - b.lastSent));
    f.pass.push_back(millis(typing->at - quietEnd));
    f.own.push_back(millis(reply->at - typing->at));
    f.toModel.push_back(millis(request->at - typing->at));
    f.modelToWire.push_back(millis(reply->at - request->at));
  }

  for (const auto& [round, f] : byRound) {
    fmt::print("\n{} ({} bursts of {} messages {} ms apart)\n",
               round == 1 ? "first reply to a new customer" : "reply to a returning customer",
               f.endToEnd.size(), burstSize, gap.count());
    fmt::print("  end of burst -> reply on the wire   {}\n", formatSpread(spreadOf(f.endToEnd)));
    fmt::print("  deliberate: quiet (8 s from t)      {}\n", formatSpread(spreadOf(f.quiet)));
    fmt::print("  deliberate: next pass               {}\n", formatSpread(spreadOf(f.pass)));
    fmt::print("  own: typing -> reply on the wire    {}\n", formatSpread(spreadOf(f.own)));
    fmt::print("    typing -> model request           {}\n", formatSpread(spreadOf(f.toModel)));
    fmt::print("    model request -> reply on wire    {}\n", formatSpread(spreadOf(f.modelToWire)));
  }
  // The program's own time is judged on returning customers: a first reply also waits for the
  // stand-in's answers to the device lookup and the key fetch.
  Goals goals;
  std::printf("\nwith %zu conversations kept\n", conversations);
  for (const auto& [round, f] : byRound) {
    const std::string who = round == 1 ? "first reply" : "returning customer";
    std::vector<double> beyond;
    for (std::size_t i = 0; i < f.endToEnd.size(); ++i) beyond.push_back(f.endToEnd[i] - f.quiet[i]);
    const Spread own = spreadOf(f.own);
    if (round == 1) {
      goals.Note(who + ": own time, median", own.median, "ms");
      goals.Note(who + ": own time, p99", own.p99, "ms");
    } else {
      goals.Check(who + ": own time, median", own.median, Better::kLower, 5, "ms");
      goals.Check(who + ": own time, p99", own.p99, Better::kLower, 10, "ms");
    }
    goals.Check(who + ": end of burst to reply beyond the quiet time, p99", spreadOf(beyond).p99,
                Better::kLower, 50, "ms");
  }
  fmt::print("\n{} of {} bursts answered exactly once with the whole burst before the model\n",
             bursts.size() - static_cast<std::size_t>(faults), bursts.size());
  goals.Check("bursts not answered exactly once", faults, Better::kLower, 0);
  return goals.ExitCode();
}

}  // namespace
}  // namespace velkor::bench

int main(int argc, char** argv) { return velkor::bench::run(argc, argv); }
