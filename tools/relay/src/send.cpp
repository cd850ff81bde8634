#include "send.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <istream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "backend_relay/mapping.hpp"
#include "backend_relay/read_path.hpp"
#include "backend_relay/types.hpp"
#include "backend_relay/write_path.hpp"
#include "decode.hpp"
#include "dispatch/request_check.hpp"
#include "dispatch/sender.hpp"
#include "encode.hpp"

namespace varnel_relay {
namespace {

// Output is handed on once this much is buffered.
constexpr std::size_t kFlushSize = std::size_t{1} << 16U;
// Lines held at once per sending thread (decoded, in flight or waiting to be written).
constexpr std::size_t kWindowPerThread = 128;
// Outcomes are committed together, by a thread of their own, once this many per sending thread wait, or
// once the oldest has waited kOutcomeDelay (so that a slow backend does not hold finished lines back for
// long), or when no job is ready to be sent.
constexpr std::size_t kOutcomesPerThread = kWindowPerThread / 2;
constexpr std::chrono::milliseconds kOutcomeDelay{20};

std::string json_text(std::string_view text) { return backend_relay::json_opt(std::string(text)); }

// A command ready to be sent.
struct CommandWork {
  backend_relay::BridgeContext context;
  backend_relay::WritePipelineResult written;
};

// A query ready to be sent.
struct QueryWork {
  backend_relay::BridgeContext context;
  backend_relay::ConvexQueryRequest request;
};

// One input line on its way: sent by a worker, then written in input order.
struct Job {
  std::uint64_t line = 0;
  std::string workspace;
  std::variant<std::monostate, CommandWork, QueryWork> work;
  // A command's command_log_id; empty otherwise.
  std::string command_log_id;
  std::string output;
  bool ok = false;
  // Nothing is to be stored before sending: a command's records are stored (by this run or an earlier
  // one), or the job is a query.
  bool staged = false;
  // This run's staging stored the command's records just now, as the first line of that command in the
  // window: the store holds them Pending with no attempts, and nothing else has changed them.
  bool fresh = false;
  // The output is final and its outcome is in the store: the line may be written. Also set once the run
  // stopped for an outcome that could not be committed (`unrecorded`).
  bool done = false;
  // The outcome of the command was not committed (the store failed): the line says "recorded":false.
  bool unrecorded = false;
  // Where "recorded":false goes into the output of a command's outcome: behind its attempts.
  std::size_t recorded_at = 0;
};

// Appends the line of an outcome; gives the offset behind its attempts (where "recorded":false would go).
std::size_t append_outcome(std::string& out, std::uint64_t line, std::string_view function,
                           const dispatch::Outcome& outcome) {
  out += R"({"line":)";
  out += std::to_string(line);
  out += outcome.answer ? R"(,"ok":true,"function":)" : R"(,"ok":false,"function":)";
  out += json_text(function);
  out += R"(,"attempts":)";
  out += std::to_string(outcome.attempts);
  const std::size_t after_attempts = out.size();
  if (outcome.answer) {
    out += R"(,"value":)";
    out += *outcome.answer;
  } else {
    const dispatch::Failure& failure = outcome.answer.error();
    out += R"(,"error":{"kind":)";
    out += json_text(backend_relay::to_string(failure.error.kind));
    out += R"(,"message":)";
    out += json_text(failure.error.message);
    if (failure.error_data) {
      out += R"(,"data":)";
      out += *failure.error_data;
    }
    out += '}';
  }
  out += "}\n";
  return after_attempts;
}

// The job of a line answered without sending anything: `kind` and `message` as its error line.
Job answered(std::uint64_t line, std::string_view kind, std::string_view message) {
  Job job;
  job.line = line;
  append_error_line(job.output, line, kind, message);
  job.done = true;
  return job;
}

Job answered(std::uint64_t line, const backend_relay::BridgeError& error) {
  return answered(line, backend_relay::to_string(error.kind), error.message);
}

// The job of a line: already answered (blank, undecodable, refused by the bridge or by the checks before
// sending, which run before the window's Pending records are stored) or ready to send.
Job prepare(std::string_view text, std::uint64_t line) {
  const auto request = decode_request(text);
  if (!request) {
    return answered(line, "Input", request.error().message);
  }
  Job job;
  job.line = line;
  if (const auto* command = std::get_if<CommandRequest>(&*request)) {
    auto written = std::visit(
        [&](const auto& envelope) { return backend_relay::build_write_pipeline(command->context, envelope); },
        command->command);
    if (!written) {
      return answered(line, written.error());
    }
    if (auto sendable = dispatch::check_sendable(command->context, written->mutation); !sendable) {
      return answered(line, sendable.error());
    }
    job.workspace = written->mutation.workspace_id.value_or("");
    job.command_log_id = written->command_log.command_log_id;
    job.work = CommandWork{.context = command->context, .written = std::move(*written)};
    return job;
  }
  const auto& query = std::get<QueryRequest>(*request);
  auto built = std::visit(
      [&](const auto& envelope) { return backend_relay::build_query_request(query.context, envelope); }, query.query);
  if (!built) {
    return answered(line, built.error());
  }
  if (auto sendable = dispatch::check_sendable(query.context, *built); !sendable) {
    return answered(line, sendable.error());
  }
  job.workspace = query.context.workspace_id.value_or("");
  job.staged = true;  // a query stores nothing
  job.work = QueryWork{.context = query.context, .request = std::move(*built)};
  return job;
}

// The jobs between reading and writing: each workspace's jobs leave in input order, one at a time. It also
// shares the store's transactions among the jobs: the Pending records of the commands in the window are
// committed together before the first of them is sent (stage), and the outcomes of several commands are
// committed together before their lines are written (settle, flush).
class Scheduler {
 public:
  Scheduler(std::size_t window, std::size_t outcome_batch, dispatch::AuditStore& store)
      : window_(window), outcome_batch_(outcome_batch), store_(store) {}

