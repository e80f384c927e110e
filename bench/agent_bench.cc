// One pass of the assistant over many conversations: all settled (the common case, which
// should cost a map look-up each), and many with a new customer message each, answered by the
// Gemini stand-in at once.
#include <filesystem>

#include <benchmark/benchmark.h>

#include "app/app.h"
#include "app/fake_inbox.h"
#include "app/seal.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "sim/gemini_sim.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

struct World {
  base::testing::TempDir tmp{"velkor-agent-bench"};
  std::filesystem::path dir = tmp.path();
  base::testing::FakeClock clock{*base::Time::Parse("2026-03-05T10:00:00Z")};
  sim::GeminiSim gemini;
  std::shared_ptr<testing::FakeInbox> inbox = std::make_shared<testing::FakeInbox>(clock);
  std::unique_ptr<App> app;

  explicit World(int chats) {
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    (void)gemini.start();
    gemini.setDefault(sim::GeminiReply::Answer(
        {{"reply", "أهلا"}, {"action", "answer"}, {"reason", ""}, {"order", nlohmann::ordered_json::object()}}));
    app = std::move(*App::NewApp(dir / "data", {.geminiBase = gemini.base(), .clock = &clock}));
    app->inbox = inbox;
    std::lock_guard lock(app->mu);
    app->cfg.Enabled = true;
    app->cfg.GeminiKeySealed = *seal("k");
    app->cfg.Model = "gemini-3.6-flash";
    app->state.Floor = clock.now().add(-1h);
    for (int i = 0; i < chats; ++i) inbox->addChat("c" + std::to_string(i));
  }
};

void BM_TickSettled(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)));
  for (int i = 0; i < state.range(0); ++i) w.inbox->customer("c" + std::to_string(i), "m", "hi");
  // Mark every chat as seen at its current version, as an earlier pass would have left it.
  // (Answering 10,000 chats first would measure the set-up, not the pass.)
  {
    auto convs = w.inbox->Conversations(base::Context::Background());
    std::lock_guard lock(w.app->mu);
    for (const Conversation& c : *convs) {
      ConvState& cs = w.app->state.Convs[c.ID];
      cs.Settled = c.UpdatedTime;
      cs.TouchedAt = w.clock.now();
    }
  }
  w.clock.advance(9s);
  for (auto _ : state) w.app->tick(base::Context::Background());
  if (!w.inbox->sent.empty()) state.SkipWithError("a settled chat was answered");
  state.counters["conversations"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_TickSettled)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TickWithNewMessages(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)));
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (int i = 0; i < state.range(0); ++i)
      w.inbox->customer("c" + std::to_string(i), "r" + std::to_string(round), "hi");
    w.clock.advance(9s);
    state.ResumeTiming();
    w.app->tick(base::Context::Background());
  }
  state.counters["replies"] = static_cast<double>(w.inbox->sent.size());
}
BENCHMARK(BM_TickWithNewMessages)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Saving and loading state.json with many conversations, each with a full reply history.
void BM_StateSaveAndLoad(benchmark::State& state) {
  World w(0);
  {
    std::lock_guard lock(w.app->mu);
    for (int i = 0; i < state.range(0); ++i) {
      ConvState& cs = w.app->state.Convs["213661" + std::to_string(100000 + i) + "@s.whatsapp.net"];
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
      std::lock_guard lock(w.app->mu);
      w.app->persistLocked();
    }
    auto t1 = std::chrono::steady_clock::now();
    auto loaded = App::NewApp(w.dir / "data", {.clock = &w.clock});
    auto t2 = std::chrono::steady_clock::now();
    if (!loaded || (*loaded)->state.Convs.size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("state did not load back");
      break;
    }
    saveSeconds += std::chrono::duration<double>(t1 - t0).count();
    loadSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["save_ms"] = benchmark::Counter(saveSeconds * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["load_ms"] = benchmark::Counter(loadSeconds * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(w.app->statePath())) / (1 << 20);
}
BENCHMARK(BM_StateSaveAndLoad)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velkor

BENCHMARK_MAIN();
