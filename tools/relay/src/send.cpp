#include "send.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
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
        ::_exit(128 + signal);  // the second: at once; every line written is committed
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
  std::mutex mutex_;
  dispatch::Pipeline* pipeline_ = nullptr;
};

// The output of a run: written by the pipeline's completing thread only, in input order.
class Output {
 public:
  Output(int fd, bool progress) : fd_(fd), progress_(progress) { buffer_.reserve(kFlushSize * 2); }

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

  // Passes on what waits; false once a write failed (then the run is to stop).
  bool flush() {
    if (!write_errno_ && !buffer_.empty() && !write_all(fd_, buffer_)) {
      write_errno_ = errno;
    }
    buffer_.clear();
    return !write_errno_;
  }

  // Redraws the progress line when it is due.
  void progress(const SendSummary& counts, const dispatch::PipelineStats& now) {
    if (!progress_) {
      return;
    }
    const auto at = std::chrono::steady_clock::now();
    if (at - drawn_ < kProgressEvery) {
      return;
    }
    drawn_ = at;
    std::fprintf(stderr, "\r\x1b[Ksending: %llu sent (%llu succeeded, %llu failed), %llu from store, %zu in flight",
                 static_cast<unsigned long long>(counts.sent), static_cast<unsigned long long>(counts.succeeded),
                 static_cast<unsigned long long>(counts.failed), static_cast<unsigned long long>(counts.from_store),
                 now.in_flight);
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
  std::string buffer_;
  std::optional<int> write_errno_;
  std::chrono::steady_clock::time_point drawn_{};
  bool shown_ = false;
};

// The output lines of entries sent, counted in the summary: what send_inputs and resend_stored complete
// their entries with.
class Answers {
 public:
  Answers(Output& output, SendSummary& summary) : output_(output), summary_(summary) {}

