// The bridge's hot paths measured against the floor (copying outputs that are already finished, which any
// implementation must at least do) and, for the command payload JSON, against two JSON libraries in the
// same binary. Before anything is timed, each peer's text is checked to be byte-identical to the
// bridge's, and each floor's output equal to the operation's; the program aborts otherwise.
//
// Every benchmark is named "<operation>/<context>" and reports `allocs`, the heap allocations of one
// call. After the run a markdown summary of medians, allocations and ratios is printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "alloc_counter.hpp"
#include "backend_relay/backend_relay.hpp"
#include "inputs.hpp"
#include "peers.hpp"
#include "report.hpp"
#include "varnel_text/escape_kernels.hpp"

namespace varnel_bench {
namespace {

using backend_relay::BridgeError;
using backend_relay::ConvexQueryRequest;
using backend_relay::WritePipelineResult;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "varnel_bench: %s\n", what.c_str());
  std::abort();
}

// The value of a request builder that must succeed on the benchmark inputs.
template <class T>
T success(std::expected<T, BridgeError> built, const std::string& what) {
  if (!built) {
    fail(what + " failed: " + backend_relay::to_string(built.error()));
  }
  return std::move(built).value();
}

void require_same_text(const std::string& ours, const std::string& theirs, const std::string& what) {
  if (ours != theirs) {
    fail(what + " differs from the bridge's text:\n  bridge: " + ours + "\n  " + what + ": " + theirs);
  }
}

// Registers `name` timing `call`. The allocations of one call are counted before the timed loop.
template <class Call>
void add(const std::string& name, Call call) {
  benchmark::RegisterBenchmark(name.c_str(), [call](benchmark::State& state) {
    const std::uint64_t before = allocation_count();
    benchmark::DoNotOptimize(call());
    const std::uint64_t allocations = allocation_count() - before;
    for (auto _ : state) {
      auto result = call();
      benchmark::DoNotOptimize(result);
    }
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations));
  })->Unit(benchmark::kNanosecond);
}

// What the floors copy: the finished outputs of each operation for one scenario.
struct Finished {
  std::string command_payload;
  std::string query_payload;
  backend_relay::ConvexMutationRequest write_request;
  ConvexQueryRequest query_request;
  WritePipelineResult write_pipeline;
};

Finished finish(const Scenario& scenario) {
  const auto& [label, context, command, query] = scenario;
  Finished finished{
      .command_payload = backend_relay::payload_json_for_command(context, command.name),
      .query_payload = backend_relay::payload_json_for_query(context, query.name),
      .write_request = success(backend_relay::build_write_request(context, command), "build_write_request"),
      .query_request = success(backend_relay::build_query_request(context, query), "build_query_request"),
      .write_pipeline = success(backend_relay::build_write_pipeline(context, command), "build_write_pipeline"),
  };
  require_same_text(finished.command_payload, nlohmann_command_payload(context, command.name),
                    "nlohmann (" + label + ")");
  require_same_text(finished.command_payload, rapidjson_command_payload(context, command.name),
                    "RapidJSON (" + label + ")");
  if (finished.write_pipeline.mutation != finished.write_request) {
    fail("the pipeline's mutation differs from build_write_request's (" + label + ")");
  }
  return finished;
}

void register_scenario(const Scenario& scenario, const Finished& finished) {
  const auto& [label, context, command, query] = scenario;
  const auto name = [&](const char* operation) { return std::string(operation) + "/" + label; };

  add(name("payload_command"), [&] { return backend_relay::payload_json_for_command(context, command.name); });
  add(name("payload_command_floor"), [&] { return std::string(finished.command_payload); });
  add(name("payload_command_rapidjson"), [&] { return rapidjson_command_payload(context, command.name); });
  add(name("payload_command_nlohmann"), [&] { return nlohmann_command_payload(context, command.name); });

  add(name("payload_query"), [&] { return backend_relay::payload_json_for_query(context, query.name); });
  add(name("payload_query_floor"), [&] { return std::string(finished.query_payload); });

  // The floors of the builders return what the builders return: the same records in a std::expected,
  // every string copied from the finished one.
  add(name("write_request"), [&] { return backend_relay::build_write_request(context, command); });
  add(name("write_request_floor"),
      [&] { return std::expected<backend_relay::ConvexMutationRequest, BridgeError>(finished.write_request); });

  add(name("query_request"), [&] { return backend_relay::build_query_request(context, query); });
  add(name("query_request_floor"),
      [&] { return std::expected<ConvexQueryRequest, BridgeError>(finished.query_request); });

  add(name("write_pipeline"), [&] { return backend_relay::build_write_pipeline(context, command); });
  add(name("write_pipeline_floor"),
      [&] { return std::expected<WritePipelineResult, BridgeError>(finished.write_pipeline); });
}

