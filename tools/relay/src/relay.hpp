// The work of varnel-relay: each input line becomes one output line.
//
//   varnel_relay::RelayOptions options{.mode = varnel_relay::OutputMode::Records};
//   const int in = ::open("examples/requests.jsonl", O_RDONLY | O_CLOEXEC);
//   varnel_relay::StreamSummary summary = varnel_relay::relay_fd(in, STDOUT_FILENO, options);
//   return summary.failed == 0 ? 0 : 1;
//
// A line holding a command runs backend_relay::build_write_pipeline, one holding a query
// backend_relay::build_query_request, with the envelope type its payload names. A line that cannot be
// decoded (wire_json::decode_request), or that is longer than the limit, gives an error of kind "Input",
// a request the bridge refuses one of the bridge's kind ("Validation"); either way the next line follows.
// Blank lines give no output but are counted, so that output line numbers are physical line numbers of
// the input, from 1. A byte order mark is skipped at the start of a stream, and only there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "wire_json/convex_body.hpp"
#include "wire_json/decode.hpp"

namespace varnel_relay {

// What a successful line writes.
enum class OutputMode {
  // The records the bridge built: for a write the mutation request, the command log record, the domain
  // event record and the command result; for a read the query request.
  Records,
  // The HTTP body to POST to the backend (wire_json::convex_body, in RelayOptions::args_form: the body
  // --send sends) and its endpoint ("/api/mutation" for a write, "/api/query" for a read).
  ConvexBody,
};

// What became of one input line.
enum class LineOutcome {
  // Empty or only JSON white space: nothing written.
  Skipped,
  // One "ok":true line written.
  Succeeded,
  // One "ok":false line written.
  Failed,
};

// The longest input line read by default, in bytes, its line break not counted.
inline constexpr std::size_t kDefaultMaxLineBytes = std::size_t{16} << 20U;

// How the lines of a stream are handled.
struct RelayOptions {
  OutputMode mode = OutputMode::Records;
  // Refuse names outside the routing tables and payloads of another record (wire_json/routing.hpp).
  bool strict = false;
  // A longer line is an Input error, read past without being held.
  // REQUIRES: at least 1.
  std::size_t max_line_bytes = kDefaultMaxLineBytes;
  // When not empty, each output line carries "file":"<file>" after its "line".
  std::string file{};
  // The arguments of the bodies ConvexBody writes (wire_json/convex_body.hpp).
  wire_json::ArgsForm args_form = wire_json::kDefaultArgsForm;
};

// Handles input line number `line` (its text without the line break), appending its output line, if
// any, to `out`. A line that would need more memory than there is fails as an Input error. Never throws
// (unless even the error line cannot be appended: then std::bad_alloc).
LineOutcome relay_line(std::string_view text, std::uint64_t line, const RelayOptions& options, std::string& out);

// The same, decoding with `decoder`, whose parser is kept for the next line (the stream drivers keep one).
LineOutcome relay_line(std::string_view text, std::uint64_t line, const RelayOptions& options,
                       wire_json::Decoder& decoder, std::string& out);

// The same with the default options but `mode`.
LineOutcome relay_line(std::string_view text, std::uint64_t line, OutputMode mode, std::string& out);

// Counts of the lines of one stream, and why it stopped early, if it did.
struct StreamSummary {
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  // Reading the input failed before its end (the lines read until then were handled); read_errno says
  // why (0 when not known).
  bool read_error = false;
  int read_errno = 0;
  // Writing the output failed: the stream was left at once. write_errno says why (0 when not known).
  bool write_error = false;
  int write_errno = 0;
  // Memory ran out even for an error line: the stream was left after every answer computed until then
  // was written.
  bool out_of_memory = false;
};

// Reads the file descriptor `in` to its end ("\n" ends a line; a last line without it counts too),
// numbering lines from 1, and writes the output lines to the file descriptor `out`. Output is passed on
// in large blocks, and also whenever reading would wait for more input, so that a line's answer is out
// while its producer is still running. Memory stays bounded by a small multiple of the line limit,
// whatever the input. Stops at the first failed write.
StreamSummary relay_fd(int in, int out, const RelayOptions& options);

// The same over streams (output passed on in large blocks and at the end).
StreamSummary relay_stream(std::istream& in, std::ostream& out, const RelayOptions& options);
StreamSummary relay_stream(std::istream& in, std::ostream& out, OutputMode mode);

}  // namespace varnel_relay
