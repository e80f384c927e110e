// Cold start of the real program (headless, fresh home) until it announces its listening
// address, and its resident memory once idle.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/testing/temp_dir.h"
#include "tests/program.h"

namespace {

using namespace std::chrono_literals;

// A field of /proc/<pid>/status in KiB: "VmRSS:" (resident now) or "VmHWM:" (its peak).
long statusKiB(pid_t pid, std::string_view field = "VmRSS:") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}
long residentKiB(pid_t pid) { return statusKiB(pid); }

void BM_ColdStartToListening(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      base::testing::TempDir home("velkor-bench");
      velkor::testing::Program program(home.path());
      state.ResumeTiming();
      program.start();
      if (!program.waitRunning(30s)) state.SkipWithError("program did not start");
      state.PauseTiming();
      program.signal(base::testing::Signal::kTerminate);
      program.wait(10s);
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ColdStartToListening)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_IdleResidentMemory(benchmark::State& state) {
  base::testing::TempDir home("velkor-bench");
  long kib = -1;
  for (auto _ : state) {
    velkor::testing::Program program(home.path());
    program.start();
    if (!program.waitRunning(30s)) state.SkipWithError("program did not start");
    std::this_thread::sleep_for(5s);  // past the first agent and keep-awake passes
    kib = residentKiB(program.pid());
    program.signal(base::testing::Signal::kTerminate);
    program.wait(10s);
  }
  state.counters["idle_rss_KiB"] = static_cast<double>(kib);
}
BENCHMARK(BM_IdleResidentMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// state.json as earlier versions wrote it, with `count` conversations, each with a reply
// history (10 sent hashes, 10 answered IDs).
void writeLegacyState(const std::filesystem::path& dir, int count) {
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / "state.json");
  out << "{\n \"floor\": \"2026-03-05T10:00:00Z\",\n \"accountFloors\": {},\n \"convs\": {";
  for (int i = 0; i < count; ++i) {
    out << (i ? "," : "") << "\n  \"213661" << 100000 + i << "@s.whatsapp.net\": {"
        << "\"settled\": \"2026-03-05T10:00:00Z\", \"sent\": [";
    for (int k = 0; k < 10; ++k) out << (k ? ", " : "") << '"' << std::string(16, 'a' + k) << '"';
    out << "], \"answered\": [";
    for (int k = 0; k < 10; ++k) out << (k ? ", " : "") << "\"3EB0" << k << "C4F2A9D1B7E6\"";
    out << "], \"pendingHash\": \"\", \"pendingIds\": [], "
        << "\"pausedUntil\": \"0001-01-01T00:00:00Z\", "
        << "\"ignoreOwnerTill\": \"0001-01-01T00:00:00Z\", \"failMessageId\": \"\", "
        << "\"failCount\": 0, \"orders\": [], \"touchedAt\": \"2026-03-05T10:00:00Z\"}";
  }
  out << "\n },\n \"needs\": [],\n \"orders\": [],\n \"sent\": 0\n}";
}

// Starts of the real program with 100,000 conversations kept: until it announces its address,
// and its peak resident memory by then. The first start finds them in state.json (as an
// earlier version left them) and moves them; the later ones load what the first kept.
void BM_StartWithConversations(benchmark::State& state) {
  base::testing::TempDir home("velkor-bench");
  double firstMs = 0, firstPeak = 0, peak = 0;
  {
    velkor::testing::Program first(home.path());
    writeLegacyState(first.dataDir(), static_cast<int>(state.range(0)));
    const auto t0 = std::chrono::steady_clock::now();
    first.start();
    if (!first.waitRunning(300s)) state.SkipWithError("program did not start");
    firstMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    firstPeak = statusKiB(first.pid(), "VmHWM:") / 1024.0;
    first.signal(base::testing::Signal::kTerminate);
    first.wait(60s);
  }
  for (auto _ : state) {
    velkor::testing::Program program(home.path());
    program.start();
    if (!program.waitRunning(300s)) state.SkipWithError("program did not start");
    state.PauseTiming();
    peak = std::max(peak, statusKiB(program.pid(), "VmHWM:") / 1024.0);
    program.signal(base::testing::Signal::kTerminate);
    program.wait(60s);
    state.ResumeTiming();
  }
  state.counters["first_start_ms"] = firstMs;
  state.counters["first_peak_MiB"] = firstPeak;
  state.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_StartWithConversations)
    ->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
