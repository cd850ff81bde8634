// The summary of one benchmark run: a markdown table of medians, allocations per call and ratios, and
// whether each performance target is met.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace varnel_bench {

// What the table needs of one benchmark.
struct Measured {
  // Median CPU time per call in nanoseconds (the single run's time without repetitions).
  double nanoseconds = 0;
  // Heap allocations of one call.
  double allocations = 0;
};

// Prints as the console reporter does and keeps the median of every benchmark for the table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;

  // Benchmark name ("write_pipeline/typical") to its figures.
  [[nodiscard]] const std::map<std::string, Measured>& results() const noexcept { return results_; }

 private:
  std::map<std::string, Measured> results_;
};

// Writes the table and the targets for `results`; the scenarios are the labels in benchmark names.
// Returns whether every target was met.
bool print_summary(std::ostream& out, const std::map<std::string, Measured>& results,
                   const std::vector<std::string>& scenarios);

}  // namespace varnel_bench
