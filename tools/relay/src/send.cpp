#include "send.hpp"

#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <variant>

#include "backend_relay/types.hpp"
#include "backend_relay/write_path.hpp"
#include "decode.hpp"
#include "dispatch/prepare.hpp"
#include "dispatch/prepared.hpp"
#include "dispatch/request_check.hpp"
#include "dispatch/resend.hpp"
#include "encode.hpp"
#include "event_log/command_log.hpp"
#include "line_reader.hpp"
#include "varnel_text/json_escape.hpp"
#include "wire_json/encode.hpp"

namespace varnel_relay {
namespace {

using backend_relay::BridgeErrorKind;

// Output is passed on once this much waits, and after each run of completions.
constexpr std::size_t kFlushSize = std::size_t{1} << 16U;
// The progress line is redrawn at most this often.
constexpr std::chrono::milliseconds kProgressEvery{200};

bool is_blank_line(std::string_view text) noexcept { return text.find_first_not_of(" \t\r") == std::string_view::npos; }

// SIGINT and SIGTERM while sending: a thread of its own waits for them (they are blocked in every other
// thread). The first asks the pipeline to stop and wakes the reader through a pipe; the second ends the
// process at once.
class SignalWatch {
 public:
  SignalWatch() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    active_ = ::pipe(wake_.data()) == 0 && pthread_sigmask(SIG_BLOCK, &signals_, &previous_) == 0;
    if (active_) {
      std::thread([this] { watch(); }).detach();
    }
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  SignalWatch(SignalWatch&&) = delete;
  SignalWatch& operator=(SignalWatch&&) = delete;
  ~SignalWatch() = default;

  // The one watch of the process, made on first use; its thread stays blocked in sigwait until the end.
  static SignalWatch& instance() {
    static SignalWatch watch;
    return watch;
  }

  // The pipeline a first signal stops (null: none any more).
  void attach(dispatch::Pipeline* pipeline) {
    const std::lock_guard lock(mutex_);
    pipeline_ = pipeline;
  }

  // Whether the run draws a progress line on standard error (a second signal takes it off).
  void set_progress(bool shown) noexcept { progress_.store(shown); }

  // The read end of the pipe that becomes readable on the first signal (-1 when signals are not watched).
  [[nodiscard]] int wake_fd() const noexcept { return active_ ? wake_[0] : -1; }

  // The first signal received, if any.
  [[nodiscard]] std::optional<int> received() const noexcept {
    const int seen = first_.load();
    return seen == 0 ? std::nullopt : std::optional<int>(seen);
  }

 private:
  void watch() {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals_, &signal) != 0) {
        continue;
      }
      int expected = 0;
      if (!first_.compare_exchange_strong(expected, signal)) {
        // The second: at once; every line written is committed. The progress line, if drawn, is taken off.
        const std::string_view clear = progress_.load() ? "\r\x1b[K" : "";
        constexpr std::string_view kEnd =
            "varnel-relay: interrupted again: ended at once; every line written is stored, and what was in flight "
            "stays Pending: run again to finish\n";
        std::string text;
        text.reserve(clear.size() + kEnd.size());
        text.append(clear).append(kEnd);
        static_cast<void>(write_all(STDERR_FILENO, text));
        ::_exit(128 + signal);
      }
      {
        const std::lock_guard lock(mutex_);
        if (pipeline_ != nullptr) {
          pipeline_->request_stop();
        }
      }
      const char byte = 1;
      static_cast<void>(::write(wake_[1], &byte, 1));
    }
  }

  sigset_t signals_{};
  sigset_t previous_{};
  std::array<int, 2> wake_{-1, -1};
  bool active_ = false;
  std::atomic<int> first_{0};
  std::atomic<bool> progress_{false};
  std::mutex mutex_;
  dispatch::Pipeline* pipeline_ = nullptr;
};

