#include "relay.hpp"

#include <cstddef>
#include <istream>
#include <ostream>
#include <variant>

#include "backend_relay/convex_http.hpp"
#include "backend_relay/read_path.hpp"
#include "backend_relay/types.hpp"
#include "backend_relay/write_path.hpp"
#include "decode.hpp"
#include "encode.hpp"

namespace varnel_relay {
namespace {

// The output buffer is handed on once it holds this much.
constexpr std::size_t kFlushSize = std::size_t{1} << 16U;

bool is_blank_line(std::string_view text) noexcept { return text.find_first_not_of(" \t\r") == std::string_view::npos; }

LineOutcome append_bridge_error(std::string& out, std::uint64_t line, const backend_relay::BridgeError& error) {
  append_error_line(out, line, backend_relay::to_string(error.kind), error.message);
  return LineOutcome::Failed;
}

LineOutcome relay_command(const CommandRequest& request, std::uint64_t line, OutputMode mode, std::string& out) {
  const auto written =
      std::visit([&](const auto& command) { return backend_relay::build_write_pipeline(request.context, command); },
                 request.command);
  if (!written) {
    return append_bridge_error(out, line, written.error());
  }
  if (mode == OutputMode::ConvexBody) {
    append_body_line(out, line, backend_relay::kConvexMutationPath, backend_relay::convex_http_body(written->mutation));
  } else {
    append_write_line(out, line, *written);
  }
  return LineOutcome::Succeeded;
}

LineOutcome relay_query(const QueryRequest& request, std::uint64_t line, OutputMode mode, std::string& out) {
  const auto built = std::visit(
      [&](const auto& query) { return backend_relay::build_query_request(request.context, query); }, request.query);
  if (!built) {
    return append_bridge_error(out, line, built.error());
  }
  if (mode == OutputMode::ConvexBody) {
    append_body_line(out, line, backend_relay::kConvexQueryPath, backend_relay::convex_http_body(*built));
  } else {
    append_query_line(out, line, *built);
  }
  return LineOutcome::Succeeded;
}

struct Dispatch {
  std::uint64_t line;
  OutputMode mode;
  std::string& out;

  LineOutcome operator()(const CommandRequest& request) const { return relay_command(request, line, mode, out); }
  LineOutcome operator()(const QueryRequest& request) const { return relay_query(request, line, mode, out); }
};

}  // namespace

LineOutcome relay_line(std::string_view text, std::uint64_t line, OutputMode mode, std::string& out) {
  if (is_blank_line(text)) {
    return LineOutcome::Skipped;
  }
  const std::expected<Request, InputError> request = decode_request(text);
  if (!request) {
    append_error_line(out, line, "Input", request.error().message);
    return LineOutcome::Failed;
  }
  return std::visit(Dispatch{.line = line, .mode = mode, .out = out}, *request);
}

StreamSummary relay_stream(std::istream& in, std::ostream& out, OutputMode mode) {
  StreamSummary summary;
  std::string text;
  std::string buffer;
  buffer.reserve(kFlushSize * 2);
  const auto flush = [&] {
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    buffer.clear();
  };
  std::uint64_t line = 0;
  while (std::getline(in, text)) {
    ++line;
    switch (relay_line(text, line, mode, buffer)) {
      case LineOutcome::Skipped: ++summary.skipped; break;
      case LineOutcome::Succeeded: ++summary.succeeded; break;
      case LineOutcome::Failed: ++summary.failed; break;
    }
    if (buffer.size() >= kFlushSize) {
      flush();
    }
  }
  flush();
  out.flush();
  summary.read_error = in.bad();
  summary.write_error = !out;
  return summary;
}

}  // namespace varnel_relay
