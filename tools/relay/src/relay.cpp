#include "relay.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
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
#include "wire_json/convex_body.hpp"

namespace varnel_relay {
namespace {

// The output buffer is passed on once it holds this much.
constexpr std::size_t kFlushSize = std::size_t{1} << 16U;
// Input is read in blocks of this size.
constexpr std::size_t kReadSize = std::size_t{1} << 16U;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_blank_line(std::string_view text) noexcept { return text.find_first_not_of(" \t\r") == std::string_view::npos; }

LineOutcome append_bridge_error(std::string& out, const LinePlace& place, const backend_relay::BridgeError& error) {
  append_error_line(out, place, backend_relay::to_string(error.kind), error.message);
  return LineOutcome::Failed;
}

LineOutcome relay_command(const CommandRequest& request, const LinePlace& place, const RelayOptions& options,
                          std::string& out) {
  const auto written =
      std::visit([&](const auto& command) { return backend_relay::build_write_pipeline(request.context, command); },
                 request.command);
  if (!written) {
    return append_bridge_error(out, place, written.error());
  }
  if (options.mode == OutputMode::ConvexBody) {
    append_body_line(out, place, backend_relay::kConvexMutationPath,
                     wire_json::convex_body(written->mutation, request.command, options.args_form));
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
                     wire_json::convex_body(*built, request.query, options.args_form));
  } else {
    append_query_line(out, place, *built);
  }
  return LineOutcome::Succeeded;
}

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

// Splits the bytes of one stream into lines and relays each, appending the answers to `out`. A line
// longer than the limit is not held: its bytes are dropped as they come, and its line break gives its
// error.
class LineSplitter {
 public:
  LineSplitter(const RelayOptions& options, std::string& out, StreamSummary& summary)
      : options_(options), out_(out), summary_(summary) {}

  // Takes the next bytes of the stream.
  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      take(bytes.substr(0, end));
      if (end == std::string_view::npos) {
        return;
      }
      end_line();
      bytes.remove_prefix(end + 1);
    }
  }

  // The stream has ended: a last line without a line break counts too.
  void finish() {
    if (started_) {
      end_line();
    }
  }

 private:
  void take(std::string_view part) {
    if (part.empty()) {
      return;
    }
    started_ = true;
    if (too_long_) {
      return;
    }
    if (part.size() > options_.max_line_bytes - line_.size()) {
      too_long_ = true;
      line_.clear();
      line_.shrink_to_fit();
      return;
    }
    line_.append(part);
  }

  void end_line() {
    ++number_;
    const LinePlace place(number_, options_.file);
    std::string_view text = line_;
    if (number_ == 1 && text.starts_with(kByteOrderMark)) {
      text.remove_prefix(kByteOrderMark.size());
    }
    LineOutcome outcome = LineOutcome::Failed;
    if (too_long_) {
      outcome = input_error(out_, place,
                            "line longer than the limit of " + std::to_string(options_.max_line_bytes) + " bytes");
    } else {
      outcome = relay_line(text, number_, options_, decoder_, out_);
    }
    switch (outcome) {
      case LineOutcome::Skipped: ++summary_.skipped; break;
      case LineOutcome::Succeeded: ++summary_.succeeded; break;
      case LineOutcome::Failed: ++summary_.failed; break;
    }
    line_.clear();
    too_long_ = false;
    started_ = false;
  }

  const RelayOptions& options_;
  std::string& out_;
  StreamSummary& summary_;
  wire_json::Decoder decoder_;
  std::string line_;
  std::uint64_t number_ = 0;
  bool too_long_ = false;
  bool started_ = false;
};

// What both stream drivers hold: the summary, the output buffer, the line splitter and a block to read
// into.
struct StreamState {
  explicit StreamState(const RelayOptions& options) : lines(options, buffer, summary) {
    buffer.reserve(kFlushSize * 2);
  }

  StreamSummary summary;
  std::string buffer;
  LineSplitter lines;
  std::array<char, kReadSize> block{};
};

// Writes all of `bytes` to `fd`; false (errno set) when a write fails.
bool write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ::ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Whether a read of `fd` would return at once (data, end of input or an error) rather than wait.
bool input_ready(int fd) noexcept {
  ::pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&entry, 1, 0) != 0;
}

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
    return input_error(out, place, "not enough memory to handle this line");
  }
}

LineOutcome relay_line(std::string_view text, std::uint64_t line, OutputMode mode, std::string& out) {
  return relay_line(text, line, RelayOptions{.mode = mode}, out);
}

StreamSummary relay_fd(int in, int out, const RelayOptions& options) {
  auto state = std::make_unique<StreamState>(options);
  auto& [summary, buffer, lines, block] = *state;
  const auto flush = [&] {
    if (!buffer.empty() && !write_all(out, buffer)) {
      summary.write_error = true;
      summary.write_errno = errno;
    }
    buffer.clear();
    return !summary.write_error;
  };
  try {
    while (true) {
      // Every answer is out before the wait for more input.
      if (!buffer.empty() && !input_ready(in) && !flush()) {
        return summary;
      }
      const ::ssize_t got = ::read(in, block.data(), block.size());
      if (got == 0) {
        break;
      }
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        summary.read_error = true;
        summary.read_errno = errno;
        break;
      }
      lines.feed(std::string_view(block.data(), static_cast<std::size_t>(got)));
      if (buffer.size() >= kFlushSize && !flush()) {
        return summary;
      }
    }
    lines.finish();
  } catch (const std::bad_alloc&) {
    summary.out_of_memory = true;
  }
  flush();
  return summary;
}

StreamSummary relay_stream(std::istream& in, std::ostream& out, const RelayOptions& options) {
  auto state = std::make_unique<StreamState>(options);
  auto& [summary, buffer, lines, block] = *state;
  const auto flush = [&] {
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    buffer.clear();
    summary.write_error = !out;
    return !summary.write_error;
  };
  try {
    while (in) {
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      lines.feed(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
      if (buffer.size() >= kFlushSize && !flush()) {
        return summary;
      }
    }
    lines.finish();
  } catch (const std::bad_alloc&) {
    summary.out_of_memory = true;
  }
  summary.read_error = in.bad();
  if (flush()) {
    out.flush();
    summary.write_error = !out;
  }
  return summary;
}

StreamSummary relay_stream(std::istream& in, std::ostream& out, OutputMode mode) {
  return relay_stream(in, out, RelayOptions{.mode = mode});
}

}  // namespace varnel_relay
