#include "dispatch/pipeline.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "lifecycle.hpp"

namespace dispatch {
namespace {

// Entries held per sending thread when PipelineOptions::max_entries is 0.
constexpr std::size_t kEntriesPerThread = 128;
// What an entry holds besides its texts (the records' small members, the bookkeeping).
constexpr std::size_t kEntryOverhead = 512;

struct CommandWork {
  backend_relay::BridgeContext context;
  PreparedCommand command;
};

struct QueryWork {
  backend_relay::BridgeContext context;
  PreparedQuery query;
};

// One submitted entry, from submit to its completion.
struct Entry {
  std::uint64_t seq = 0;
  std::string key;
  std::variant<std::monostate, CommandWork, QueryWork> work;
  // A command's command_log_id; empty otherwise.
  std::string command_log_id;
  // A command refused before the store (check_sendable) or only to be checked (check_only): its outcome,
  // given in its place in the order; nothing is stored or sent.
  std::optional<Outcome> settled;
  CompletionFn done;
  // For an entry answered already: its completion.
  std::function<void()> answered;
  // The outcome once it is known (for a command, committed when `finished`).
  std::optional<std::expected<Outcome, Unfinished>> result;
  // With Unfinished::NotRecorded in `result`: the outcome that could not be committed.
  std::optional<Outcome> unrecorded;
  // What the entry holds, counted against max_bytes.
  std::size_t bytes = 0;
  // Nothing is to be stored before sending: the command's records are stored, or it is a query.
  bool staged = false;
  // This run's staging stored the command's records just now: Pending, no attempts, no mark.
  bool fresh = false;
  // A sending thread has begun it.
  bool taken = false;
  // Staged by the staging thread before a sending thread took it: counted in Impl::staged_ahead.
  bool ahead = false;
  // Its result is final (and durable): the completion may run.
  bool finished = false;
  std::list<Entry>::iterator self;
};

// The outcome an entry holds, when it holds one (a command sent and settled does).
Outcome* sent_outcome(Entry& entry) noexcept {
  return entry.result && entry.result->has_value() ? &**entry.result : nullptr;
}

std::size_t text_bytes(const backend_relay::BridgeContext& context) {
  std::size_t bytes = context.request_id.size() + context.trace_id.size() + context.actor_id.size();
  for (const auto* text : {&context.auth_token, &context.idempotency_key, &context.workspace_id}) {
    bytes += text->has_value() ? (*text)->size() : 0;
  }
  return bytes;
}

std::size_t request_bytes(const CommandWork& work) {
  const auto& written = work.command.written;
  return kEntryOverhead + text_bytes(work.context) + work.command.body.size() +
         work.command.idempotency_key.value_or("").size() + written.mutation.payload_json.size() +
         written.command_log.payload_summary.size() + written.command_log.refs_json.size() +
         written.domain_event.payload_json.size();
}

std::size_t request_bytes(const QueryWork& work) {
  return kEntryOverhead + text_bytes(work.context) + work.query.body.size() + work.query.request.payload_json.size();
}

std::size_t outcome_bytes(const Outcome& outcome) {
  const Answer& answer = outcome.answer;
  if (answer) {
    return answer->size();
  }
  return answer.error().error.message.size() + answer.error().error_data.value_or("").size();
}

std::size_t outcome_bytes(const std::expected<Outcome, Unfinished>& result) {
  return result ? outcome_bytes(*result) : 0;
}

// The texts an update stores of the outcome it records (the answer, or the failure's message and data)
// are the outcome's own: they are held once, by the entry, and lent to the update only while it is
// committed, so that an outcome waiting for its commit holds its answer once, as it is counted.
void drop_lent_texts(Update& change) noexcept {
  change.answer.reset();
  change.error_message.reset();
  change.error_data.reset();
}
void lend_texts(Outcome& outcome, Update& change) noexcept {
  if (outcome.answer) {
    change.answer = std::move(*outcome.answer);
  } else {
    change.error_message = std::move(outcome.answer.error().error.message);
    change.error_data = std::move(outcome.answer.error().error_data);
  }
}
void take_back_texts(Outcome& outcome, Update& change) noexcept {
  if (outcome.answer && change.answer) {
    *outcome.answer = std::move(*change.answer);
  } else if (!outcome.answer && change.error_message) {
    outcome.answer.error().error.message = std::move(*change.error_message);
    outcome.answer.error().error_data = std::move(change.error_data);
  }
  drop_lent_texts(change);
}

}  // namespace

std::string_view to_string(Unfinished unfinished) noexcept {
  switch (unfinished) {
    case Unfinished::NotSent: return "NotSent";
    case Unfinished::NotRecorded: return "NotRecorded";
  }
  return "?";
}

struct Pipeline::Impl {
  Impl(AuditStore& audit, PipelineOptions settings)
      : store(audit),
        options(std::move(settings)),
        max_entries(options.max_entries != 0 ? options.max_entries
                                             : kEntriesPerThread * std::max(options.parallel, 1U)) {}

