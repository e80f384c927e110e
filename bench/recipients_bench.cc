// Parsing a pasted list of 100,000 lines: numbers in mixed forms, some with names.
#include <fstream>
#include <malloc.h>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/campaign/recipients.h"

namespace velkor {
namespace {

// Scans the kernel's status file for the peak resident size. std::stol skips the blanks after the
// colon and stops at the unit; without a matching line the result is -1.
long highWaterKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

std::string pastedList(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    // Starting at 100000 keeps n at six digits and distinct for the 100,000 lines registered
    // below. For i = 5, n is 100005 and case 0 writes "0661 100 005".
    int n = 100000 + i;
    switch (i % 5) {
      case 0: out += fmt::format("0661 {:03d} {:03d}\n", n / 1000 % 1000, n % 1000); break;
      case 1: out += fmt::format("أمين {}، +213 7{:08d}\n", i, n); break;
      case 2: out += fmt::format("005{:08d}; Sara\n", n); break;
      case 3: out += fmt::format("(0551) {:06d}\n", n); break;
      default: out += fmt::format("not a number {}\n", i); break;
    }
  }
  return out;
}

void BM_ParseRecipients(benchmark::State& state) {
  std::string text = pastedList(static_cast<int>(state.range(0)));
  std::vector<std::string> optOuts = {"213661100000", "213661100005"};
  std::size_t accepted = 0;
  double heldKiB = 0;
  for (auto _ : state) {
    std::size_t before = mallinfo2().uordblks;
    ParsedList p = parseRecipients(text, optOuts);
    // Read while p is still alive, so that the difference includes what the list holds. Each
    // iteration overwrites it, and the counter shows the last one.
    heldKiB = static_cast<double>(mallinfo2().uordblks - before) / 1024;
    accepted = p.recipients.size();
    benchmark::DoNotOptimize(p);
  }
  state.counters["accepted"] = static_cast<double>(accepted);
  state.counters["input_KiB"] = static_cast<double>(text.size()) / 1024;
  // The parsed list's heap (what a caller holds afterwards) and the process's peak resident
  // size, text and list included.
  state.counters["result_heap_KiB"] = heldKiB;
  state.counters["process_peak_KiB"] = static_cast<double>(highWaterKiB());
}
BENCHMARK(BM_ParseRecipients)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor

BENCHMARK_MAIN();
