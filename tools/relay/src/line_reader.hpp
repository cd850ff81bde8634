// Reading input lines for both modes of varnel-relay: a stream split at "\n", each line bounded in
// length, a byte order mark skipped at the start of the stream only, and the reading stopped when asked.
//
//   class Printer : public varnel_relay::LineSink { ... };
//   varnel_relay::LineSplitter lines(limit, printer);
//   lines.feed(block);     // any number of times, blocks of any size
//   lines.finish();        // a last line without a line break counts too
//
//   varnel_relay::ReadSummary read = varnel_relay::read_lines(fd, limit, printer, before_wait, wake_fd);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace varnel_relay {

// What the lines of a stream are handed to.
class LineSink {
 public:
  LineSink() = default;
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;
  LineSink(LineSink&&) = delete;
  LineSink& operator=(LineSink&&) = delete;
  virtual ~LineSink() = default;

  // Line `number` (from 1) without its line break; the first line without a byte order mark that
  // starts it. False stops the reading.
  virtual bool line(std::string_view text, std::uint64_t number) = 0;
  // Line `number` was longer than the limit: its bytes were dropped as they came. False stops the reading.
  virtual bool too_long(std::uint64_t number) = 0;
};

// Splits the bytes of one stream into lines for a sink. A line longer than the limit is never held.
class LineSplitter {
 public:
  // REQUIRES: max_line_bytes >= 1.
  LineSplitter(std::size_t max_line_bytes, LineSink& sink) noexcept : max_line_bytes_(max_line_bytes), sink_(sink) {}

  // Takes the next bytes of the stream. False once the sink stopped the reading.
  bool feed(std::string_view bytes);
  // The stream has ended: a last line without a line break counts too. False when the sink stopped.
  bool finish();

 private:
  void take(std::string_view part);
  bool end_line();

  std::size_t max_line_bytes_;
  LineSink& sink_;
  std::string line_;
  std::uint64_t number_ = 0;
  bool too_long_ = false;
  bool started_ = false;
  bool stopped_ = false;
};

// How reading one stream ended.
struct ReadSummary {
  // Reading failed before the end (errno in read_errno, 0 when not known).
  bool read_error = false;
  int read_errno = 0;
  // The sink stopped the reading, before_wait gave false, or `wake_fd` became readable.
  bool stopped = false;
  // Memory ran out while a line was held or handled.
  bool out_of_memory = false;
};

// Reads the file descriptor `in` to its end in blocks, handing each line to `sink`. Before each wait for
// more input, `before_wait` runs (false stops the reading). When `wake_fd` is not -1, the reading stops as
// soon as it becomes readable, also while waiting for input.
ReadSummary read_lines(int in, std::size_t max_line_bytes, LineSink& sink, const std::function<bool()>& before_wait,
                       int wake_fd = -1);

// Writes all of `bytes` to `fd`; false (errno set) when a write fails.
[[nodiscard]] bool write_all(int fd, std::string_view bytes) noexcept;

}  // namespace varnel_relay