  AuditStore& store;
  PipelineOptions options;
  std::size_t max_entries;

  mutable std::mutex mutex;
  std::condition_variable room;       // submitters: room made (room_again), or the run stopped
  std::condition_variable drained;    // flush: entries completed, or the run stopped
  std::condition_variable ready_cv;   // sending threads: an entry became ready, or the run ends
  std::condition_variable work_cv;    // completing thread: outcomes wait, entries finished, the end
  std::condition_variable stop_cv;    // sending threads waiting between attempts
  std::condition_variable settled;    // sending threads waiting for an earlier outcome of their command
  std::condition_variable stage_cv;   // staging thread: commands to stage, a sending thread waits, the end
  std::condition_variable staged_cv;  // sending threads waiting for their command's staging
  std::list<Entry> entries;           // held, in submit order
  std::unordered_map<std::string, std::deque<Entry*>> waiting;      // per key, not taken yet
  std::unordered_set<std::string> busy;                             // keys with an entry in flight
  std::deque<std::string> ready;                                    // keys with a waiting entry, none in flight
  std::unordered_map<std::string, std::deque<Entry*>> undelivered;  // per key, not completed (any order)
  std::vector<Entry*> deliverable;                                  // finished, completion due (any order)
  std::vector<std::pair<Entry*, CommandUpdate>> outcomes;           // sent, not committed
  std::unordered_multiset<std::string> unsettled;                   // their command_log_ids
  std::vector<Entry*> unstaged;  // commands held whose Pending records are not committed, in submit order
  bool stage_wanted = false;     // a sending thread waits for the staging
  std::size_t staged_ahead = 0;  // commands staged and not taken yet
  std::size_t bytes = 0;
  std::size_t in_flight = 0;
  std::uint64_t submitted = 0;
  bool stopping = false;
  bool cancelled = false;  // the entries not sent were completed as NotSent after the stop
  bool closing = false;
  bool workers_done = false;
  // The completing thread is committing or completing without the lock held.
  bool completing = false;
  std::optional<StoreError> failure;
  // Held by the staging thread while it stages, and by the cancellation, so that no entry a staging
  // reads goes away meanwhile. Taken before `mutex`, never after.
  std::mutex stage_mutex;
  std::vector<std::unique_ptr<Transport>> transports;
  std::vector<std::jthread> workers;
  std::jthread stager;
  std::jthread completer;

  // ---- under `mutex` ----

  // Room for `count` more entries (within max_entries) while the bytes held are under max_bytes; an empty
  // window always has room.
  [[nodiscard]] bool has_room(std::size_t count = 1) const noexcept {
    return entries.empty() || (entries.size() + count <= max_entries && bytes < options.max_bytes);
  }

  // Room for a submitter that had to wait: a quarter of the entries free (one at least), so that a full
  // window takes submissions in bursts and its submitter is not woken for each entry completed.
  [[nodiscard]] bool room_again() const noexcept { return has_room(std::max<std::size_t>(max_entries / 4, 1)); }

  void stop_locked() {
    stopping = true;
    ready_cv.notify_all();
    work_cv.notify_all();
    stop_cv.notify_all();
    room.notify_all();
    drained.notify_all();
    settled.notify_all();
    stage_cv.notify_all();
    staged_cv.notify_all();
  }

  void fail_locked(StoreError error) {
    if (!failure) {
      failure = std::move(error);
    }
    stop_locked();
  }

  // Keeps `result` in `entry`, its bytes counted.
  void hold_locked(Entry& entry, std::expected<Outcome, Unfinished> result) {
    const std::size_t size = outcome_bytes(result);
    entry.bytes += size;
    bytes += size;
    entry.result = std::move(result);
  }

  // `entry`'s result is final: its completion becomes due once the entries it waits for are completed.
  void finish_locked(Entry& entry, std::expected<Outcome, Unfinished> result) {
    hold_locked(entry, std::move(result));
    finished_locked(entry);
  }