  // Adds a job. False once the run has stopped.
  // REQUIRES: collect(..., Wait::Room) made room for it.
  bool add(Job job) {
    const std::lock_guard lock(mutex_);
    if (stopped()) {
      return false;
    }
    jobs_.push_back(std::move(job));
    Job& added = jobs_.back();
    if (!added.done) {
      auto& queue = waiting_[added.workspace];
      queue.push_back(&added);
      if (queue.size() == 1 && !busy_.contains(added.workspace)) {
        ready_.push_back(added.workspace);
        ready_changed_.notify_one();
      }
    }
    return true;
  }

  // How long collect waits.
  enum class Wait {
    // Not at all.
    None,
    // Until the window has room for one more job.
    Room,
    // Until every job is written.
    All,
  };

  // Moves the finished jobs at the front, in order, to `out`; waits as `wait` says, or until a stop. Returns
  // false instead of waiting when it moved lines, so that the caller writes them out before it waits.
  bool collect(std::string& out, SendSummary& summary, Wait wait) {
    std::unique_lock lock(mutex_);
    for (bool moved = false;;) {
      while (!jobs_.empty() && jobs_.front().done) {
        Job& front = jobs_.front();
        out += front.output;
        ++(front.ok ? summary.succeeded : summary.failed);
        summary.unrecorded += front.unrecorded ? 1U : 0U;
        jobs_.pop_front();
        moved = true;
      }
      const bool waited_enough = wait == Wait::None || (wait == Wait::Room && jobs_.size() < window_) || jobs_.empty();
      if (waited_enough || stopped()) {
        return true;
      }
      if (moved) {
        return false;
      }
      done_changed_.wait(lock);
    }
  }

