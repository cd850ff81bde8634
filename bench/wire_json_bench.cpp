// The wire_json codec per record: the relay's sample lines decoded (by the free function, which sets up
// a parser per call, and by a kept Decoder) and the records of a write encoded, one record per
// iteration; the HTTP body of a command in both arguments forms; and the two parsers under the decoder on
// the same lines, parsing alone: simdjson, which decodes every text it accepts, and nlohmann-json, which
// gives the messages of the texts it refuses.
//
//   build/bench/bench/varnel_wire_json_bench --benchmark_min_time=0.2
#include <benchmark/benchmark.h>

#include <simdjson.h>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "backend_relay/write_path.hpp"
#include "wire_json/convex_body.hpp"
#include "wire_json/decode.hpp"
#include "wire_json/encode.hpp"

namespace {

// The lines of the examples that the relay answers with success: its sample mix.
const std::vector<std::string>& sample_lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> found;
    std::ifstream in(VARNEL_EXAMPLES_DIR "/requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (wire_json::decode_request(line)) {
        found.push_back(line);
      }
    }
    return found;
  }();
  return lines;
}

std::size_t total_bytes(const std::vector<std::string>& lines) {
  std::size_t bytes = 0;
  for (const std::string& line : lines) {
    bytes += line.size();
  }
  return bytes;
}

// Runs `call` on each sample line in turn, one line per iteration.
template <class Call>
void per_line(benchmark::State& state, Call call) {
  const std::vector<std::string>& lines = sample_lines();
  std::size_t i = 0;
  const std::uint64_t before = varnel_bench::allocation_count();
  for (auto _ : state) {
    call(lines[i]);
    i = i + 1 == lines.size() ? 0 : i + 1;
  }
  state.counters["allocs/line"] = benchmark::Counter(static_cast<double>(varnel_bench::allocation_count() - before) /
                                                     static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(total_bytes(lines) / lines.size()));
}

// The free function: a parser set up for each call.
void decode_request(benchmark::State& state) {
  per_line(state, [](const std::string& line) { benchmark::DoNotOptimize(wire_json::decode_request(line)); });
}

// A Decoder kept across lines, as the relay keeps one.
void decoder_request(benchmark::State& state) {
  wire_json::Decoder decoder;
  per_line(state, [&](const std::string& line) { benchmark::DoNotOptimize(decoder.decode_request(line)); });
}

void parse_nlohmann(benchmark::State& state) {
  per_line(state, [](const std::string& line) { benchmark::DoNotOptimize(nlohmann::json::parse(line)); });
}

void parse_simdjson(benchmark::State& state) {
  simdjson::dom::parser parser;
  per_line(state, [&](const std::string& line) {
    simdjson::dom::element root;
    benchmark::DoNotOptimize(parser.parse(line).get(root));
    benchmark::DoNotOptimize(root);
  });
}

// The records of one write, as the relay writes them for a command line.
const backend_relay::WritePipelineResult& sample_write() {
  static const backend_relay::WritePipelineResult written = [] {
    for (const std::string& line : sample_lines()) {
      const auto request = wire_json::decode_request(line);
      if (const auto* command = std::get_if<wire_json::CommandRequest>(&*request)) {
        auto built = std::visit(
            [&](const auto& envelope) { return backend_relay::build_write_pipeline(command->context, envelope); },
            command->command);
        if (built) {
          return *built;
        }
      }
    }
    std::abort();  // the examples hold a write
  }();
  return written;
}

void encode_write(benchmark::State& state) {
  const backend_relay::WritePipelineResult& written = sample_write();
  std::size_t bytes = 0;
  const std::uint64_t before = varnel_bench::allocation_count();
  for (auto _ : state) {
    std::string json = wire_json::to_json(written);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["allocs/record"] = benchmark::Counter(static_cast<double>(varnel_bench::allocation_count() - before) /
                                                       static_cast<double>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// The first command line of the samples, decoded, and the request the bridge built from it.
struct SampleCommand {
  wire_json::CommandRequest request;
  backend_relay::ConvexMutationRequest mutation;
};

const SampleCommand& sample_command() {
  static const SampleCommand sample = [] {
    for (const std::string& line : sample_lines()) {
      const auto request = wire_json::decode_request(line);
      if (const auto* command = std::get_if<wire_json::CommandRequest>(&*request)) {
        auto built = std::visit(
            [&](const auto& envelope) { return backend_relay::build_write_request(command->context, envelope); },
            command->command);
        if (built) {
          return SampleCommand{.request = *command, .mutation = *built};
        }
      }
    }
    std::abort();  // the examples hold a write
  }();
  return sample;
}

// The HTTP body of the sample command, in the arguments form given.
void convex_body(benchmark::State& state, wire_json::ArgsForm form) {
  const SampleCommand& sample = sample_command();
  std::size_t bytes = 0;
  const std::uint64_t before = varnel_bench::allocation_count();
  for (auto _ : state) {
    std::string body = wire_json::convex_body(sample.request.context, sample.mutation, sample.request.command, form);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["allocs/record"] = benchmark::Counter(static_cast<double>(varnel_bench::allocation_count() - before) /
                                                       static_cast<double>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void encode_request(benchmark::State& state) {
  const backend_relay::ConvexMutationRequest& mutation = sample_write().mutation;
  for (auto _ : state) {
    benchmark::DoNotOptimize(wire_json::to_json(mutation));
  }
}

BENCHMARK(decode_request)->Name("wire_json/decode_request (per line)");
BENCHMARK(decoder_request)->Name("wire_json/Decoder::decode_request (per line)");
BENCHMARK(parse_nlohmann)->Name("parser/nlohmann-json parse (per line)");
BENCHMARK(parse_simdjson)->Name("parser/simdjson dom parse (per line)");
BENCHMARK(encode_write)->Name("wire_json/encode WritePipelineResult (per record)");
BENCHMARK(encode_request)->Name("wire_json/encode ConvexMutationRequest (per record)");
BENCHMARK_CAPTURE(convex_body, form_1, wire_json::ArgsForm::Form1)
    ->Name("wire_json/convex_body, arguments form 1 (per command)");
BENCHMARK_CAPTURE(convex_body, payload, wire_json::ArgsForm::Payload)
    ->Name("wire_json/convex_body, payload form (per command)");

}  // namespace

BENCHMARK_MAIN();