  // The same for the result `entry` holds already.
  void finished_locked(Entry& entry) {
    entry.finished = true;
    if (!options.in_order) {
      if (entry.key.empty() && entry.answered) {
        deliverable.push_back(&entry);
      } else {
        auto found = undelivered.find(entry.key);
        while (!found->second.empty() && found->second.front()->finished) {
          deliverable.push_back(found->second.front());
          found->second.pop_front();
        }
        if (found->second.empty()) {
          undelivered.erase(found);
        }
      }
    }
    work_cv.notify_one();
  }

  // Whether the staging thread is to stage now: a sending thread waits for it, or the commands not staged
  // are as many as those staged and not sent yet, so that each staging commits many while the sending
  // threads still have as many ahead of them (however long the store's syncs take).
  [[nodiscard]] bool stage_due() const noexcept {
    return !unstaged.empty() && (stage_wanted || unstaged.size() >= staged_ahead);
  }

  // A sending thread is done with `entry`: the next entry of its key may go.
  void release_locked(const Entry& entry) {
    busy.erase(entry.key);
    --in_flight;
    if (waiting.contains(entry.key)) {
      ready.push_back(entry.key);
      ready_cv.notify_one();
    }
    if (in_flight == 0 || bytes < options.max_bytes) {
      ready_cv.notify_all();
    }
  }

  // ---- taking the lock ----

  bool add(Entry entry) {
    std::unique_lock lock(mutex);
    if (!has_room()) {
      room.wait(lock, [&] { return stopping || closing || room_again(); });
    }
    if (stopping || closing) {
      return false;
    }
    entry.seq = submitted++;
    entries.push_back(std::move(entry));
    Entry& added = entries.back();
    added.self = std::prev(entries.end());
    bytes += added.bytes;
    if (added.answered) {
      finish_locked(added, std::unexpected(Unfinished::NotSent));  // no result is read
      return true;
    }
    if (!options.in_order) {
      undelivered[added.key].push_back(&added);
    }
    if (!added.staged) {
      unstaged.push_back(&added);
      if (stage_due()) {
        stage_cv.notify_one();
      }
    }
    auto& queue = waiting[added.key];
    queue.push_back(&added);
    if (queue.size() == 1 && !busy.contains(added.key)) {
      ready.push_back(added.key);
      ready_cv.notify_one();
    }
    return true;
  }

  // The next entry a sending thread sends, or null when the run is over for it.
  Entry* take() {
    std::unique_lock lock(mutex);
    // Over the bytes bound, an entry goes only when nothing else can free bytes: none in flight, no
    // outcome waiting for its commit, the completing thread idle.
    ready_cv.wait(lock, [&] {
      const bool quiet = in_flight == 0 && outcomes.empty() && !completing;
      return stopping || (!ready.empty() && (bytes < options.max_bytes || quiet)) || (closing && waiting.empty());
    });
    if (stopping || ready.empty()) {
      return nullptr;
    }
    std::string key = std::move(ready.front());
    ready.pop_front();
    auto found = waiting.find(key);
    Entry* entry = found->second.front();
    found->second.pop_front();
    if (found->second.empty()) {
      waiting.erase(found);
      if (closing && waiting.empty()) {
        ready_cv.notify_all();  // the other threads may end
      }
    }
    busy.insert(std::move(key));
    ++in_flight;
    entry->taken = true;
    if (entry->ahead) {
      entry->ahead = false;
      --staged_ahead;
      if (stage_due()) {
        stage_cv.notify_one();
      }
    }
    return entry;
  }

  // The sending thread is done with `entry`, whose result needs no commit.
  void finish(Entry& entry, std::expected<Outcome, Unfinished> result) {
    const std::lock_guard lock(mutex);
    finish_locked(entry, std::move(result));
    release_locked(entry);
  }

  // The command of `entry` was sent; it completes once `change` is committed.
  void settle(Entry& entry, Outcome outcome, CommandUpdate change) {
    const std::lock_guard lock(mutex);
    if (failure) {
      // Held for the completion, its bytes counted as a committed outcome's would be.
      const std::size_t size = outcome_bytes(outcome);
      entry.bytes += size;
      bytes += size;
      entry.unrecorded = std::move(outcome);
      finish_locked(entry, std::unexpected(Unfinished::NotRecorded));
    } else {
      hold_locked(entry, std::move(outcome));
      drop_lent_texts(change.change);
      unsettled.insert(entry.command_log_id);
      outcomes.emplace_back(&entry, std::move(change));
      work_cv.notify_one();
    }
    release_locked(entry);
  }