  // The completion of an entry sent: its output line at line `number` (of `file`, or of the stored
  // command `stored` when resent from the store), counted.
  dispatch::CompletionFn completion(std::uint64_t number, std::string file, std::string function,
                                    std::string stored = {}) {
    return [this, number, function = std::move(function), file = std::move(file),
            stored = std::move(stored)](dispatch::Completion done) {
      const bool recorded = done.outcome.has_value();
      if (!recorded && !done.unrecorded) {
        ++summary_.not_sent;
        return;
      }
      const dispatch::Outcome& outcome = recorded ? *done.outcome : *done.unrecorded;
      const LinePlace place(number, file, stored);
      SentAnswer answer{
          .function = function, .attempts = outcome.attempts, .from_store = outcome.from_store, .recorded = recorded};
      if (outcome.checked_only) {
        ++summary_.checked;
        answer.checked = dispatch::flag_name(*outcome.checked_only);
        line_.clear();
        append_sent_line(line_, place, answer);
        output_.add(line_);
        return;
      }
      if (outcome.answer) {
        answer.value = *outcome.answer;
      } else {
        answer.error = &outcome.answer.error().error;
        if (const auto& data = outcome.answer.error().error_data) {
          answer.error_data = *data;
        }
      }
      const bool ok = outcome.answer.has_value();
      if (!recorded) {
        ++summary_.unrecorded;
      } else if (outcome.from_store) {
        ++summary_.from_store;
        summary_.from_store_failed += ok ? 0 : 1;
      } else if (outcome.attempts == 0) {
        ++summary_.refused;  // refused before sending (a request the bridge could not have built)
      } else {
        ++summary_.sent;
        ++(ok ? summary_.succeeded : summary_.failed);
        summary_.retried += outcome.attempts > 1 ? 1 : 0;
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

  bool line(std::string_view text, std::uint64_t number) override {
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

  bool too_long(std::uint64_t number) override {
    return refuse(number, "Input",
                  "line longer than the limit of " + std::to_string(options_.max_line_bytes) + " bytes");
  }

 private:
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

  void with_token(backend_relay::BridgeContext& context) const {
    if ((!context.auth_token || context.auth_token->empty()) && options_.auth_token) {
      context.auth_token = options_.auth_token;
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
    with_token(context);
    // Refused here, in the dry run's form, before the engine stores anything of it.
    if (auto sendable = dispatch::check_auth_token(context.auth_token); !sendable) {
      return refuse(number, backend_relay::to_string(sendable.error().kind), sendable.error().message);
    }
    std::string key = command->written.mutation.workspace_id.value_or("");
    std::string function = command->written.mutation.function_name;
    return pipeline_.submit(std::move(key), std::move(context), *std::move(command),
                            answers_.completion(number, file_, std::move(function)));
  }

  bool submit_query(const QueryRequest& request, std::uint64_t number) {
    auto query = dispatch::prepare_query(request, options_.args_form);
    if (!query) {
      return refuse(number, backend_relay::to_string(query.error().kind), query.error().message);
    }
    backend_relay::BridgeContext context = request.context;
    with_token(context);
    if (auto sendable = dispatch::check_auth_token(context.auth_token); !sendable) {
      return refuse(number, backend_relay::to_string(sendable.error().kind), sendable.error().message);
    }
    std::string key = request.context.workspace_id.value_or("");
    std::string function = query->request.function_name;
    return pipeline_.submit(std::move(key), std::move(context), *std::move(query),
                            answers_.completion(number, file_, std::move(function)));
  }

  dispatch::Pipeline& pipeline_;
  Output& output_;
  SendSummary& summary_;
  const SendOptions& options_;
  Answers& answers_;
  wire_json::Decoder decoder_;
  std::string file_;
};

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
                                     .in_order = true};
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

// What a resend does with one stored command it takes up.
enum class Take {
  // Submit it: the engine resends its stored body (a Pending command), or gives its stored outcome (a
  // Failed one that is not resent).
  Submit,
  // Pending, marked may_have_applied, without a key: never resent; the operator resolves it.
  Unresolved,
  // Stored without its body (by a store of schema version 1): nothing to resend.
  NoBody,
};

// A stored command a resend takes up: its line in --list's output (no filters), its id, and what to do with it.
struct Taken {
  std::uint64_t line = 0;
  std::string command_log_id;
  Take take = Take::Submit;
};

// Whether a stored key is one the backend deduplicates on (present, not empty).
bool is_keyed(const std::optional<std::string>& key) noexcept { return key.has_value() && !key->empty(); }

// The change that puts a command that failed as Unauthorized back to Pending for a resend: its attempts
// and last failure kept, no longer finished.
dispatch::CommandUpdate reopened(const dispatch::StoredCommand& stored, const std::string& now) {
  return {.command_log_id = stored.command_log.command_log_id,
          .change = dispatch::Update{.attempts = stored.attempts,
                                     .command_status = event_log::CommandLogStatus::Pending,
                                     .event_status = event_log::EventStatus::Pending,
                                     .error_kind = stored.last_error_kind,
                                     .error_message = stored.last_error_message,
                                     .error_data = stored.last_error_data,
                                     .now = now}};
}

// The command a resend submits, made of what the store holds: the records and the body and key stored.
// The request record only names the function and the ids (the body stored is what is sent, and the
// engine reads it from the store); its payload is an empty object, and the bridge's result is not used.
dispatch::PreparedCommand prepared_from(dispatch::StoredCommand stored, std::string function) {
  const event_log::CommandLogRecord& log = stored.command_log;
  backend_relay::ConvexMutationRequest mutation{.function_name = std::move(function),
                                                .workspace_id = std::string(log.workspace_id.as_str()),
                                                .request_id = log.request_id,
                                                .trace_id = log.trace_id,
                                                .idempotency_key = stored.sent_key,
                                                .actor_id = log.actor_id,
                                                .payload_json = "{}"};
  return dispatch::PreparedCommand{.written = {.mutation = std::move(mutation),
                                               .command_log = std::move(stored.command_log),
                                               .domain_event = std::move(stored.domain_event),
                                               .result = {}},
                                   .body = std::move(stored.sent_body).value_or(""),
                                   .idempotency_key = std::move(stored.sent_key)};
}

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
                 for (const SendInput& input : inputs) {
                   submitter.set_file(inputs.size() > 1 ? input.name : std::string());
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
    const event_log::CommandLogStatus status = stored.command_log.status;
    const bool pending = status == event_log::CommandLogStatus::Pending;
    const bool failed = status == event_log::CommandLogStatus::Failed && scope == ResendScope::PendingAndFailed;
    if (!pending && !failed) {
      return;
    }
    // Of the Failed ones only an Unauthorized is sent again: its cause (the token, an access right) lies
    // outside the command. The backend's refusal of the command itself would only be given again.
    const bool resent = pending || stored.last_error_kind == BridgeErrorKind::Unauthorized;
    Take take = Take::Submit;
    if (!stored.sent_body) {
      take = Take::NoBody;
    } else if (pending && stored.may_have_applied && !is_keyed(stored.sent_key)) {
      take = Take::Unresolved;
    } else if (failed && resent) {
      reopen.push_back(reopened(stored, now));
    }
    taken.push_back({.line = number, .command_log_id = stored.command_log.command_log_id, .take = take});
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
  run_pipeline(store, make_transport, options, out, summary,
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
                   std::string function =
                       stored.sent_body ? dispatch::body_function(*stored.sent_body).value_or("") : std::string();
                   if (function.empty()) {
                     function = backend_relay::map_command_name_to_convex(stored.command_log.command_name);
                   }
                   if (each.take == Take::NoBody) {
                     const bool written =
                         not_resent(pipeline, output, summary.refused, each, function, stored.attempts,
                                    {.kind = BridgeErrorKind::Validation,
                                     .message = "not resent: stored without the body it was sent with (by an older "
                                                "version); send its input line again with --send"});
                     if (!written) {
                       break;
                     }
                     continue;
                   }
                   if (each.take == Take::Unresolved) {
                     const bool written =
                         not_resent(pipeline, output, summary.unresolved, each, function, stored.attempts,
                                    {.kind = BridgeErrorKind::Transport,
                                     .message = "not resent: an earlier attempt may have been applied and the request "
                                                "has no idempotency key; check the deployment, then --resolve " +
                                                each.command_log_id + "=applied or =not-applied"});
                     if (!written) {
                       break;
                     }
                     continue;
                   }
                   std::string key = std::string(stored.command_log.workspace_id.as_str());
                   dispatch::PreparedCommand command = prepared_from(std::move(stored), function);
                   if (!pipeline.submit(std::move(key), context, std::move(command),
                                        answers.completion(each.line, {}, std::move(function), each.command_log_id))) {
                     break;  // stopped: this one was not submitted either
                   }
                 }
                 summary.not_sent += taken.size() - next;
               });
  return summary;
}

std::expected<void, dispatch::StoreError> list_store(dispatch::AuditStore& store, int out, const ListFilter& filter,
                                                     int& write_errno) {
  std::string line;
  std::string buffer;
  bool failed = false;
  auto listed = store.for_each([&](const dispatch::StoredCommand& stored) {
    if (failed || (filter.status && to_string(stored.command_log.status) != *filter.status) ||
        (filter.may_have_applied && !stored.may_have_applied) ||
        (filter.command && stored.command_log.command_name != *filter.command)) {
      return;
    }
    line.clear();
    append_list_line(line, stored);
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
  return listed;
}

}  // namespace varnel_relay
