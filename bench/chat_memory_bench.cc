// The real program's resident memory as the kernel counts it (/proc/<pid>/status): linked and
// connected with no chats, then with many chats full of customer messages in memory. The
// assistant is off, so nothing replies and only the chats grow.
//
//   chat_memory_bench [--chats=1000] [--messages=40] [--extra=0] [--conversations=10000]
//                     [--idle-only=1 [--hold-s=N]]
//
// The idle figure is checked against its goal (exit status 1 when missed); --idle-only=1 stops
// after it, with the resident share of every mapped library printed.
//
// The stand-in writes `messages` messages to every chat, round by round; `extra` more rounds
// after the figure show whether a chat stays at its 40 messages.
#include <cstdio>

#include <fmt/format.h>

#include <algorithm>

#include "bench/goal.h"
#include "bench/owner_world.h"
#include "corvane/proto/e2e.pb.h"

namespace velkor::bench {
namespace {

using namespace std::chrono_literals;
namespace wa = sim::wa;

// A customer's question of a usual length (90 letters of Arabic, about 170 bytes).
std::string question(std::size_t chat, long round) {
  return fmt::format("السلام عليكم، هل الحذاء الأسود متوفر بمقاس 42؟ وكم سعر التوصيل إلى ولاية "
                     "وهران من فضلكم؟ ({}/{})",
                     chat, round);
}

int run(int argc, char** argv) {
  const std::size_t chats = static_cast<std::size_t>(flagValue(argc, argv, "chats", 1000));
  const long messages = flagValue(argc, argv, "messages", 40);
  const long extra = flagValue(argc, argv, "extra", 0);

  const auto conversations = static_cast<std::size_t>(flagValue(argc, argv, "conversations", 10000));
  auto world = OwnerWorld::Start({.assistant = false, .conversations = conversations});
  if (!world) {
    fmt::print(stderr, "cannot start: {}\n", world.error().text());
    return 2;
  }
  OwnerWorld& w = **world;
  // Past the first passes, the account's first syncs and a beat of the program's half-minute
  // loop, which gives back the memory they freed.
  std::this_thread::sleep_for(35s);
  const Memory idle = w.memory();
  fmt::print("{} conversations kept\n", conversations);
  fmt::print("idle, linked and connected: VmRSS {} KiB (anonymous {} KiB), Pss {} KiB, "
             "private {} KiB, VmHWM {} KiB\n",
             idle.rssKiB, idle.anonKiB, idle.pssKiB, idle.privateKiB, idle.hwmKiB);
  long libraries = 0;
  const auto mapped = residentByMapping(w.program().pid());
  for (const auto& m : mapped)
    if (m.name.find(".so") != std::string::npos) libraries += m.rssKiB;
  fmt::print("  resident of mapped libraries: {} KiB in {} files; the largest:\n", libraries,
             std::count_if(mapped.begin(), mapped.end(),
                           [](const auto& m) { return m.name.find(".so") != std::string::npos; }));
  for (std::size_t i = 0; i < mapped.size() && i < 25; ++i)
    fmt::print("    {:>6} KiB rss {:>6} KiB pss {:>6} KiB dirty  {}\n", mapped[i].rssKiB,
               mapped[i].pssKiB, mapped[i].privateDirtyKiB, mapped[i].name);
  Goals goals;
  goals.Check("idle resident memory, linked and connected", static_cast<double>(idle.rssKiB) / 1024,
              Better::kLower, 25, "MiB");
  goals.Note("idle proportional memory (Pss)", static_cast<double>(idle.pssKiB) / 1024, "MiB");
  std::fflush(stdout);
  if (flagValue(argc, argv, "idle-only", 0) != 0) {
    // Time to look at the idle program with other tools (its pid is printed).
    const long hold = flagValue(argc, argv, "hold-s", 0);
    if (hold > 0) {
      fmt::print("holding the idle program (pid {}) for {} s\n", w.program().pid(), hold);
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::seconds(hold));
      const Memory after = w.memory();
      fmt::print("after holding: VmRSS {} KiB, Pss {} KiB, private {} KiB\n", after.rssKiB,
                 after.pssKiB, after.privateKiB);
    }
    return goals.ExitCode();
  }

  auto added = w.addCustomers(chats, "2136640");
  if (!added) {
    fmt::print(stderr, "{}\n", added.error().text());
    return 2;
  }
  const std::vector<std::shared_ptr<wa::Contact>> people = std::move(*added);

  // Writes `rounds` rounds and waits until the program took the last one.
  auto write = [&](long from, long rounds) -> bool {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> last;
    for (long r = from; r < from + rounds; ++r) {
      last.clear();
      for (std::size_t i = 0; i < chats; ++i) {
        corvane::proto::Message content;
        content.set_conversation(question(i, r));
        auto sent = w.service().SendMessage(people[i], content);
        if (!sent) {
          fmt::print(stderr, "send: {}\n", sent.error().text());
          return false;
        }
        last.push_back(sent->id);
      }
      if ((r + 1) % 10 == 0) {
        fmt::print("  {} rounds written, VmRSS {} KiB\n", r + 1, w.memory().rssKiB);
        std::fflush(stdout);
      }
    }
    // One connection handles its stanzas in order: the last round taken means all were.
    for (auto until = std::chrono::steady_clock::now() + 300s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(500ms)) {
      if (w.service().Handled(last.back()) &&
          std::all_of(last.begin(), last.end(), [&](const auto& id) { return w.service().Handled(id); })) {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        fmt::print("  {} messages taken in {:.1f} s ({:.0f} a second, with the stand-in's "
                   "encryption)\n",
                   static_cast<std::size_t>(rounds) * chats, s,
                   static_cast<double>(static_cast<std::size_t>(rounds) * chats) / s);
        return true;
      }
    }
    fmt::print(stderr, "the program did not take every message\n");
    return false;
  };

  if (!write(0, messages)) return 1;
  std::this_thread::sleep_for(3s);
  const Memory full = w.memory();
  fmt::print("\nresident memory of the program\n");
  fmt::print("  idle (linked, connected, no chats):  VmRSS {:7} KiB  VmHWM {:7} KiB\n", idle.rssKiB,
             idle.hwmKiB);
  fmt::print("  {} chats x {} messages:            VmRSS {:7} KiB  VmHWM {:7} KiB\n", chats,
             messages, full.rssKiB, full.hwmKiB);
  fmt::print("  growth per chat: {:.1f} KiB ({:.0f} bytes a message)\n",
             static_cast<double>(full.rssKiB - idle.rssKiB) / static_cast<double>(chats),
             1024.0 * static_cast<double>(full.rssKiB - idle.rssKiB) /
                 static_cast<double>(chats * static_cast<std::size_t>(messages)));
  if (extra > 0) {
    if (!write(messages, extra)) return 1;
    std::this_thread::sleep_for(3s);
    const Memory more = w.memory();
    fmt::print("  after {} more rounds:               VmRSS {:7} KiB  VmHWM {:7} KiB\n", extra,
               more.rssKiB, more.hwmKiB);
  }
  return goals.ExitCode();
}

}  // namespace
}  // namespace velkor::bench

int main(int argc, char** argv) { return velkor::bench::run(argc, argv); }