  // The next job a worker may send, or null when the run is over. With `block` false, null as well when
  // no job is ready now.
  Job* take(bool block) {
    std::unique_lock lock(mutex_);
    // A worker waits while jobs wait behind a workspace in flight: they become ready when it finishes.
    if (block) {
      ready_changed_.wait(lock, [&] { return !ready_.empty() || (finished_ && waiting_.empty()) || stopped(); });
    }
    if (ready_.empty() || stopped()) {
      return nullptr;
    }
    std::string workspace = std::move(ready_.front());
    ready_.pop_front();
    auto found = waiting_.find(workspace);
    Job* job = found->second.front();
    found->second.pop_front();
    if (found->second.empty()) {
      waiting_.erase(found);
      if (finished_ && waiting_.empty()) {
        ready_changed_.notify_all();  // the other workers may end
      }
    }
    busy_.insert(std::move(workspace));
    return job;
  }

  // A worker is done with `job`, whose outcome needs no commit (a query, or one given by the store).
  void finish(Job& job) {
    const std::lock_guard lock(mutex_);
    job.done = true;
    done_changed_.notify_all();
    release(job);
  }

  // A worker sent the command of `job`; its line is written once `change` is committed.
  void settle(Job& job, dispatch::CommandUpdate change) {
    const std::lock_guard lock(mutex_);
    if (outcomes_.empty()) {
      oldest_outcome_ = std::chrono::steady_clock::now();
    }
    outcomes_.emplace_back(&job, std::move(change));
    unsettled_.insert(job.command_log_id);
    if (outcomes_.size() == 1 || outcomes_.size() == outcome_batch_) {
      commit_changed_.notify_one();
    }
    release(job);
  }

  // Asks commit_in_time to commit the outcomes waiting now, without waiting for it.
  void commit_soon() {
    const std::lock_guard lock(mutex_);
    commit_requested_ = true;
    commit_changed_.notify_one();
  }

  // Run by a thread of its own until end(): commits the outcomes waiting once there are enough, once the
  // oldest has waited kOutcomeDelay (so that lines are not held back while a reply is slow) or when asked
  // to. The workers go on sending meanwhile.
  void commit_in_time() {
    std::unique_lock lock(mutex_);
    while (!ended_ && !stopped()) {
      if (outcomes_.empty()) {
        commit_requested_ = false;
        commit_changed_.wait(lock);
        continue;
      }
      const auto due = oldest_outcome_ + kOutcomeDelay;
      if (!commit_requested_ && outcomes_.size() < outcome_batch_ && std::chrono::steady_clock::now() < due) {
        commit_changed_.wait_until(lock, due);
        continue;
      }
      commit_requested_ = false;
      lock.unlock();
      (void)flush();
      lock.lock();
    }
  }

  // Ends commit_in_time; the workers are done.
  void end() {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    commit_changed_.notify_all();
  }

  // Whether an outcome of `command_log_id` waits for its commit.
  bool unsettled(const std::string& command_log_id) {
    const std::lock_guard lock(mutex_);
    return unsettled_.contains(command_log_id);
  }

  // Commits every outcome given to settle before this call, in one transaction, and lets their lines be
  // written. False (and the run stopped) when the store failed: those lines are never written.
  bool flush() {
    const std::lock_guard committing(commit_mutex_);
    std::vector<std::pair<Job*, dispatch::CommandUpdate>> batch;
    {
      const std::lock_guard lock(mutex_);
      if (stopped()) {
        return false;
      }
      batch.swap(outcomes_);
    }
    if (batch.empty()) {
      return true;
    }
    changes_.clear();
    for (auto& [job, change] : batch) {
      changes_.push_back(std::move(change));
    }
    if (auto committed = store_.update(changes_); !committed) {
      stop(committed.error().message);
      const std::lock_guard lock(mutex_);
      for (auto& [job, change] : batch) {
        set_unrecorded(*job);
      }
      return false;
    }
    const std::lock_guard lock(mutex_);
    for (auto& [job, change] : batch) {
      job->done = true;
      unsettled_.erase(unsettled_.find(job->command_log_id));
    }
    done_changed_.notify_all();
    return true;
  }

