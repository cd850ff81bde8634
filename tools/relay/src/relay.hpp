// The work of varnel-relay: each input line becomes one output line.
//
//   std::ifstream in("examples/requests.jsonl", std::ios::binary);
//   varnel_relay::StreamSummary summary = varnel_relay::relay_stream(in, std::cout, varnel_relay::OutputMode::Records);
//   return summary.failed == 0 ? 0 : 1;
//
// A line holding a command runs backend_relay::build_write_pipeline, one holding a query
// backend_relay::build_query_request, with the envelope type its payload names. A line that cannot be
// decoded gives an error of kind "Input", a request the bridge refuses one of the bridge's kind
// ("Validation"); either way the next line follows. Blank lines give no output but are counted, so that
// output line numbers are physical line numbers of the input, from 1.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace varnel_relay {

// What a successful line writes.
enum class OutputMode {
  // The records the bridge built: for a write the mutation request, the command log record, the domain
  // event record and the command result; for a read the query request.
  Records,
  // The HTTP body to POST to the backend (backend_relay::convex_http_body) and its endpoint
  // ("/api/mutation" for a write, "/api/query" for a read).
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

// Handles input line number `line` (its text without the line break), appending its output line, if
// any, to `out`. Never throws (allocation failure aside).
LineOutcome relay_line(std::string_view text, std::uint64_t line, OutputMode mode, std::string& out);

// Counts of the lines of one stream.
struct StreamSummary {
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  // Reading the input failed before its end (the lines read until then were handled).
  bool read_error = false;
  // Writing the output failed.
  bool write_error = false;
};

// Reads `in` line by line to its end ("\n" ends a line; a last line without it counts too), numbering
// lines from 1, and writes the output lines to `out` through one buffer that is passed on in large
// pieces, never per line. Memory stays bounded by the longest line, whatever the number of lines.
StreamSummary relay_stream(std::istream& in, std::ostream& out, OutputMode mode);

}  // namespace varnel_relay