// The columns of the terminal `fd`, or 0 when it is none or does not say.
unsigned short terminal_columns(int fd) noexcept {
  winsize size{};
  return ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

// The output of a run: written by the pipeline's completing thread only, in input order.
class Output {
 public:
  Output(int fd, bool progress) : fd_(fd), progress_(progress), to_terminal_(progress && ::isatty(fd) == 1) {
    buffer_.reserve(kFlushSize * 2);
  }

  // Adds one finished line; counts it.
  void add(std::string_view line) {
    if (write_errno_) {
      return;
    }
    buffer_ += line;
    if (buffer_.size() >= kFlushSize) {
      flush();
    }
  }

  // Passes on what waits; false once a write failed (then the run is to stop). Lines that go to the
  // terminal the progress line is on take it off first, so that no line is written after its text.
  bool flush() {
    if (!write_errno_ && !buffer_.empty()) {
      if (to_terminal_) {
        end_progress();
      }
      if (!write_all(fd_, buffer_)) {
        write_errno_ = errno;
      }
    }
    buffer_.clear();
    return !write_errno_;
  }

  // Redraws the progress line when it is due, or at once when lines took it off; on one row of the
  // terminal, cut to one column less than its width, so that it never wraps.
  void progress(const SendSummary& counts, const dispatch::PipelineStats& now) {
    if (!progress_) {
      return;
    }
    const auto at = std::chrono::steady_clock::now();
    if (shown_ && at - drawn_ < kProgressEvery) {
      return;
    }
    drawn_ = at;
    std::array<char, 256> line{};
    const int written = std::snprintf(
        line.data(), line.size(), "sending: %llu sent (%llu succeeded, %llu failed), %llu from store, %zu in flight",
        static_cast<unsigned long long>(counts.sent), static_cast<unsigned long long>(counts.succeeded),
        static_cast<unsigned long long>(counts.failed), static_cast<unsigned long long>(counts.from_store),
        now.in_flight);
    std::size_t length = written > 0 ? std::min(static_cast<std::size_t>(written), line.size() - 1) : 0;
    if (const unsigned short columns = terminal_columns(STDERR_FILENO); columns > 0) {
      length = std::min<std::size_t>(length, columns - 1U);
    }
    std::fputs("\r\x1b[K", stderr);
    std::fwrite(line.data(), 1, length, stderr);
    shown_ = true;
  }

  // Takes the progress line off the terminal.
  void end_progress() {
    if (shown_) {
      std::fputs("\r\x1b[K", stderr);
      shown_ = false;
    }
  }

  [[nodiscard]] std::optional<int> write_errno() const noexcept { return write_errno_; }

 private:
  int fd_;
  bool progress_;
  // The lines go to a terminal, which may be the one the progress line is on.
  bool to_terminal_;
  std::string buffer_;
  std::optional<int> write_errno_;
  std::chrono::steady_clock::time_point drawn_{};
  bool shown_ = false;
};

// What the completion of one entry knows of it besides its outcome.
struct EntryOf {
  // Its output line: the input line `number` of `file` ("" when the output names no file), or, when
  // `named`, the line of the stored command `command_log_id` in --list's output (a resend).
  std::uint64_t number = 0;
  std::string file = {};
  std::string function = {};
  // The command's id in the store; empty for a query, which is never stored.
  std::string command_log_id = {};
  bool named = false;
  // Whether the command's body carries an idempotency key (a resend after a lost reply is then safe).
  bool keyed = false;
};

// The next step an output line names, when its outcome needs one.
std::string resolve_hint(const std::string& command_log_id) {
  return "; check the deployment, then --resolve " + command_log_id + "=applied or =not-applied";
}
constexpr std::string_view kPendingHint = "; still Pending: run again with the same input to send it again";
constexpr std::string_view kPendingResendHint = "; still Pending: --resend-pending sends it again";
constexpr std::string_view kUnauthorizedHint =
    "; stored by an earlier run and not sent again: with the right token, --resend-failed sends it";

// The output lines of entries sent, counted in the summary: what send_inputs and resend_stored complete
// their entries with.
class Answers {
 public:
  Answers(Output& output, SendSummary& summary) : output_(output), summary_(summary) {}

  // The completion of `entry`: its output line, counted.
  dispatch::CompletionFn completion(EntryOf entry) {
    return [this, entry = std::move(entry)](dispatch::Completion done) {
      const bool recorded = done.outcome.has_value();
      if (!recorded && !done.unrecorded) {
        ++summary_.not_sent;
        return;
      }
      const dispatch::Outcome& outcome = recorded ? *done.outcome : *done.unrecorded;
      const LinePlace place(entry.number, entry.file,
                            entry.named ? std::string_view(entry.command_log_id) : std::string_view());
      SentAnswer answer{.function = entry.function,
                        .attempts = outcome.attempts,
                        .from_store = outcome.from_store,
                        .recorded = recorded};
      if (outcome.checked_only) {
        ++summary_.checked;
        answer.checked = dispatch::flag_name(*outcome.checked_only);
        line_.clear();
        append_sent_line(line_, place, answer);
        output_.add(line_);
        return;
      }
      const bool ok = outcome.answer.has_value();
      const dispatch::Failure* failure = ok ? nullptr : &outcome.answer.error();
      // A command the backend may have applied without a key to tell a copy by: left for --resolve.
      const bool unresolved = failure != nullptr && !entry.command_log_id.empty() && !entry.keyed &&
                              failure->delivery == dispatch::Delivery::MaybeApplied;
      const bool unauthorized = failure != nullptr && failure->error.kind == BridgeErrorKind::Unauthorized;
      if (!recorded) {
        ++summary_.unrecorded;
      } else if (outcome.from_store) {
        ++summary_.from_store;
        summary_.from_store_failed += ok ? 0 : 1;
        summary_.unresolved += unresolved ? 1 : 0;
        summary_.from_store_unauthorized += unauthorized ? 1 : 0;
      } else if (outcome.attempts == 0) {
        ++summary_.refused;  // refused before sending (a request the bridge could not have built)
      } else {
        ++summary_.sent;
        if (ok) {
          ++summary_.succeeded;
        } else if (!entry.command_log_id.empty() && failure->error.kind == BridgeErrorKind::Transport) {
          // The store keeps it Pending: for the next run, or for --resolve.
          ++(unresolved ? summary_.unresolved : summary_.pending);
        } else {
          ++summary_.failed;
          summary_.unauthorized += unauthorized ? 1 : 0;
        }
        summary_.retried += outcome.attempts - outcome.earlier_attempts > 1 ? 1 : 0;
      }
      std::optional<backend_relay::BridgeError> hinted;
      if (failure != nullptr) {
        answer.error = &failure->error;
        if (failure->error_data) {
          answer.error_data = *failure->error_data;
        }
        // The next step, on the lines that need one.
        const bool left_pending = recorded && !outcome.from_store && outcome.attempts > 0 && !unresolved &&
                                  !entry.command_log_id.empty() && failure->error.kind == BridgeErrorKind::Transport;
        if (unresolved || left_pending || (unauthorized && outcome.from_store)) {
          hinted = failure->error;
          hinted->message += unresolved     ? resolve_hint(entry.command_log_id)
                             : left_pending ? std::string(entry.named ? kPendingResendHint : kPendingHint)
                                            : std::string(kUnauthorizedHint);
          answer.error = &*hinted;
        }
      } else {
        answer.value = *outcome.answer;
      }
      line_.clear();
      append_sent_line(line_, place, answer);
      output_.add(line_);
    };
  }

 private:
  Output& output_;
  SendSummary& summary_;
  std::string line_;  // the completing thread's
};

// Turns each input line into an entry of the pipeline: its command or query, or its refusal.
class Submitter final : public LineSink {
 public:
  Submitter(dispatch::Pipeline& pipeline, Output& output, Answers& answers, SendSummary& summary,
            const SendOptions& options)
      : pipeline_(pipeline), output_(output), summary_(summary), options_(options), answers_(answers) {}

  // The name lines carry ("" when the output names no file).
  void set_file(std::string name) { file_ = std::move(name); }

  bool line(std::string_view text, std::uint64_t number) override { return taken(handle(text, number), number); }

  bool too_long(std::uint64_t number) override {
    return taken(
        refuse(number, "Input", "line longer than the limit of " + std::to_string(options_.max_line_bytes) + " bytes"),
        number);
  }

  // The number of the last line of the current input that was taken (0: none yet); the ones after it
  // were not read, or read after the run stopped (and not sent).
  [[nodiscard]] std::uint64_t last_taken() const noexcept { return last_taken_; }

  // Starts the next input.
  void next_input() noexcept { last_taken_ = 0; }

 private:
  bool taken(bool accepted, std::uint64_t number) noexcept {
    if (accepted) {
      last_taken_ = number;
    }
    return accepted;
  }

  bool handle(std::string_view text, std::uint64_t number) {
    if (is_blank_line(text)) {
      ++summary_.skipped;
      return true;
    }
    try {
      const std::expected<Request, InputError> request =
          decoder_.decode_request(text, wire_json::DecodeOptions{.strict_routing = options_.strict});
      if (!request) {
        return refuse(number, "Input", request.error().message);
      }
      if (const auto* command = std::get_if<CommandRequest>(&*request)) {
        return submit_command(*command, number);
      }
      return submit_query(std::get<QueryRequest>(*request), number);
    } catch (const std::bad_alloc&) {
      return refuse(number, "Input", "not enough memory to handle this line");
    }
  }

  // A line answered without sending: its line goes out in its turn.
  bool refuse(std::uint64_t number, std::string_view kind, std::string_view message) {
    std::string text;
    append_error_line(text, LinePlace(number, file_), kind, message);
    const std::size_t bytes = text.size();
    // The completion outlives this object: it holds the summary and the output, which outlive the pipeline.
    return pipeline_.submit_answered(
        [&summary = summary_, &output = output_, text = std::move(text)] {
          ++summary.refused;
          output.add(text);
        },
        bytes);
  }

  // The fallback token for a context without one. The first line to be sent (`sent`: not one only
  // checked) without any token says so on standard error, once: the deployment will most likely refuse
  // it as Unauthorized.
  void with_token(backend_relay::BridgeContext& context, std::uint64_t number, bool sent) {
    if (!context.auth_token || context.auth_token->empty()) {
      if (options_.auth_token) {
        context.auth_token = options_.auth_token;
      } else if (sent && !warned_no_token_) {
        warned_no_token_ = true;
        std::string place = "line " + std::to_string(number);
        if (!file_.empty()) {
          place += " of ";
          varnel::text::append_json_escaped(place, file_);
        }
        std::cerr << "varnel-relay: warning: " << place << " has no auth_token, and neither " << kTokenVariable
                  << " nor --auth-token-file gives one: it is sent without a token (and so are the other lines "
                     "without one)\n";
      }
    }
  }

  bool submit_command(const CommandRequest& request, std::uint64_t number) {
    // The bridge's records, the body and the key it carries, as --convex-body prints them: the token is
    // no part of either.
    auto command = dispatch::prepare_command(request, options_.args_form);
    if (!command) {
      return refuse(number, backend_relay::to_string(command.error().kind), command.error().message);
    }
    backend_relay::BridgeContext context = request.context;
    with_token(context, number, !command->check_only.has_value());
    // Refused here, in the dry run's form, before the engine stores anything of it.
    if (auto sendable = dispatch::check_auth_token(context.auth_token); !sendable) {
      return refuse(number, backend_relay::to_string(sendable.error().kind), sendable.error().message);
    }
    std::string key = command->written.mutation.workspace_id.value_or("");
    std::string function = command->written.mutation.function_name;
    EntryOf entry{.number = number,
                  .file = file_,
                  .function = std::move(function),
                  .command_log_id = command->written.command_log.command_log_id,
                  .keyed = dispatch::is_keyed(command->idempotency_key)};
    return pipeline_.submit(std::move(key), std::move(context), *std::move(command),
                            answers_.completion(std::move(entry)));
  }

  bool submit_query(const QueryRequest& request, std::uint64_t number) {
    auto query = dispatch::prepare_query(request, options_.args_form);
    if (!query) {
      return refuse(number, backend_relay::to_string(query.error().kind), query.error().message);
    }
    backend_relay::BridgeContext context = request.context;
    with_token(context, number, true);
    if (auto sendable = dispatch::check_auth_token(context.auth_token); !sendable) {
      return refuse(number, backend_relay::to_string(sendable.error().kind), sendable.error().message);
    }
    std::string key = request.context.workspace_id.value_or("");
    std::string function = query->request.function_name;
    return pipeline_.submit(std::move(key), std::move(context), *std::move(query),
                            answers_.completion({.number = number, .file = file_, .function = std::move(function)}));
  }

  dispatch::Pipeline& pipeline_;
  Output& output_;
  SendSummary& summary_;
  const SendOptions& options_;
  Answers& answers_;
  wire_json::Decoder decoder_;
  std::string file_;
  std::uint64_t last_taken_ = 0;
  bool warned_no_token_ = false;
};

// The lines of the regular file `fd` after its line `after` (a last line without a line break counts),
// read with pread; nothing when `fd` is not a regular file or cannot be read.
std::optional<std::uint64_t> lines_after(int fd, std::uint64_t after) {
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  std::array<char, std::size_t{1} << 16U> block{};
  std::uint64_t lines = 0;
  off_t offset = 0;
  char last = '\n';
  for (;;) {
    const ssize_t got = ::pread(fd, block.data(), block.size(), offset);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::nullopt;
    }
    if (got == 0) {
      break;
    }
    const auto bytes = static_cast<std::size_t>(got);
    lines += static_cast<std::uint64_t>(std::count(block.data(), block.data() + bytes, '\n'));
    last = block[bytes - 1];
    offset += got;
  }
  lines += last == '\n' ? 0 : 1;
  return lines > after ? lines - after : 0;
}