  // Makes sure the records of the command of `job` are stored before it is sent: when they are not known
  // to be, the Pending records of every command in the window not stored yet are committed in one
  // transaction. False (and the run stopped) when the store failed; then none of them is stored.
  bool stage(Job& job) {
    const std::lock_guard staging(stage_mutex_);
    std::vector<Job*> batch;
    {
      const std::lock_guard lock(mutex_);
      if (job.staged) {
        return true;
      }
      if (stopped()) {
        return false;
      }
      batch.push_back(&job);
      for (Job& other : jobs_) {
        if (&other != &job && !other.staged && !other.done && std::holds_alternative<CommandWork>(other.work)) {
          batch.push_back(&other);
        }
      }
    }
    // Only jobs of commands that no worker has begun are in the batch, and no one else reads or changes them
    // until they are marked staged.
    std::vector<dispatch::PendingCommand> pending;
    std::unordered_set<std::string_view> seen;
    for (Job* each : batch) {
      const auto& written = std::get<CommandWork>(each->work).written;
      auto found = store_.find(each->command_log_id);
      if (!found) {
        stop(found.error().message);
        return false;
      }
      // A command stored already (or twice in the window) is left to the lifecycle's check.
      if (!found->has_value() && seen.insert(each->command_log_id).second) {
        pending.push_back({.command_log = &written.command_log, .domain_event = &written.domain_event});
        each->fresh = true;  // published with `staged` below
      }
    }
    if (auto stored = store_.insert_pending(pending, dispatch::utc_now()); !stored) {
      stop(stored.error().message);
      return false;
    }
    const std::lock_guard lock(mutex_);
    for (Job* each : batch) {
      each->staged = true;
    }
    return true;
  }

  // Nothing more will be added.
  void close() {
    const std::lock_guard lock(mutex_);
    finished_ = true;
    ready_changed_.notify_all();
  }

  // Stops the run: no job is taken or added any more, and no outcome is committed.
  void stop(std::string message) {
    const std::lock_guard lock(mutex_);
    if (!fatal_) {
      fatal_ = std::move(message);
    }
    ready_changed_.notify_all();
    done_changed_.notify_all();
    commit_changed_.notify_all();
  }

  std::optional<std::string> fatal() {
    const std::lock_guard lock(mutex_);
    return fatal_;
  }

  // After a stop, once the workers and the committer are done: moves the lines still held to `out`, in
  // input order, each outcome that was not committed marked "recorded":false (the backend answered it, so
  // its line is all that is left of the answer), and leaves out the lines never sent.
  // REQUIRES: stopped, no worker running, commit_in_time returned.
  void collect_rest(std::string& out, SendSummary& summary) {
    const std::lock_guard lock(mutex_);
    for (auto& [job, change] : outcomes_) {
      set_unrecorded(*job);
    }
    outcomes_.clear();
    for (const Job& job : jobs_) {
      if (job.done) {
        out += job.output;
        ++(job.ok ? summary.succeeded : summary.failed);
        summary.unrecorded += job.unrecorded ? 1U : 0U;
      }
    }
    jobs_.clear();
  }

 private:
  [[nodiscard]] bool stopped() const noexcept { return fatal_.has_value(); }

  // `job`'s outcome will not be committed: its line says so, and may be written. REQUIRES: mutex_ held.
  static void set_unrecorded(Job& job) {
    job.output.insert(job.recorded_at, R"(,"recorded":false)");
    job.unrecorded = true;
    job.done = true;
  }

