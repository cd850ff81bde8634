/*
 * Collects one figure per benchmark while the library reports its runs, then turns the collected
 * figures into markdown tables and a list of targets. The reporter stores results under the full
 * benchmark name, and the printing functions find them again by joining an operation, an optional
 * suffix and a scenario label into the same name. The summary therefore has to be printed after
 * the run, and a renamed benchmark must be renamed in the tables here too. Figures that were not
 * collected appear as dashes or as "not measured".
 */
#include "report.hpp"

#include <array>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string_view>

namespace varnel_bench {
namespace {

// The operations of the bridge, each with its floor benchmark "<operation>_floor".
constexpr std::array<std::string_view, 5> kOperations = {"payload_command", "payload_query", "write_request",
                                                         "query_request", "write_pipeline"};
// The libraries rendering the command payload JSON beside the bridge, "payload_command_<peer>".
constexpr std::array<std::string_view, 2> kPeers = {"rapidjson", "nlohmann"};

// A limit on a ratio of medians, measured in one run.
struct RatioTarget {
  // Printed as it stands. It repeats the limit in words, so the two must be changed together.
  std::string_view what;
  std::string_view numerator;    // benchmark name without the scenario
  std::string_view denominator;  // likewise
  std::string_view scenario;
  bool at_most;  // the ratio must be at most `limit`; otherwise at least
  double limit;
};

// For "faster than" rows the peer is the numerator: 1200 ns for RapidJSON against 100 ns for the
// bridge gives 12, which meets "at least 10". For floor rows the bridge is the numerator and a
// smaller ratio is better.
constexpr std::array<RatioTarget, 7> kRatioTargets = {{
    {"command payload JSON, typical: at most 3x its floor", "payload_command", "payload_command_floor", "typical", true,
     3.0},
    {"command payload JSON, typical: at least 10x faster than RapidJSON", "payload_command_rapidjson",
     "payload_command", "typical", false, 10.0},
    {"command payload JSON, typical: at least 50x faster than nlohmann", "payload_command_nlohmann", "payload_command",
     "typical", false, 50.0},
    {"command payload JSON, escaped: at most 10x its floor", "payload_command", "payload_command_floor", "escaped",
     true, 10.0},
    {"write pipeline, typical: at most 2x its floor", "write_pipeline", "write_pipeline_floor", "typical", true, 2.0},
    {"write pipeline, escaped: at most 2x its floor", "write_pipeline", "write_pipeline_floor", "escaped", true, 2.0},
    {"query request, typical: at most 2x its floor", "query_request", "query_request_floor", "typical", true, 2.0},
}};

// Joins "write_pipeline" and "typical" to "write_pipeline/typical", the form in which the
// benchmarks are registered.
std::string key_of(std::string_view benchmark, std::string_view scenario) {
  std::string key(benchmark);
  key.append("/").append(scenario);
  return key;
}

// A missing entry is an ordinary case, for instance when a filter left the benchmark out, so it is
// returned as nullopt for the caller to handle.
std::optional<Measured> find(const std::map<std::string, Measured>& results, std::string_view benchmark,
                             std::string_view scenario) {
  const auto found = results.find(key_of(benchmark, scenario));
  if (found == results.end()) {
    return std::nullopt;
  }
  return found->second;
}

// Rounds to the given number of decimals and keeps trailing zeros: 2.5 with two decimals gives
// "2.50".
std::string fixed(double value, int decimals) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(decimals) << value;
  return text.str();
}

// numerator / denominator as "1.23x", or "–" when either is missing.
std::string ratio_text(const std::optional<Measured>& numerator, const std::optional<Measured>& denominator) {
  // A time of zero also counts as missing, which keeps the division below from yielding infinity
  // or NaN.
  if (!numerator || !denominator || denominator->nanoseconds <= 0) {
    return "–";
  }
  return fixed(numerator->nanoseconds / denominator->nanoseconds, 2) + "x";
}

// Allocations are counts and are shown without decimals; times get one.
std::string cell(const std::optional<Measured>& measured, bool allocations) {
  if (!measured) {
    return "–";
  }
  return allocations ? fixed(measured->allocations, 0) : fixed(measured->nanoseconds, 1);
}

// Writes one row for each pair of operation and scenario, so five operations and two scenarios
// give ten rows.
void print_operations(std::ostream& out, const std::map<std::string, Measured>& results,
                      const std::vector<std::string>& scenarios) {
  out << "| operation | context | median ns | allocs/call | floor ns | floor allocs/call | vs floor | "
         "RapidJSON / ours | nlohmann / ours |\n";
  out << "|---|---|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const std::string_view operation : kOperations) {
    const std::string floor = std::string(operation) + "_floor";
    for (const std::string& scenario : scenarios) {
      const auto ours = find(results, operation, scenario);
      const auto lower = find(results, floor, scenario);
      out << "| " << operation << " | " << scenario << " | " << cell(ours, false) << " | " << cell(ours, true) << " | "
          << cell(lower, false) << " | " << cell(lower, true) << " | " << ratio_text(ours, lower);
      // The order of kPeers must match the last two columns of the header. Only payload_command
      // has peer benchmarks, so the other operations get dashes here.
      for (const std::string_view peer : kPeers) {
        const auto theirs = find(results, std::string(operation) + "_" + std::string(peer), scenario);
        out << " | " << ratio_text(theirs, ours);
      }
      out << " |\n";
    }
  }
}