// Runs one pipeline over `store` for `feed(pipeline, output, answers, signals)`, which submits the
// entries, and closes it (the output and the answers outlive every completion): the lines out, the progress line off,
// the store failure, the write failure and the signal in `summary`.
template <class Feed>
void run_pipeline(dispatch::AuditStore& store, const TransportFactory& make_transport, const SendOptions& options,
                  int out, SendSummary& summary, const Feed& feed) {
  SignalWatch& signals = SignalWatch::instance();  // before any thread starts: every thread blocks the signals
  Output output(out, options.progress);
  Answers answers(output, summary);
  std::unique_ptr<dispatch::Pipeline> pipeline;
  dispatch::PipelineOptions settings{.parallel = std::max(options.parallel, 1U),
                                     .retry = options.retry,
                                     .max_bytes = options.max_bytes,
                                     .max_batch = options.max_batch};
  // After each run of completions: the lines out, the progress line, and a stop when the output failed.
  settings.after_completions = [&] {
    if (!output.flush()) {
      pipeline->request_stop();
      return;
    }
    output.progress(summary, pipeline->stats());
  };
  auto started = dispatch::Pipeline::start(store, make_transport, std::move(settings));
  if (!started) {
    summary.fatal = std::move(started.error().message);
    return;
  }
  pipeline = std::move(*started);
  signals.attach(pipeline.get());
  signals.set_progress(options.progress);
  feed(*pipeline, output, answers, signals);
  auto closed = pipeline->close();
  signals.attach(nullptr);
  output.flush();
  output.end_progress();
  if (!closed && !summary.fatal) {
    summary.fatal = closed.error().message;
  }
  summary.write_errno = output.write_errno();
  summary.signal = signals.received();
}