  // The workspace of `job` may send its next job. REQUIRES: mutex_ held.
  void release(const Job& job) {
    busy_.erase(job.workspace);
    if (waiting_.contains(job.workspace)) {
      ready_.push_back(job.workspace);
      ready_changed_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_changed_;   // workers: a job became ready, or the run ends
  std::condition_variable done_changed_;    // the writer: a job is done
  std::condition_variable commit_changed_;  // the committer: outcomes wait, or it is asked to commit
  std::size_t window_;
  std::size_t outcome_batch_;
  dispatch::AuditStore& store_;
  std::deque<Job> jobs_;  // in input order; push_back and pop_front keep the others in place
  std::unordered_map<std::string, std::deque<Job*>> waiting_;
  std::unordered_set<std::string> busy_;  // workspaces with a job in flight
  std::deque<std::string> ready_;         // workspaces with a waiting job and none in flight
  bool finished_ = false;
  bool ended_ = false;
  bool commit_requested_ = false;
  std::optional<std::string> fatal_;
  // Outcomes sent but not committed, in the order given, and the ids of their commands.
  std::vector<std::pair<Job*, dispatch::CommandUpdate>> outcomes_;
  std::unordered_multiset<std::string> unsettled_;
  std::chrono::steady_clock::time_point oldest_outcome_;
  // One commit of outcomes at a time, so that a flush returns only once every earlier outcome is in.
  std::mutex commit_mutex_;
  std::vector<dispatch::CommandUpdate> changes_;  // guarded by commit_mutex_
  // One staging at a time, so that no command is inserted twice.
  std::mutex stage_mutex_;
};

// Sends one job's request and hands it back to the scheduler; false when the store failed (the run is
// stopped then).
bool run(dispatch::Sender& sender, dispatch::AuditStore& store, Scheduler& scheduler, Job& job) {
  if (auto* query = std::get_if<QueryWork>(&job.work)) {
    const auto outcome = sender.send_query(query->context, query->request);
    append_outcome(job.output, job.line, query->request.function_name, outcome);
    job.ok = outcome.answer.has_value();
    job.work = std::monostate{};
    scheduler.finish(job);
    return true;
  }
  auto& command = std::get<CommandWork>(job.work);
  if (!scheduler.stage(job)) {
    return false;
  }
  // A fresh command's check is known without reading the store: stored Pending, no attempts.
  std::expected<dispatch::Check, dispatch::StoreError> checked = dispatch::Check{};
  if (!job.fresh) {
    // An earlier line of the same command waits for its commit: the check must see how it ended.
    if (scheduler.unsettled(job.command_log_id) && !scheduler.flush()) {
      return false;
    }
    checked = sender.check(command.context, command.written);
    if (!checked) {
      scheduler.stop(checked.error().message);
      return false;
    }
  }
  const std::string_view function = command.written.mutation.function_name;
  if (const std::optional<dispatch::Outcome>& given = checked->outcome; given.has_value()) {
    append_outcome(job.output, job.line, function, *given);
    job.ok = given->answer.has_value();
    job.work = std::monostate{};
    scheduler.finish(job);
    return true;
  }
  if (checked->unstored) {
    const std::array one = {dispatch::PendingCommand{.command_log = &command.written.command_log,
                                                     .domain_event = &command.written.domain_event}};
    if (auto stored = store.insert_pending(one, dispatch::utc_now()); !stored) {
      scheduler.stop(stored.error().message);
      return false;
    }
  }
  auto sent = sender.send_stored(command.context, command.written, checked->earlier_attempts);
  if (!sent) {
    scheduler.stop(sent.error().message);
    return false;
  }
  job.recorded_at = append_outcome(job.output, job.line, function, sent->outcome);
  job.ok = sent->outcome.answer.has_value();
  job.work = std::monostate{};
  scheduler.settle(job, std::move(sent->change));
  return true;
}

bool is_blank_line(std::string_view text) noexcept { return text.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

SendSummary send_stream(std::istream& in, std::ostream& out, dispatch::AuditStore& store,
                        const TransportFactory& make_transport, const SendOptions& options) {
  SendSummary summary;
  const unsigned threads = std::max(options.parallel, 1U);
  Scheduler scheduler(kWindowPerThread * threads, kOutcomesPerThread * threads, store);

  std::vector<std::unique_ptr<dispatch::Transport>> transports;
  for (unsigned i = 0; i < threads; ++i) {
    auto transport = make_transport();
    if (!transport) {
      summary.fatal = transport.error();
      return summary;
    }
    transports.push_back(std::move(*transport));
  }
  std::vector<std::jthread> workers;
  workers.reserve(transports.size());
  for (auto& transport : transports) {
    workers.emplace_back([&scheduler, &store, &options, transport = transport.get()] {
      // Lines that wait for their commit are not held back while a resend waits.
      dispatch::Sender sender(*transport, store, options.retry, [&scheduler](std::chrono::milliseconds wait) {
        scheduler.commit_soon();
        std::this_thread::sleep_for(wait);
      });
      for (;;) {
        Job* job = scheduler.take(false);
        if (job == nullptr) {
          // Before waiting for work, the outcomes sent so far are committed, so that their lines go out.
          scheduler.commit_soon();
          job = scheduler.take(true);
          if (job == nullptr) {
            return;
          }
        }
        if (!run(sender, store, scheduler, *job)) {
          return;
        }
      }
    });
  }

  std::jthread committer([&scheduler] { scheduler.commit_in_time(); });

  std::string buffer;
  const auto flush = [&] {
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    buffer.clear();
  };
  // Finished lines are written out before each wait, so that a reader sees them as they are committed.
  const auto collect = [&](Scheduler::Wait wait) {
    while (!scheduler.collect(buffer, summary, wait)) {
      flush();
      out.flush();
    }
  };
  std::string text;
  std::uint64_t line = 0;
  while (std::getline(in, text)) {
    ++line;
    if (is_blank_line(text)) {
      ++summary.skipped;
      continue;
    }
    collect(Scheduler::Wait::Room);
    if (!scheduler.add(prepare(text, line))) {
      break;
    }
    collect(Scheduler::Wait::None);
    if (buffer.size() >= kFlushSize) {
      flush();
    }
  }
  summary.read_error = in.bad();
  scheduler.close();
  collect(Scheduler::Wait::All);
  workers.clear();  // joins
  scheduler.end();
  committer.join();
  summary.fatal = scheduler.fatal();
  if (summary.fatal) {
    scheduler.collect_rest(buffer, summary);
  }
  flush();
  out.flush();
  summary.write_error = !out;
  return summary;
}

std::expected<void, dispatch::StoreError> list_store(dispatch::AuditStore& store, std::ostream& out) {
  using nlohmann::ordered_json;
  std::string line;
  std::string records;
  return store.for_each([&](const dispatch::StoredCommand& stored) {
    // The tool's encoder writes the records; their two objects are taken out of its line.
    records.clear();
    append_write_line(
        records, 0,
        backend_relay::WritePipelineResult{
            .mutation = {}, .command_log = stored.command_log, .domain_event = stored.domain_event, .result = {}});
    const ordered_json encoded = ordered_json::parse(records, nullptr, false);
    line.clear();
    line += R"({"command_log":)";
    line += encoded["command_log"].dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    line += R"(,"domain_event":)";
    line += encoded["domain_event"].dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    line += R"(,"attempts":)";
    line += std::to_string(stored.attempts);
    line += R"(,"last_error":)";
    if (stored.last_error_kind) {
      line += R"({"kind":)" + backend_relay::json_opt(stored.last_error_kind) + R"(,"message":)" +
              backend_relay::json_opt(stored.last_error_message) + R"(,"data":)" +
              stored.last_error_data.value_or("null") + "}";
    } else {
      line += "null";
    }
    line += R"(,"answer":)";
    line += stored.answer.value_or("null");
    line += R"(,"updated_at":)";
    line += json_text(stored.updated_at);
    line += stored.may_have_applied ? R"(,"may_have_applied":true)" : R"(,"may_have_applied":false)";
    line += "}\n";
    out << line;
  });
}

}  // namespace varnel_relay
