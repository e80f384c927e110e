// One pass of the assistant over many conversations: all settled (the common case, which
// should cost a map look-up each), and many with a new customer message each, answered by the
// Gemini stand-in at once. Prints the goals beside the figures and exits 1 when one is missed.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "app/core/core.h"
#include "app/testing/assistant_world.h"
#include "bench/goal.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

// The assistant's world with `chats` conversations and a stand-in that always answers at once.
struct World : testing::AssistantWorld {
  explicit World(int chats) {
    if (!open()) std::abort();
    gemini.setDefault(sim::GeminiReply::Answer(
        {{"reply", "أهلا"}, {"action", "answer"}, {"reason", ""}, {"order", nlohmann::ordered_json::object()}}));
    for (int i = 0; i < chats; ++i) inbox.addChat("c" + std::to_string(i));
  }
  std::filesystem::path dir() const { return tmp.path() / "data"; }
};

// Every chat with a customer message, marked as seen at its current version, as an earlier
// pass would have left it. (Answering 10,000 chats first would measure the set-up, not the pass.)
void settleAll(World& w, int chats) {
  for (int i = 0; i < chats; ++i) w.inbox.customer("c" + std::to_string(i), "m", "hi");
  auto convs = w.inbox.Conversations(base::Context::Background());
  Core::Locked locked(*w.core);
  for (const Conversation& c : **convs) {
    ConvState& cs = locked.state().Convs[c.ID];
    cs.Settled = settledMark(c);
    cs.TouchedAt = w.clock.now();
  }
}

// The same list object as the pass before: after the first iteration the pass sees that
// nothing changed and stops early.
void BM_TickSettled(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)));
  settleAll(w, static_cast<int>(state.range(0)));
  w.clock.advance(9s);
  for (auto _ : state) w.tick();
  if (!w.inbox.sent.empty()) state.SkipWithError("a settled chat was answered");
  state.counters["conversations"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_TickSettled)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A new list of the same settled chats at every pass, as after any change in one chat that
// needs no answer: the pass walks every chat. The list is built before the timing: building
// it is the inbox's cost (the in-memory one here copies every chat, which the adapter's does
// differently).
void BM_TickSettledRebuiltList(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)));
  settleAll(w, static_cast<int>(state.range(0)));
  w.clock.advance(9s);
  for (auto _ : state) {
    state.PauseTiming();
    w.inbox.rebuildList();
    (void)w.inbox.Conversations(base::Context::Background());
    state.ResumeTiming();
    w.tick();
  }
  if (!w.inbox.sent.empty()) state.SkipWithError("a settled chat was answered");
  state.counters["conversations"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_TickSettledRebuiltList)
    ->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TickWithNewMessages(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)));
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (int i = 0; i < state.range(0); ++i)
      w.inbox.customer("c" + std::to_string(i), "r" + std::to_string(round), "hi");
    w.clock.advance(9s);
    state.ResumeTiming();
    w.tick();
  }
  state.counters["replies"] = static_cast<double>(w.inbox.sent.size());
}
BENCHMARK(BM_TickWithNewMessages)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Saving and loading state.json with many conversations, each with a full reply history.
void BM_StateSaveAndLoad(benchmark::State& state) {
  World w(0);
  {
    Core::Locked locked(*w.core);
    for (int i = 0; i < state.range(0); ++i) {
      ConvState& cs = locked.state().Convs["213661" + std::to_string(100000 + i) + "@s.whatsapp.net"];
      cs.Settled = w.clock.now().utc().rfc3339();
      cs.TouchedAt = w.clock.now();
      for (int k = 0; k < 10; ++k) {
        cs.rememberSent(std::string(16, static_cast<char>('a' + k)));
        cs.AnsweredIDs.push_back("3EB0" + std::to_string(k) + "C4F2A9D1B7E6");
      }
    }
  }
  double saveSeconds = 0, loadSeconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    {
      Core::Locked locked(*w.core);
      locked.persist();
    }
    auto t1 = std::chrono::steady_clock::now();
    auto loaded = Core::Open(w.dir(), w.clock);
    auto t2 = std::chrono::steady_clock::now();
    std::size_t convs = 0;
    if (loaded) {
      Core::Locked locked(**loaded);
      convs = locked.state().Convs.size();
    }
    if (convs != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("state did not load back");
      break;
    }
    saveSeconds += std::chrono::duration<double>(t1 - t0).count();
    loadSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["save_ms"] = benchmark::Counter(saveSeconds * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["load_ms"] = benchmark::Counter(loadSeconds * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(w.core->statePath())) / (1 << 20);
}
BENCHMARK(BM_StateSaveAndLoad)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string convID(int i) { return "213661" + std::to_string(100000 + i) + "@s.whatsapp.net"; }

// `count` conversations in the state, each with a reply history, saved.
void fillConvs(World& w, int count) {
  Core::Locked locked(*w.core);
  for (int i = 0; i < count; ++i) {
    ConvState& cs = locked.state().Convs[convID(i)];
    cs.Settled = w.clock.now().utc().rfc3339();
    cs.TouchedAt = w.clock.now();
    for (int k = 0; k < 10; ++k) {
      cs.rememberSent(std::string(16, static_cast<char>('a' + k)));
      cs.AnsweredIDs.push_back("3EB0" + std::to_string(k) + "C4F2A9D1B7E6");
    }
  }
  locked.persist();
}

// Replies with many conversations in the state: each iteration one customer among them writes
// and is answered, as when thousands of contacts each write once. The cost of a reply should
// not depend on how many conversations are kept.
void BM_ReplyWithConversations(benchmark::State& state) {
  World w(0);
  const int count = static_cast<int>(state.range(0));
  fillConvs(w, count);
  int next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = convID(next++ % count);
    w.inbox.addChat(id);
    w.inbox.customer(id, "r" + std::to_string(next), "hi");
    w.clock.advance(9s);
    state.ResumeTiming();
    w.tick();
  }
  if (static_cast<std::int64_t>(w.inbox.sent.size()) != state.iterations())
    state.SkipWithError("a customer was not answered");
  state.SetItemsProcessed(static_cast<std::int64_t>(w.inbox.sent.size()));
  state.counters["conversations"] = count;
}
BENCHMARK(BM_ReplyWithConversations)
    ->Arg(1000)->Arg(10000)->Arg(100000)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  return velkor::bench::RunWithGoals(argc, argv, [](const velkor::bench::RecordingReporter& r,
                                                    velkor::bench::Goals& goals) {
    using velkor::bench::Better;
    if (double ns = r.Nanos("BM_TickSettledRebuiltList/10000"); ns > 0)
      goals.Check("settled pass over a rebuilt list of 10,000 chats", ns / 1e6, Better::kLower,
                  1, "ms");
    if (double ns = r.Nanos("BM_TickSettled/10000"); ns > 0)
      goals.Note("settled pass over the same list of 10,000 chats", ns / 1e6, "ms");
  });
}