// Times each escape kernel the machine runs, the choice forced by name, on the texts a payload of the
// scenario escapes: every context text and the command name, and the same texts joined into one long
// text. Every kernel's output is checked equal to the scalar escaper's first.
void register_kernels(const Scenario& scenario) {
  const auto& [label, context, command, query] = scenario;
  std::vector<std::string> texts = {command.name,     context.request_id,     context.trace_id,     context.actor_type,
                                    context.actor_id, context.source_channel, context.source_client};
  for (const auto* optional : {&context.deployment_id, &context.project_id, &context.workspace_id, &context.session_id,
                               &context.tenant_id, &context.idempotency_key}) {
    texts.push_back(optional->value_or(""));
  }
  std::string joined;
  for (const std::string& text : texts) {
    joined += text;
  }
  const auto escaped_by = [](const varnel::text::EscapeKernel& kernel, const std::vector<std::string>& all) {
    std::string out;
    std::vector<char> buffer;
    for (const std::string& text : all) {
      buffer.assign(varnel::text::kMaxEscapedGrowth * text.size() + varnel::text::kEscapePadding, '\0');
      out.append(buffer.data(), kernel.escape(buffer.data(), text).end);
    }
    return out;
  };
  const auto& scalar = *varnel::text::find_escape_kernel("scalar");
  for (const varnel::text::EscapeKernel& kernel : varnel::text::escape_kernels()) {
    if (!kernel.supported()) {
      std::cout << "varnel_bench: this machine does not run the " << kernel.name << " escape kernel\n";
      continue;
    }
    for (const auto& [shape, inputs] : {std::pair{"texts", texts}, std::pair{"long", std::vector{joined}}}) {
      require_same_text(escaped_by(scalar, inputs), escaped_by(kernel, inputs),
                        "the " + std::string(kernel.name) + " kernel (" + label + ")");
      const std::string name = "escape_" + std::string(kernel.name) + "_" + shape + "/" + label;
      benchmark::RegisterBenchmark(name.c_str(), [&kernel, inputs](benchmark::State& state) {
        std::size_t room = 0;
        for (const std::string& text : inputs) {
          room = std::max(room, varnel::text::kMaxEscapedGrowth * text.size() + varnel::text::kEscapePadding);
        }
        std::vector<char> buffer(room);
        for (auto _ : state) {
          for (const std::string& text : inputs) {
            benchmark::DoNotOptimize(kernel.escape(buffer.data(), text));
          }
          benchmark::ClobberMemory();
        }
      })->Unit(benchmark::kNanosecond);
    }
  }
}

}  // namespace
}  // namespace varnel_bench

int main(int argc, char** argv) {
  using namespace varnel_bench;
  const std::vector<Scenario> scenarios = {typical_scenario(), escaped_scenario()};
  std::vector<Finished> finished;
  std::vector<std::string> labels;
  finished.reserve(scenarios.size());
  for (const Scenario& scenario : scenarios) {
    finished.push_back(finish(scenario));
    labels.push_back(scenario.label);
  }
  std::cout << "varnel_bench: the peers' texts are byte-identical to the bridge's for every context\n";

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    register_scenario(scenarios[i], finished[i]);
    register_kernels(scenarios[i]);
  }
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::cout << "\n";
  print_summary(std::cout, reporter.results(), labels);
  return 0;
}