// A stored command a resend takes up: its line in --list's output (no filters), its id, and what to do with it.
struct Taken {
  std::uint64_t line = 0;
  std::string command_log_id;
  dispatch::ResendDecision decision = dispatch::ResendDecision::Send;
};

// The line of a stored command not resent, with its stored attempts, and its count. False once the run
// has stopped (then nothing is written for it).
bool not_resent(dispatch::Pipeline& pipeline, Output& output, std::uint64_t& counter, const Taken& taken,
                std::string_view function, std::uint32_t attempts, const backend_relay::BridgeError& error) {
  std::string text;
  const SentAnswer answer{.function = function, .attempts = attempts, .from_store = true, .error = &error};
  append_sent_line(text, LinePlace(taken.line, {}, taken.command_log_id), answer);
  const std::size_t bytes = text.size();
  return pipeline.submit_answered(
      [&output, &counter, text = std::move(text)] {
        ++counter;
        output.add(text);
      },
      bytes);
}

}  // namespace

SendSummary send_inputs(const std::vector<SendInput>& inputs, int out, dispatch::AuditStore& store,
                        const TransportFactory& make_transport, const SendOptions& options) {
  SendSummary summary;
  run_pipeline(store, make_transport, options, out, summary,
               [&](dispatch::Pipeline& pipeline, Output& output, Answers& answers, SignalWatch& signals) {
                 Submitter submitter(pipeline, output, answers, summary, options);
                 for (std::size_t next = 0; next < inputs.size(); ++next) {
                   const SendInput& input = inputs[next];
                   submitter.set_file(inputs.size() > 1 ? input.name : std::string());
                   submitter.next_input();
                   const ReadSummary read =
                       read_lines(input.fd, options.max_line_bytes, submitter, {}, signals.wake_fd());
                   if (read.out_of_memory) {
                     summary.out_of_memory = true;
                   }
                   if (read.read_error) {
                     summary.read_error = input.name;
                     summary.read_errno = read.read_errno;
                   }
                   if (read.stopped || read.out_of_memory || read.read_error || pipeline.stopped()) {
                     // What was not read: the rest of this input, and the inputs after it.
                     for (std::size_t rest = next; rest < inputs.size(); ++rest) {
                       const auto unread = lines_after(inputs[rest].fd, rest == next ? submitter.last_taken() : 0);
                       summary.not_read += unread.value_or(0);
                       summary.rest_unread = summary.rest_unread || !unread;
                     }
                     break;
                   }
                 }
               });
  return summary;
}