void print_peers(std::ostream& out, const std::map<std::string, Measured>& results,
                 const std::vector<std::string>& scenarios) {
  out << "\n| command payload JSON by | context | median ns | allocs/call |\n";
  out << "|---|---|---:|---:|\n";
  for (const std::string_view peer : kPeers) {
    for (const std::string& scenario : scenarios) {
      const auto theirs = find(results, std::string("payload_command_") + std::string(peer), scenario);
      out << "| " << peer << " | " << scenario << " | " << cell(theirs, false) << " | " << cell(theirs, true) << " |\n";
    }
  }
}

// Writes one line per target; returns whether all were met.
bool print_targets(std::ostream& out, const std::map<std::string, Measured>& results,
                   const std::vector<std::string>& scenarios) {
  bool all_met = true;
  // Clears all_met on the first miss and never sets it again. Targets that were not measured do
  // not pass through here and leave the result unchanged.
  const auto verdict = [&](bool met) {
    all_met = all_met && met;
    return met ? "met" : "NOT met";
  };
  out << "\nTargets (ratios of medians in this run):\n";
  for (const RatioTarget& target : kRatioTargets) {
    const auto numerator = find(results, target.numerator, target.scenario);
    const auto denominator = find(results, target.denominator, target.scenario);
    if (!numerator || !denominator || denominator->nanoseconds <= 0) {
      out << "- " << target.what << ": not measured\n";
      continue;
    }
    const double ratio = numerator->nanoseconds / denominator->nanoseconds;
    // The unrounded ratio is compared, so 3.004 against a limit of at most 3 prints as "3.00x, NOT
    // met".
    const bool met = target.at_most ? ratio <= target.limit : ratio >= target.limit;
    out << "- " << target.what << ": " << fixed(ratio, 2) << "x, " << verdict(met) << "\n";
  }
  for (const std::string& scenario : scenarios) {
    const auto ours = find(results, "write_pipeline", scenario);
    const auto lower = find(results, "write_pipeline_floor", scenario);
    if (!ours || !lower) {
      continue;
    }
    // Exact comparison works on these doubles because they hold small whole counts.
    const bool met = ours->allocations == lower->allocations;
    out << "- write pipeline, " << scenario << ": exactly the floor's allocations: " << fixed(ours->allocations, 0)
        << " vs " << fixed(lower->allocations, 0) << ", " << verdict(met) << "\n";
  }
  return all_met;
}

}  // namespace

void TableReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    // A failed run stores nothing, so its benchmark later shows up as missing instead of with a
    // misleading time.
    if (run.error_occurred) {
      continue;
    }
    // Without repetitions the single run stands for the median; with them only the median is kept.
    const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
    // With five repetitions the library reports the five runs and then aggregates such as mean and
    // median; this condition picks the median alone.
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    if (!single && !median) {
      continue;
    }
    const auto allocations = run.counters.find("allocs");
    // The function name carries no aggregate suffix, so a median lands under the same key as a
    // single run would. The adjusted time is in the benchmark's own unit, which must be
    // nanoseconds for the field to hold what it says.
    results_[run.run_name.function_name] = Measured{
        .nanoseconds = run.GetAdjustedCPUTime(),
        .allocations = allocations == run.counters.end() ? 0.0 : allocations->second.value,
    };
  }
  // The base class gets every run, including those skipped above, so the console output stays
  // complete.
  ConsoleReporter::ReportRuns(runs);
}

// Only the targets decide the return value; the two tables are purely informative.
bool print_summary(std::ostream& out, const std::map<std::string, Measured>& results,
                   const std::vector<std::string>& scenarios) {
  print_operations(out, results, scenarios);
  print_peers(out, results, scenarios);
  return print_targets(out, results, scenarios);
}

}  // namespace varnel_bench