  // Waits until no outcome of `command_log_id` waits for its commit; false when the store failed.
  bool wait_settled(const std::string& command_log_id) {
    std::unique_lock lock(mutex);
    settled.wait(lock, [&] { return failure.has_value() || !unsettled.contains(command_log_id); });
    return !failure.has_value();
  }

  // Waits `wait` between attempts; false when the run stopped (no resend follows).
  bool pause(std::chrono::milliseconds wait) {
    if (options.sleep) {
      options.sleep(wait);
      const std::lock_guard lock(mutex);
      return !stopping;
    }
    std::unique_lock lock(mutex);
    return !stop_cv.wait_for(lock, wait, [&] { return stopping; });
  }

  // Waits until the records of the command of `entry` are committed, so that it may be sent; false when
  // the run stopped first (then it is not sent).
  bool wait_staged(Entry& entry) {
    std::unique_lock lock(mutex);
    if (!entry.staged && !stopping) {
      stage_wanted = true;
      stage_cv.notify_one();
      staged_cv.wait(lock, [&] { return entry.staged || stopping; });
    }
    return entry.staged;
  }

  // The staging thread: commits the Pending records of the commands held and not stored yet, many in one
  // transaction, ahead of their sending (stage_due), until the sending threads are done or the run stops.
  // A store failure stops the run; then none of the batch is stored.
  void stage_loop() {
    std::vector<Entry*> batch;
    std::vector<PendingCommand> pending;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        stage_cv.wait(lock, [&] { return stopping || workers_done || stage_due(); });
        if (stopping || workers_done) {
          return;
        }
      }
      const std::lock_guard staging(stage_mutex);
      {
        const std::lock_guard lock(mutex);
        if (stopping) {
          return;  // the cancellation completes them
        }
        batch.swap(unstaged);
        stage_wanted = false;
      }
      // No one changes the commands of the batch until they are marked staged (a sending thread that has
      // taken one waits for that), and none goes away while stage_mutex is held. A command stored already
      // (or twice in the window) is left to the lifecycle's check.
      pending.clear();
      for (const Entry* each : batch) {
        pending.push_back(detail::pending_of(std::get<CommandWork>(each->work).command));
      }
      auto stored = store.insert_new(pending, utc_now());
      if (!stored) {
        fail(std::move(stored.error()));
        return;
      }
      for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i]->fresh = (*stored)[i];  // published with `staged` below
      }
      const std::lock_guard lock(mutex);
      for (Entry* each : batch) {
        each->staged = true;
        if (!each->taken) {
          each->ahead = true;
          ++staged_ahead;
        }
      }
      batch.clear();
      staged_cv.notify_all();
    }
  }

  // Sends one entry and hands it back.
  void run(detail::Lifecycle& lifecycle, Entry& entry) {
    if (auto* query = std::get_if<QueryWork>(&entry.work)) {
      Outcome outcome = lifecycle.send_query(query->context, query->query);
      finish(entry, std::move(outcome));
      return;
    }
    if (entry.settled) {
      finish(entry, std::move(*entry.settled));
      return;
    }
    auto& work = std::get<CommandWork>(entry.work);
    const PreparedCommand& command = work.command;
    if (!wait_staged(entry)) {
      finish(entry, std::unexpected(Unfinished::NotSent));
      return;
    }
    // A fresh command's check is known without reading the store: stored Pending, no attempts.
    std::expected<detail::Check, StoreError> checked = detail::Check{};
    if (!entry.fresh) {
      // An earlier entry of the same command waits for its commit: the check must see how it ended.
      if (!wait_settled(entry.command_log_id)) {
        finish(entry, std::unexpected(Unfinished::NotSent));
        return;
      }
      checked = lifecycle.check(work.context, command);
      if (!checked) {
        fail(std::move(checked.error()));
        finish(entry, std::unexpected(Unfinished::NotSent));
        return;
      }
    }
    if (std::optional<Outcome>& given = checked->outcome; given.has_value()) {
      finish(entry, std::move(*given));
      return;
    }
    // A command stored by no staging (its first entry was held twice) is stored with its mark.
    const bool marked = checked->unstored && !detail::is_keyed(command, *checked);
    if (checked->unstored) {
      const std::array one = {detail::pending_of(command, marked)};
      if (auto stored = store.insert_pending(one, utc_now()); !stored) {
        fail(std::move(stored.error()));
        finish(entry, std::unexpected(Unfinished::NotSent));
        return;
      }
    }
    auto sent = lifecycle.send_stored(work.context, command, *checked, marked);
    if (!sent) {
      fail(std::move(sent.error()));
      finish(entry, std::unexpected(Unfinished::NotRecorded));
      return;
    }
    settle(entry, std::move(sent->outcome), std::move(sent->change));
  }

  void fail(StoreError error) {
    const std::lock_guard lock(mutex);
    fail_locked(std::move(error));
  }

  void send_loop(Transport& transport) {
    detail::Lifecycle lifecycle(transport, store, options.retry,
                                [this](std::chrono::milliseconds wait) { return pause(wait); });
    while (Entry* entry = take()) {
      run(lifecycle, *entry);
    }
  }

  // After a stop: every entry not taken completes as NotSent. Runs without `mutex` held.
  void cancel_waiting() {
    const std::lock_guard staging(stage_mutex);
    const std::lock_guard lock(mutex);
    for (auto& [key, queue] : waiting) {
      for (Entry* entry : queue) {
        finish_locked(*entry, std::unexpected(Unfinished::NotSent));
      }
    }
    waiting.clear();
    ready.clear();
    unstaged.clear();
    staged_ahead = 0;
    cancelled = true;
  }

  // The completing thread: commits the outcomes that wait, as one transaction, and runs the completions
  // that are due, until the pipeline closes.
  void complete_loop() {
    std::vector<std::pair<Entry*, CommandUpdate>> batch;
    std::vector<CommandUpdate> changes;
    std::vector<Entry*> due;
    std::unique_lock lock(mutex);
    for (;;) {
      if (stopping && !cancelled) {
        lock.unlock();
        cancel_waiting();
        lock.lock();
        continue;
      }
      if (!outcomes.empty()) {
        batch.swap(outcomes);
        completing = true;
        std::expected<void, StoreError> committed = std::unexpected(StoreError{});
        if (!failure) {
          lock.unlock();
          // No other thread touches a sent entry's result until it is finished.
          changes.clear();
          for (auto& [entry, change] : batch) {
            if (Outcome* outcome = sent_outcome(*entry)) {
              lend_texts(*outcome, change.change);
            }
            changes.push_back(std::move(change));
          }
          committed = store.update(changes);
          for (std::size_t i = 0; i < batch.size(); ++i) {
            if (Outcome* outcome = sent_outcome(*batch[i].first)) {
              take_back_texts(*outcome, changes[i].change);
            }
          }
          lock.lock();
          if (!committed) {
            fail_locked(std::move(committed.error()));
          }
        }
        for (auto& [entry, change] : batch) {
          unsettled.erase(unsettled.find(entry->command_log_id));
          if (!committed) {
            // The outcome stays with the entry (its bytes counted as before) for the completion to show.
            if (entry->result && *entry->result) {
              entry->unrecorded = std::move(**entry->result);
            }
            entry->result = std::unexpected(Unfinished::NotRecorded);
          }
          finished_locked(*entry);
        }
        batch.clear();
        completing = false;
        settled.notify_all();
        ready_cv.notify_all();
      }
      due.clear();
      if (options.in_order) {
        for (auto at = entries.begin(); at != entries.end() && at->finished; ++at) {
          due.push_back(&*at);
        }
      } else {
        due.swap(deliverable);
      }
      if (!due.empty()) {
        completing = true;
        lock.unlock();
        for (Entry* entry : due) {
          if (entry->answered) {
            entry->answered();
          } else if (entry->done) {
            entry->done(
                Completion{.outcome = entry->result ? std::move(*entry->result) : std::unexpected(Unfinished::NotSent),
                           .unrecorded = std::move(entry->unrecorded)});
          }
        }
        lock.lock();
        for (Entry* entry : due) {
          bytes -= entry->bytes;
          entries.erase(entry->self);
        }
        completing = false;
        drained.notify_all();
        if (room_again()) {
          room.notify_all();
        }
        ready_cv.notify_all();
        // After every run, so that what the completions wrote goes on (and a failure to write it is
        // seen) while the pipeline stays busy.
        if (options.after_completions) {
          lock.unlock();
          options.after_completions();
          lock.lock();
        }
        continue;
      }
      if (!outcomes.empty() || (!options.in_order && !deliverable.empty()) || (stopping && !cancelled)) {
        continue;  // it came while the lock was let go
      }
      if (workers_done && entries.empty()) {
        return;
      }
      work_cv.wait(lock);
    }
  }
};