SendSummary resend_stored(dispatch::AuditStore& store, int out, const TransportFactory& make_transport,
                          const SendOptions& options, ResendScope scope) {
  SendSummary summary;
  // Which commands, in the order stored; only their ids are held, each read again when its turn comes.
  std::vector<Taken> taken;
  std::vector<dispatch::CommandUpdate> reopen;
  const std::string now = dispatch::utc_now();
  std::uint64_t number = 0;
  auto listed = store.for_each([&](const dispatch::StoredCommand& stored) {
    ++number;
    const dispatch::ResendDecision decision = dispatch::decide_resend(stored, scope);
    if (decision == dispatch::ResendDecision::NotTakenUp) {
      return;
    }
    if (decision == dispatch::ResendDecision::Send &&
        stored.command_log.status == event_log::CommandLogStatus::Failed) {
      reopen.push_back(dispatch::reopened(stored, now));
    }
    taken.push_back({.line = number, .command_log_id = stored.command_log.command_log_id, .decision = decision});
  });
  if (!listed) {
    summary.fatal = listed.error().message;
    return summary;
  }
  // One transaction before anything is sent: a run stopped before sending them leaves them Pending, for
  // the next --resend-pending.
  if (auto changed = store.update(reopen); !changed) {
    summary.fatal = changed.error().message;
    return summary;
  }
  run_pipeline(
      store, make_transport, options, out, summary,
      [&](dispatch::Pipeline& pipeline, Output& output, Answers& answers, SignalWatch& signals) {
        backend_relay::BridgeContext context;
        context.auth_token = options.auth_token;
        std::size_t next = 0;
        for (; next < taken.size() && !pipeline.stopped() && !signals.received(); ++next) {
          const Taken& each = taken[next];
          auto found = store.find(each.command_log_id);
          if (!found) {
            summary.fatal = found.error().message;
            pipeline.request_stop();
            break;
          }
          if (!found->has_value()) {
            continue;  // not stored any more: nothing another run could have changed (the file is held)
          }
          dispatch::StoredCommand& stored = **found;
          if (each.decision == dispatch::ResendDecision::NoBody) {
            const bool written =
                not_resent(pipeline, output, summary.refused, each, dispatch::stored_function(stored), stored.attempts,
                           {.kind = BridgeErrorKind::Validation,
                            .message = "not resent: stored without the body it was sent with (by an older "
                                       "version); send its input line again with --send"});
            if (!written) {
              break;
            }
            continue;
          }
          if (each.decision == dispatch::ResendDecision::Unresolved) {
            const bool written = not_resent(
                pipeline, output, summary.unresolved, each, dispatch::stored_function(stored), stored.attempts,
                {.kind = BridgeErrorKind::Transport,
                 .message = std::string(dispatch::kNotResentMayHaveApplied) + resolve_hint(each.command_log_id)});
            if (!written) {
              break;
            }
            continue;
          }
          std::string key = std::string(stored.command_log.workspace_id.as_str());
          const bool keyed = dispatch::is_keyed(stored.sent_key);
          dispatch::PreparedCommand command = dispatch::resend_command(std::move(stored));
          EntryOf entry{.number = each.line,
                        .function = command.written.mutation.function_name,
                        .command_log_id = each.command_log_id,
                        .named = true,
                        .keyed = keyed};
          if (!pipeline.submit(std::move(key), context, std::move(command), answers.completion(std::move(entry)))) {
            break;  // stopped: this one was not submitted either
          }
        }
        summary.not_sent += taken.size() - next;
      });
  return summary;
}

