// What a benchmark promises: each figure is printed beside its goal, and a missed goal makes the
// program exit non-zero, so a run of the benchmarks tells at once which promise no longer holds.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::bench {

enum class Better { kHigher, kLower };

// Collects the verdicts of one benchmark program.
class Goals {
 public:
  // Prints "name: figure unit (goal >= limit): ok" (or "<=" and "MISSED") and remembers a miss.
  void Check(std::string_view name, double figure, Better better, double limit,
             std::string_view unit = "") {
    const bool met = better == Better::kHigher ? figure >= limit : figure <= limit;
    std::printf("%.*s: %.3g%s%.*s (goal %s %.3g%s%.*s): %s\n", static_cast<int>(name.size()),
                name.data(), figure, unit.empty() ? "" : " ", static_cast<int>(unit.size()),
                unit.data(), better == Better::kHigher ? ">=" : "<=", limit,
                unit.empty() ? "" : " ", static_cast<int>(unit.size()), unit.data(),
                met ? "ok" : "MISSED");
    missed_ = missed_ || !met;
  }
  // Prints a figure that has no goal of its own (a bare operation it is compared with).
  void Note(std::string_view name, double figure, std::string_view unit = "") {
    std::printf("%.*s: %.3g%s%.*s\n", static_cast<int>(name.size()), name.data(), figure,
                unit.empty() ? "" : " ", static_cast<int>(unit.size()), unit.data());
  }
  // The program's exit status: 0 when every goal was met.
  int ExitCode() const { return missed_ ? 1 : 0; }

 private:
  bool missed_ = false;
};

// Prints as the console reporter does and keeps, per benchmark function (arguments included in
// its name, e.g. "BM_Connect/1"), the median over repetitions of its time per iteration and of
// its byte rate, for the goals checked after the run.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  RecordingReporter() : ConsoleReporter(OO_Tabular) {}  // plain text: the output goes to logs

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.run_name.function_name +
                               (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
      const double perIteration = run.real_accumulated_time /
                                  static_cast<double>(std::max<benchmark::IterationCount>(run.iterations, 1));
      nanos_[name].push_back(perIteration * 1e9);
      if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) {
        rates_[name].push_back(it->second.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Wall time per iteration in nanoseconds; 0 when the benchmark did not run (filtered out).
  double Nanos(const std::string& name) const { return median(nanos_, name); }
  // Bytes per second; 0 when the benchmark did not run or reports no bytes.
  double Rate(const std::string& name) const { return median(rates_, name); }

 private:
  static double median(const std::map<std::string, std::vector<double>>& all,
                       const std::string& name) {
    auto it = all.find(name);
    if (it == all.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

  std::map<std::string, std::vector<double>> nanos_;
  std::map<std::string, std::vector<double>> rates_;
};

// Runs the benchmarks selected on the command line with a RecordingReporter, then hands it to
// `check` for the goals; returns the exit status (1 on a missed goal or a bad argument).
template <class Check>
int RunWithGoals(int argc, char** argv, Check check) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  Goals goals;
  check(reporter, goals);
  std::fflush(stdout);
  return goals.ExitCode();
}

}  // namespace velkor::bench
