/*
 * Turns each input line into a command or query, has the bridge build its records, and appends the
 * answer or the error to a string buffer. relay_line handles a single line; the stream drivers
 * reach it through Relayer, which also counts the outcomes. Relayer and a driver's flush share one
 * buffer: the first appends, the second writes it out and clears it. The on_line hook joins them,
 * since a failed flush there makes the sink return false and so ends the reading.
 */
#include "relay.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <new>
#include <ostream>
#include <variant>

#include "backend_relay/convex_http.hpp"
#include "backend_relay/read_path.hpp"
#include "backend_relay/types.hpp"
#include "backend_relay/write_path.hpp"
#include "decode.hpp"
#include "encode.hpp"
#include "line_reader.hpp"
#include "wire_json/convex_body.hpp"

namespace varnel_relay {
namespace {

// The output buffer is passed on once it holds this much.
constexpr std::size_t kFlushSize = std::size_t{1} << 16U;
// Input is read in blocks of this size.
constexpr std::size_t kReadSize = std::size_t{1} << 16U;

// True for empty text too, since the search then finds nothing; the \r covers blank lines that end
// in "\r\n".
bool is_blank_line(std::string_view text) noexcept { return text.find_first_not_of(" \t\r") == std::string_view::npos; }

LineOutcome append_bridge_error(std::string& out, const LinePlace& place, const backend_relay::BridgeError& error) {
  append_error_line(out, place, backend_relay::to_string(error.kind), error.message);
  return LineOutcome::Failed;
}

LineOutcome relay_command(const CommandRequest& request, const LinePlace& place, const RelayOptions& options,
                          std::string& out) {
  // The visit picks the build_write_pipeline overload for the command type held. Nothing is
  // appended to `out` until the build has succeeded, so a refused request leaves only its error
  // line.
  const auto written =
      std::visit([&](const auto& command) { return backend_relay::build_write_pipeline(request.context, command); },
                 request.command);
  if (!written) {
    return append_bridge_error(out, place, written.error());
  }
  // A body carries the mutation alone; the other records built with it are written only in Records
  // mode.
  if (options.mode == OutputMode::ConvexBody) {
    append_body_line(out, place, backend_relay::kConvexMutationPath,
                     wire_json::convex_body(request.context, written->mutation, request.command, options.args_form));
  } else {
    append_write_line(out, place, *written);
  }
  return LineOutcome::Succeeded;
}

LineOutcome relay_query(const QueryRequest& request, const LinePlace& place, const RelayOptions& options,
                        std::string& out) {
  const auto built = std::visit(
      [&](const auto& query) { return backend_relay::build_query_request(request.context, query); }, request.query);
  if (!built) {
    return append_bridge_error(out, place, built.error());
  }
  if (options.mode == OutputMode::ConvexBody) {
    append_body_line(out, place, backend_relay::kConvexQueryPath,
                     wire_json::convex_body(request.context, *built, request.query, options.args_form));
  } else {
    append_query_line(out, place, *built);
  }
  return LineOutcome::Succeeded;
}

// Picks the handler by the request's type. It holds references only, so it must not outlive the
// relay_line call that makes it.
struct Dispatch {
  const LinePlace& place;
  const RelayOptions& options;
  std::string& out;

  LineOutcome operator()(const CommandRequest& request) const { return relay_command(request, place, options, out); }
  LineOutcome operator()(const QueryRequest& request) const { return relay_query(request, place, options, out); }
};

LineOutcome input_error(std::string& out, const LinePlace& place, std::string_view message) {
  append_error_line(out, place, "Input", message);
  return LineOutcome::Failed;
}

// Relays each line of a stream, appending the answers to `out`.
class Relayer final : public LineSink {
 public:
  Relayer(const RelayOptions& options, std::string& out, StreamSummary& summary)
      : options_(options), out_(out), summary_(summary) {}

  bool line(std::string_view text, std::uint64_t number) override {
    count(relay_line(text, number, options_, decoder_, out_));
    return on_line ? on_line() : true;
  }

  bool too_long(std::uint64_t number) override {
    count(input_error(out_, LinePlace(number, options_.file),
                      "line longer than the limit of " + std::to_string(options_.max_line_bytes) + " bytes"));
    return on_line ? on_line() : true;
  }

  // Runs after each line; false stops the reading.
  std::function<bool()> on_line;

 private:
  // There is no default case: a new outcome needs its own case here, or its lines go uncounted.
  void count(LineOutcome outcome) {
    switch (outcome) {
      case LineOutcome::Skipped: ++summary_.skipped; break;
      case LineOutcome::Succeeded: ++summary_.succeeded; break;
      case LineOutcome::Failed: ++summary_.failed; break;
    }
  }

