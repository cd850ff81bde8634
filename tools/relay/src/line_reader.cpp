/*
 * Splits a byte stream into numbered lines and drives that from a file descriptor, watching a
 * second descriptor that can cut the reading short. read_lines polls, reads a block and passes it
 * to LineSplitter::feed, which collects pieces through take and hands each finished line to the
 * sink from end_line. A line may span blocks, so its text and flags live in the splitter between
 * calls, and finish must follow the last feed or an unterminated last line is lost. A false from
 * the sink travels back up and ends the reading.
 */
#include "line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <new>

namespace varnel_relay {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Input is read in blocks of this size.
constexpr std::size_t kReadSize = std::size_t{1} << 16U;

// Whether a read of `fd` would return at once (data, end of input or an error) rather than wait.
bool input_ready(int fd) noexcept {
  ::pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&entry, 1, 0) != 0;
}

// Waits until `in` can be read; false when `wake` became readable first.
bool wait_input(int in, int wake) noexcept {
  std::array<::pollfd, 2> entries{::pollfd{.fd = in, .events = POLLIN, .revents = 0},
                                  ::pollfd{.fd = wake, .events = POLLIN, .revents = 0}};
  for (;;) {
    // With a negative `wake` only the first entry is polled. A poll error other than EINTR falls
    // through to true, leaving the following read to report it.
    const int ready = ::poll(entries.data(), wake < 0 ? 1 : 2, -1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (wake >= 0 && entries[1].revents != 0) {
      return false;
    }
    return true;
  }
}

}  // namespace

bool LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty() && !stopped_) {
    const std::size_t end = bytes.find('\n');
    take(bytes.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    stopped_ = !end_line();
    bytes.remove_prefix(end + 1);
  }
  return !stopped_;
}

bool LineSplitter::finish() {
  if (started_ && !stopped_) {
    stopped_ = !end_line();
  }
  return !stopped_;
}

void LineSplitter::take(std::string_view part) {
  if (part.empty()) {
    return;
  }
  started_ = true;
  if (too_long_) {
    return;
  }
  // line_ never exceeds the limit, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
  // held, a part of 2 fits and a part of 3 drops the line.
  if (part.size() > max_line_bytes_ - line_.size()) {
    too_long_ = true;
    line_.clear();
    line_.shrink_to_fit();
    return;
  }
  line_.append(part);
}

bool LineSplitter::end_line() {
  ++number_;
  std::string_view text = line_;
  if (number_ == 1 && text.starts_with(kByteOrderMark)) {
    text.remove_prefix(kByteOrderMark.size());
  }
  const bool go_on = too_long_ ? sink_.too_long(number_) : sink_.line(text, number_);
  line_.clear();
  too_long_ = false;
  started_ = false;
  return go_on;
}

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

ReadSummary read_lines(int in, std::size_t max_line_bytes, LineSink& sink, const std::function<bool()>& before_wait,
                       int wake_fd) {
  ReadSummary summary;
  auto block = std::make_unique<std::array<char, kReadSize>>();
  LineSplitter lines(max_line_bytes, sink);
  try {
    for (;;) {
      // A block already waiting skips before_wait, but wake_fd is still looked at, so steady input
      // cannot outrun a request to stop.
      if (!input_ready(in)) {
        if (before_wait && !before_wait()) {
          summary.stopped = true;
          return summary;
        }
        if (!wait_input(in, wake_fd)) {
          summary.stopped = true;
          return summary;
        }
      } else if (wake_fd >= 0 && input_ready(wake_fd)) {
        summary.stopped = true;
        return summary;
      }
      const ::ssize_t got = ::read(in, block->data(), block->size());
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
      if (!lines.feed(std::string_view(block->data(), static_cast<std::size_t>(got)))) {
        summary.stopped = true;
        return summary;
      }
    }
    summary.stopped = !lines.finish();
  } catch (const std::bad_alloc&) {
    summary.out_of_memory = true;
  }
  return summary;
}

}  // namespace varnel_relay
