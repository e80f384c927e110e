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

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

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

}  // namespace

BENCHMARK_MAIN();