  // These three are borrowed and must outlive the relayer.
  const RelayOptions& options_;
  std::string& out_;
  StreamSummary& summary_;
  wire_json::Decoder decoder_;
};

// What both stream drivers hold: the summary, the output buffer and the relayer.
struct StreamState {
  // Twice the flush size leaves room for the answer that crosses the threshold: a buffer at 65,535
  // bytes is not yet flushed and can take 65,537 more before it has to grow.
  explicit StreamState(const RelayOptions& options) : lines(options, buffer, summary) {
    buffer.reserve(kFlushSize * 2);
  }

  // `lines` refers to the two members before it, so a state must stay where it was built; the
  // drivers keep it on the heap and bind to it by reference. Their structured bindings follow this
  // declaration order.
  StreamSummary summary;
  std::string buffer;
  Relayer lines;
};

}  // namespace

LineOutcome relay_line(std::string_view text, std::uint64_t line, const RelayOptions& options, std::string& out) {
  wire_json::Decoder decoder;
  return relay_line(text, line, options, decoder, out);
}

LineOutcome relay_line(std::string_view text, std::uint64_t line, const RelayOptions& options,
                       wire_json::Decoder& decoder, std::string& out) {
  if (is_blank_line(text)) {
    return LineOutcome::Skipped;
  }
  const LinePlace place(line, options.file);
  // `out` may already hold answers of earlier lines. If it holds 500 bytes and this line adds 300
  // before memory runs out, the handler cuts it back to 500, so no half-written answer precedes
  // the error line.
  const std::size_t size_before = out.size();
  try {
    const std::expected<Request, InputError> request =
        decoder.decode_request(text, wire_json::DecodeOptions{.strict_routing = options.strict});
    if (!request) {
      return input_error(out, place, request.error().message);
    }
    return std::visit(Dispatch{.place = place, .options = options, .out = out}, *request);
  } catch (const std::bad_alloc&) {
    // The line's records did not fit in memory; what they had written is taken back.
    out.resize(size_before);
    // A bad_alloc thrown here leaves relay_line, as the handler does not guard itself.
    return input_error(out, place, "not enough memory to handle this line");
  }
}

LineOutcome relay_line(std::string_view text, std::uint64_t line, OutputMode mode, std::string& out) {
  return relay_line(text, line, RelayOptions{.mode = mode}, out);
}

StreamSummary relay_fd(int in, int out, const RelayOptions& options) {
  auto state = std::make_unique<StreamState>(options);
  auto& [summary, buffer, lines] = *state;
  const auto flush = [&] {
    // errno is read straight after the failed write, before another call can change it. The buffer
    // is cleared even then, so unwritten answers are dropped.
    if (!buffer.empty() && !write_all(out, buffer)) {
      summary.write_error = true;
      summary.write_errno = errno;
    }
    buffer.clear();
    return !summary.write_error;
  };
  // Large blocks while input keeps coming, and every answer before each wait for more.
  lines.on_line = [&] { return buffer.size() < kFlushSize || flush(); };
  // flush is passed as well so that answers below the threshold go out before a wait for input.
  const ReadSummary read = read_lines(in, options.max_line_bytes, lines, flush);
  summary.read_error = read.read_error;
  summary.read_errno = read.read_errno;
  summary.out_of_memory = read.out_of_memory;
  // Writes what stayed below the threshold, also after a read error or lack of memory.
  if (!summary.write_error) {
    flush();
  }
  return summary;
}

StreamSummary relay_stream(std::istream& in, std::ostream& out, const RelayOptions& options) {
  auto state = std::make_unique<StreamState>(options);
  auto& [summary, buffer, lines] = *state;
  const auto flush = [&] {
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    buffer.clear();
    summary.write_error = !out;
    return !summary.write_error;
  };
  lines.on_line = [&] { return buffer.size() < kFlushSize || flush(); };
  LineSplitter splitter(options.max_line_bytes, lines);
  std::array<char, kReadSize> block{};
  try {
    // A short last read sets eofbit and failbit, but its bytes are fed before this test runs
    // again. An input of 100,000 bytes gives blocks of 65,536 and 34,464, then the loop ends.
    while (in && !summary.write_error) {
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      // The sink returns false only after a failed flush, so write_error is already set and no
      // last flush is tried.
      if (!splitter.feed(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())))) {
        return summary;
      }
    }
    if (!splitter.finish()) {
      return summary;
    }
  } catch (const std::bad_alloc&) {
    // Goes on to the final flush, so the answers already in the buffer are still written.
    summary.out_of_memory = true;
  }
  // Only badbit counts as a read error, because failbit is also set by reaching the end of the
  // input.
  summary.read_error = in.bad();
  if (flush()) {
    // The stream may buffer on its own, so a failed write may show only after this call.
    out.flush();
    summary.write_error = !out;
  }
  return summary;
}

StreamSummary relay_stream(std::istream& in, std::ostream& out, OutputMode mode) {
  return relay_stream(in, out, RelayOptions{.mode = mode});
}

}  // namespace varnel_relay