std::string_view to_string(ListFormat format) noexcept { return format == ListFormat::Table ? "table" : "json"; }

namespace {

// `text` escaped as inside a JSON string, then padded with spaces to `width` (at least one space).
void append_cell(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t start = out.size();
  varnel::text::append_json_escaped(out, text);
  const std::size_t used = out.size() - start;
  out.append(used < width ? width - used : 1, ' ');
}

// The columns of --list --format table, and their widths.
constexpr std::array<std::pair<std::string_view, std::size_t>, 7> kColumns = {{{"LINE", 6},
                                                                               {"COMMAND_LOG_ID", 26},
                                                                               {"COMMAND", 26},
                                                                               {"STATUS", 11},
                                                                               {"ATTEMPTS", 9},
                                                                               {"LAST_ERROR", 13},
                                                                               {"UPDATED", 26}}};

void append_table_heading(std::string& out) {
  for (const auto& [name, width] : kColumns) {
    append_cell(out, name, width);
  }
  out += "NOTE\n";
}

// One stored command as a row of the table.
void append_table_row(std::string& out, std::uint64_t line, const dispatch::StoredCommand& stored) {
  append_cell(out, std::to_string(line), kColumns[0].second);
  append_cell(out, stored.command_log.command_log_id, kColumns[1].second);
  append_cell(out, stored.command_log.command_name, kColumns[2].second);
  append_cell(out, to_string(stored.command_log.status), kColumns[3].second);
  append_cell(out, std::to_string(stored.attempts), kColumns[4].second);
  append_cell(out, stored.last_error_kind ? backend_relay::to_string(*stored.last_error_kind) : "-",
              kColumns[5].second);
  append_cell(out, stored.updated_at, kColumns[6].second);
  if (stored.resolution) {
    out += "resolved ";
    varnel::text::append_json_escaped(out, dispatch::to_string(*stored.resolution));
    out += " by ";
    varnel::text::append_json_escaped(out, stored.resolved_by.value_or("?"));
  } else if (stored.may_have_applied) {
    out += "may have applied: --resolve ";
    varnel::text::append_json_escaped(out, stored.command_log.command_log_id);
    out += "=applied|not-applied";
  }
  while (!out.empty() && out.back() == ' ') {
    out.pop_back();
  }
  out += '\n';
}

}  // namespace

std::expected<ListCount, dispatch::StoreError> list_store(dispatch::AuditStore& store, int out,
                                                          const ListFilter& filter, ListFormat format,
                                                          int& write_errno) {
  std::string line;
  std::string buffer;
  bool failed = false;
  ListCount count;
  auto listed = store.for_each([&](const dispatch::StoredCommand& stored) {
    ++count.stored;
    if (failed || (filter.status && to_string(stored.command_log.status) != *filter.status) ||
        (filter.may_have_applied && !stored.may_have_applied) ||
        (filter.command && stored.command_log.command_name != *filter.command)) {
      return;
    }
    line.clear();
    if (format == ListFormat::Table) {
      if (count.listed == 0) {
        append_table_heading(line);
      }
      append_table_row(line, count.stored, stored);
    } else {
      append_list_line(line, stored);
    }
    ++count.listed;
    buffer += line;
    if (buffer.size() >= kFlushSize) {
      failed = !write_all(out, buffer);
      write_errno = failed ? errno : 0;
      buffer.clear();
    }
  });
  if (!failed && !write_all(out, buffer)) {
    write_errno = errno;
  }
  if (!listed) {
    return std::unexpected(listed.error());
  }
  return count;
}

}  // namespace varnel_relay
