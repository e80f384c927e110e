// Many customers writing at about the same moment, the model answering at once: how fast the
// real program answers them all, and how long the last of them waits.
//
//   crowd_bench [--customers=200] [--conversations=10000]
//
// The program starts with `conversations` conversations already kept, and the model is asked
// over https.
//
// Every customer writes one message (first contact: the program has no session with any of
// them); the stand-in writes them one after another as fast as it encrypts. Each must get
// exactly one reply. Figures: replies per second while the agent answers, latency from a
// customer's message to its reply stanza on the wire (which holds the agent's deliberate
// 8 s quiet time and pass interval), and the answering pass's own time per customer.
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "bench/goal.h"
#include "bench/owner_world.h"
#include "corvane/proto/e2e.pb.h"

namespace velkor::bench {
namespace {

using namespace std::chrono_literals;
namespace wa = sim::wa;

int run(int argc, char** argv) {
  const std::size_t customers = static_cast<std::size_t>(flagValue(argc, argv, "customers", 200));

  const auto conversations = static_cast<std::size_t>(flagValue(argc, argv, "conversations", 10000));
  auto world = OwnerWorld::Start({.assistant = true, .conversations = conversations});
  if (!world) {
    fmt::print(stderr, "cannot start: {}\n", world.error().text());
    return 2;
  }
  OwnerWorld& w = **world;
  w.answerAtOnce();
  auto added = w.addCustomers(customers, "2136630");
  if (!added) {
    fmt::print(stderr, "{}\n", added.error().text());
    return 2;
  }
  const std::vector<std::shared_ptr<wa::Contact>> people = std::move(*added);
  std::map<std::string, std::size_t> byUser;
  for (std::size_t i = 0; i < people.size(); ++i) {
    byUser[people[i]->phone()] = i;
    byUser[people[i]->lid()] = i;
  }
  StanzaClock stanzas(w.service(), {"message", "chatstate"});
  ModelClock model(w.gemini());
  const Memory before = w.memory();

  std::vector<WallClock::time_point> wrote(customers);
  std::vector<std::int64_t> second(customers);
  for (std::size_t i = 0; i < customers; ++i) {
    corvane::proto::Message content;
    content.set_conversation(fmt::format("السلام عليكم، بكم الحذاء الأسود؟ ({})", i));
    auto sent = w.service().SendMessage(people[i], content);
    wrote[i] = WallClock::now();
    if (!sent) {
      fmt::print(stderr, "send: {}\n", sent.error().text());
      return 2;
    }
    second[i] = std::stoll(sent->stanza.attr("t"));
  }
  fmt::print("{} customers wrote within {:.0f} ms\n", customers, millis(wrote.back() - wrote.front()));
  std::fflush(stdout);

  auto replies = [&] {
    std::vector<std::vector<StanzaClock::Entry>> per(customers);
    for (const auto& e : stanzas.entries()) {
      if (e.tag != "message") continue;
      if (auto it = byUser.find(e.to); it != byUser.end()) per[it->second].push_back(e);
    }
    return per;
  };
  for (auto until = WallClock::now() + 250s; WallClock::now() < until;
       std::this_thread::sleep_for(200ms)) {
    auto per = replies();
    if (std::all_of(per.begin(), per.end(), [](const auto& r) { return !r.empty(); })) break;
  }
  std::this_thread::sleep_for(4s);  // a doubled reply would show now
  const auto per = replies();
  const Memory after = w.memory();
  // The first "composing" each customer was shown: the answering pass's first word.
  std::map<std::size_t, WallClock::time_point> typing;
  for (const auto& e : stanzas.entries()) {
    auto it = byUser.find(e.to);
    if (e.tag == "chatstate" && it != byUser.end() && !typing.contains(it->second))
      typing[it->second] = e.at;
  }

  const auto asked = model.entries();
  std::vector<double> latency, beyondQuiet, own, toModel, modelToWire;
  std::vector<WallClock::time_point> replyTimes;
  std::vector<std::pair<WallClock::time_point, WallClock::time_point>> passes;  // typing, reply
  std::size_t none = 0, doubled = 0;
  for (std::size_t i = 0; i < customers; ++i) {
    if (per[i].empty()) {
      ++none;
      continue;
    }
    if (per[i].size() > 1) ++doubled;
    const auto at = per[i].front().at;
    replyTimes.push_back(at);
    latency.push_back(millis(at - wrote[i]));
    const auto quietEnd = WallClock::time_point(std::chrono::seconds(second[i])) + 8s;
    beyondQuiet.push_back(millis(at - quietEnd));
    if (auto t = typing.find(i); t != typing.end()) {
      own.push_back(millis(at - t->second));
      passes.emplace_back(t->second, at);
      const std::string mark = fmt::format("({})", i);
      for (const auto& r : asked)
        if (r.body.find(mark) != std::string::npos) {
          toModel.push_back(millis(r.at - t->second));
          modelToWire.push_back(millis(at - r.at));
          break;
        }
    }
  }
  std::sort(replyTimes.begin(), replyTimes.end());
  std::vector<double> gaps, betweenCustomers;
  for (std::size_t i = 1; i < replyTimes.size(); ++i)
    gaps.push_back(millis(replyTimes[i] - replyTimes[i - 1]));
  // From one reply on the wire to "typing" for the next customer: the stand-in's check and
  // acknowledgement of the reply, and the program's bookkeeping after it.
  std::sort(passes.begin(), passes.end());
  for (std::size_t i = 1; i < passes.size(); ++i)
    if (passes[i].first > passes[i - 1].second)
      betweenCustomers.push_back(millis(passes[i].first - passes[i - 1].second));

  fmt::print("\n{} customers writing at once, model answering at once, {} conversations kept\n",
             customers, conversations);
  double perSecond = 0;
  if (replyTimes.size() > 1) {
    const double span = millis(replyTimes.back() - replyTimes.front()) / 1000.0;
    perSecond = static_cast<double>(replyTimes.size() - 1) / span;
    fmt::print("  replies per second while answering  {:.1f} ({} replies in {:.2f} s)\n",
               perSecond, replyTimes.size(), span);
  }
  fmt::print("  message -> reply on the wire        {}\n", formatSpread(spreadOf(latency)));
  fmt::print("  beyond the 8 s quiet time           {}\n", formatSpread(spreadOf(beyondQuiet)));
  fmt::print("  own: typing -> reply, per customer  {}\n", formatSpread(spreadOf(own)));
  fmt::print("    typing -> model request           {}\n", formatSpread(spreadOf(toModel)));
  fmt::print("    model request -> reply on wire    {}\n", formatSpread(spreadOf(modelToWire)));
  fmt::print("  between consecutive replies         {}\n", formatSpread(spreadOf(gaps)));
  fmt::print("  reply on the wire -> next typing    {}\n", formatSpread(spreadOf(betweenCustomers)));
  fmt::print("  customers without a reply: {}, with more than one: {}\n", none, doubled);
  fmt::print("  VmRSS {} -> {} KiB, VmHWM {} KiB\n", before.rssKiB, after.rssKiB, after.hwmKiB);
  std::printf("\n");
  Goals goals;
  goals.Check("replies per second", perSecond, Better::kHigher, 100);
  goals.Check("customers without a reply", static_cast<double>(none), Better::kLower, 0);
  goals.Check("customers answered more than once", static_cast<double>(doubled), Better::kLower, 0);
  return goals.ExitCode();
}

}  // namespace
}  // namespace velkor::bench

int main(int argc, char** argv) { return velkor::bench::run(argc, argv); }