Pipeline::Pipeline(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

Pipeline::~Pipeline() {
  // A failure was for close() to give; the destructor only ends the threads.
  if (auto closed = close(); !closed) {
    return;
  }
}

std::expected<std::unique_ptr<Pipeline>, TransportError> Pipeline::start(AuditStore& store,
                                                                         const TransportFactory& make_transport,
                                                                         PipelineOptions options) {
  options.parallel = std::max(options.parallel, 1U);
  auto impl = std::make_unique<Impl>(store, std::move(options));
  for (unsigned i = 0; i < impl->options.parallel; ++i) {
    auto transport = make_transport();
    if (!transport) {
      return std::unexpected(std::move(transport.error()));
    }
    impl->transports.push_back(std::move(*transport));
  }
  Impl& state = *impl;
  for (auto& transport : impl->transports) {
    impl->workers.emplace_back([&state, transport = transport.get()] { state.send_loop(*transport); });
  }
  impl->stager = std::jthread([&state] { state.stage_loop(); });
  impl->completer = std::jthread([&state] { state.complete_loop(); });
  return std::unique_ptr<Pipeline>(new Pipeline(std::move(impl)));
}

bool Pipeline::submit(std::string key, backend_relay::BridgeContext context, PreparedCommand command,
                      CompletionFn done) {
  Entry entry;
  entry.key = std::move(key);
  entry.command_log_id = command.written.command_log.command_log_id;
  entry.settled = detail::settled_unstored(context, command);
  entry.staged = entry.settled.has_value();  // it stores nothing
  CommandWork work{.context = std::move(context), .command = std::move(command)};
  entry.bytes = request_bytes(work);
  entry.work = std::move(work);
  entry.done = std::move(done);
  return impl_->add(std::move(entry));
}

bool Pipeline::submit(std::string key, backend_relay::BridgeContext context, PreparedQuery query, CompletionFn done) {
  Entry entry;
  entry.key = std::move(key);
  QueryWork work{.context = std::move(context), .query = std::move(query)};
  entry.bytes = request_bytes(work);
  entry.work = std::move(work);
  entry.staged = true;  // a query stores nothing
  entry.done = std::move(done);
  return impl_->add(std::move(entry));
}

bool Pipeline::submit_answered(std::function<void()> done, std::size_t bytes) {
  Entry entry;
  entry.answered = done ? std::move(done) : std::function<void()>([] {});
  entry.bytes = bytes;
  return impl_->add(std::move(entry));
}

std::expected<void, StoreError> Pipeline::flush() {
  std::unique_lock lock(impl_->mutex);
  const std::uint64_t target = impl_->submitted;
  impl_->drained.wait(lock, [&] { return impl_->entries.empty() || impl_->entries.front().seq >= target; });
  if (const std::optional<StoreError>& failure = impl_->failure; failure.has_value()) {
    return std::unexpected(*failure);
  }
  return {};
}

void Pipeline::request_stop() {
  const std::lock_guard lock(impl_->mutex);
  impl_->stop_locked();
}

PipelineStats Pipeline::stats() const {
  const std::lock_guard lock(impl_->mutex);
  return PipelineStats{.held_entries = impl_->entries.size(),
                       .held_bytes = impl_->bytes,
                       .in_flight = impl_->in_flight,
                       .uncommitted = impl_->outcomes.size()};
}

bool Pipeline::stopped() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->stopping;
}

std::expected<void, StoreError> Pipeline::close() {
  {
    const std::lock_guard lock(impl_->mutex);
    impl_->closing = true;
    impl_->ready_cv.notify_all();
    impl_->room.notify_all();
  }
  impl_->workers.clear();  // joins
  {
    const std::lock_guard lock(impl_->mutex);
    impl_->workers_done = true;
    impl_->work_cv.notify_all();
    impl_->stage_cv.notify_all();
  }
  if (impl_->stager.joinable()) {
    impl_->stager.join();
  }
  if (impl_->completer.joinable()) {
    impl_->completer.join();
  }
  const std::lock_guard lock(impl_->mutex);
  if (const std::optional<StoreError>& failure = impl_->failure; failure.has_value()) {
    return std::unexpected(*failure);
  }
  return {};
}

}  // namespace dispatch
