// The engine on one lock. Every thread that has work for the store or the backend takes, at its turn, the
// group that has formed behind it, and whatever arrives meanwhile forms the next group:
//   - a sending thread that takes a key takes the entries of that key waiting behind the first one, up to
//     a batch, and sends them in one request;
//   - the store thread takes every command waiting for its records and every outcome waiting for its
//     commit, and commits them in one transaction;
//   - the completing thread takes the finished entries at the front of the window and runs their
//     completions, in submit order.
// State lives in Impl, guarded by its one mutex; each thread lets it go only around the work it has taken
// (a round trip, a commit, the completions), and no other thread touches those entries meanwhile.
#include "dispatch/pipeline.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <list>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dispatch/batch.hpp"
#include "entry.hpp"
#include "guarded.hpp"
#include "lifecycle.hpp"

namespace dispatch {
namespace {

using detail::CommandWork;
using detail::Entry;
using detail::Lock;
using detail::QueryWork;

// Entries held per sending thread when PipelineOptions::max_entries is 0.
constexpr std::size_t kEntriesPerThread = 128;

// The entries of one key not taken yet, and whether a sending thread has some of them now.
struct KeyQueue {
  std::deque<Entry*> waiting;
  bool busy = false;
};

// The auth_token an entry is sent with.
const std::optional<std::string>& token_of(const Entry& entry) {
  static const std::optional<std::string> none;
  if (const auto* command = std::get_if<CommandWork>(&entry.work)) {
    return command->context.auth_token;
  }
  return none;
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
                                             : kEntriesPerThread * std::max(options.parallel, 1U)),
        max_batch(std::clamp<std::size_t>(options.max_batch, 1, kMaxBatchCommands)) {}

  AuditStore& store;
  const PipelineOptions options;
  const std::size_t max_entries;
  const std::size_t max_batch;

  mutable detail::Mutex mutex;
  std::condition_variable work_cv;      // sending threads: a key is ready, bytes were freed, the end
  std::condition_variable progress_cv;  // sending threads waiting on the store or between attempts
  std::condition_variable store_cv;     // the store thread: something to commit, a stop, the end
  std::condition_variable complete_cv;  // the completing thread: the front of the window finished, the end
  std::condition_variable room_cv;      // submitters and flush: entries completed, or the run stopped

  std::list<Entry> entries VARNEL_GUARDED_BY(mutex);  // held, in submit order
  std::unordered_map<std::string, KeyQueue> keys VARNEL_GUARDED_BY(mutex);
  std::deque<std::string> ready VARNEL_GUARDED_BY(mutex);  // keys with an entry waiting, none taken
  // Commands held whose records are not committed, in submit order.
  std::vector<Entry*> unstaged VARNEL_GUARDED_BY(mutex);
  // Commands sent whose outcomes wait for their commit, and their command_log_ids.
  std::vector<std::pair<Entry*, CommandUpdate>> outcomes VARNEL_GUARDED_BY(mutex);
  std::unordered_multiset<std::string> unsettled VARNEL_GUARDED_BY(mutex);
  std::size_t bytes VARNEL_GUARDED_BY(mutex) = 0;
  std::size_t in_flight VARNEL_GUARDED_BY(mutex) = 0;
  std::uint64_t submitted VARNEL_GUARDED_BY(mutex) = 0;
  bool stopping VARNEL_GUARDED_BY(mutex) = false;
  bool cancelled VARNEL_GUARDED_BY(mutex) = false;  // the entries not taken completed as NotSent
  bool closing VARNEL_GUARDED_BY(mutex) = false;
  bool senders_done VARNEL_GUARDED_BY(mutex) = false;
  // The store thread commits with the lock let go; the completing thread completes so.
  bool storing VARNEL_GUARDED_BY(mutex) = false;
  bool completing VARNEL_GUARDED_BY(mutex) = false;
  // The store thread has ended: nothing more is committed.
  bool store_done VARNEL_GUARDED_BY(mutex) = false;
  // The deployment refused a batch as a whole: every command goes alone from then on.
  bool alone VARNEL_GUARDED_BY(mutex) = false;
  std::optional<StoreError> failure VARNEL_GUARDED_BY(mutex);

  std::vector<std::unique_ptr<Transport>> transports;
  std::vector<std::jthread> senders;
  std::jthread keeper;
  std::jthread completer;

  // ---- under the lock ----

  // Room for `count` more entries (within max_entries) while the bytes held are under max_bytes; an empty
  // window always has room.
  [[nodiscard]] bool has_room(std::size_t count = 1) const VARNEL_REQUIRES(mutex) {
    return entries.empty() || (entries.size() + count <= max_entries && bytes < options.max_bytes);
  }

  // Room for a submitter that had to wait: a quarter of the entries free (one at least), so that a full
  // window takes submissions in bursts and its submitter is not woken for each entry completed.
  [[nodiscard]] bool room_again() const VARNEL_REQUIRES(mutex) {
    return has_room(std::max<std::size_t>(max_entries / 4, 1));
  }

  void stop_locked() VARNEL_REQUIRES(mutex) {
    stopping = true;
    work_cv.notify_all();
    progress_cv.notify_all();
    store_cv.notify_all();
    complete_cv.notify_all();
    room_cv.notify_all();
  }

  void fail_locked(StoreError error) VARNEL_REQUIRES(mutex) {
    if (!failure) {
      failure = std::move(error);
    }
    stop_locked();
  }

  // Keeps `result` in `entry`, its bytes counted.
  void hold_locked(Entry& entry, std::expected<Outcome, Unfinished> result) VARNEL_REQUIRES(mutex) {
    const std::size_t size = detail::outcome_bytes(result);
    entry.bytes += size;
    bytes += size;
    entry.result = std::move(result);
  }

  // `entry`'s result is final: its completion runs once those before it have run.
  void finish_locked(Entry& entry, std::expected<Outcome, Unfinished> result) VARNEL_REQUIRES(mutex) {
    hold_locked(entry, std::move(result));
    finished_locked(entry);
  }

  // The same for the result `entry` holds already.
  void finished_locked(Entry& entry) VARNEL_REQUIRES(mutex) {
    entry.finished = true;
    if (entry.self == entries.begin()) {
      complete_cv.notify_one();  // completions are due
    }
  }

  // A sending thread is done with one entry it took.
  void done_locked() VARNEL_REQUIRES(mutex) {
    --in_flight;
    if (in_flight == 0 && !ready.empty()) {
      work_cv.notify_all();  // the window may be quiet: an entry over the bytes bound may go
    }
  }

  // A sending thread is done with the entries of `key` it took: the next of that key may go.
  void release_locked(const std::string& key) VARNEL_REQUIRES(mutex) {
    auto found = keys.find(key);
    found->second.busy = false;
    if (found->second.waiting.empty()) {
      keys.erase(found);
      if (closing && keys.empty()) {
        work_cv.notify_all();  // the other threads may end
      }
    } else {
      ready.push_back(key);
      work_cv.notify_one();
    }
  }

  // Whether a sending thread may take a key now. Over the bytes bound, an entry goes only when nothing else
  // can free bytes: none in flight, no outcome waiting for its commit, the store's thread idle.
  [[nodiscard]] bool may_take() const VARNEL_REQUIRES(mutex) {
    const bool quiet = in_flight == 0 && outcomes.empty() && !storing && !completing;
    return !ready.empty() && (bytes < options.max_bytes || quiet);
  }

  // ---- submitting ----

  bool add(Entry entry) VARNEL_EXCLUDES(mutex) {
    Lock lock(mutex);
    if (!has_room()) {
      while (!stopping && !closing && !room_again()) {
        lock.wait(room_cv);
      }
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
    if (!added.staged) {
      unstaged.push_back(&added);
      store_cv.notify_one();
    }
    KeyQueue& queue = keys[added.key];
    queue.waiting.push_back(&added);
    if (queue.waiting.size() == 1 && !queue.busy) {
      ready.push_back(added.key);
      work_cv.notify_one();
    }
    return true;
  }

  // ---- the sending threads ----

  // A command of a group, checked and to be sent.
  struct ToSend {
    Entry* entry;
    detail::Check checked;
  };

  // The next group a sending thread sends, all of `key` in submit order: the first entry waiting, and when
  // it may go in a batch, those behind it that may go in the same one. False when the run is over for the
  // thread.
  bool take(std::string& key, std::vector<Entry*>& group) VARNEL_EXCLUDES(mutex) {
    group.clear();
    Lock lock(mutex);
    while (!stopping && !may_take() && !(closing && keys.empty())) {
      lock.wait(work_cv);
    }
    if (stopping || ready.empty()) {
      return false;
    }
    key = std::move(ready.front());
    ready.pop_front();
    KeyQueue& queue = keys.find(key)->second;
    queue.busy = true;
    std::size_t body_bytes = 0;
    while (!queue.waiting.empty()) {
      Entry* next = queue.waiting.front();
      if (!group.empty()) {
        if (group.size() >= max_batch || !detail::batchable(*next) || token_of(*next) != token_of(*group.front())) {
          break;
        }
        const std::size_t size = std::get<CommandWork>(next->work).command.body.size();
        if (body_bytes + size + batch_frame_bytes(group.size() + 1) > kMaxBatchBytes) {
          break;
        }
        body_bytes += size;
      } else if (detail::batchable(*next) && max_batch > 1 && !alone) {
        body_bytes = std::get<CommandWork>(next->work).command.body.size();
      } else {
        group.push_back(next);
        queue.waiting.pop_front();
        break;  // it goes alone
      }
      group.push_back(next);
      queue.waiting.pop_front();
    }
    in_flight += group.size();
    return true;
  }

  // Waits until the records of every command of `group` are committed; false when the run stopped first.
  bool wait_staged(std::span<Entry* const> group) VARNEL_EXCLUDES(mutex) {
    const auto staged = [group] {
      return std::ranges::all_of(group, [](const Entry* entry) { return entry->staged; });
    };
    Lock lock(mutex);
    while (!stopping && !staged()) {
      lock.wait(progress_cv);
    }
    return staged();
  }

  // Waits until no outcome of `command_log_id` waits for its commit; false when the store failed.
  bool wait_settled(const std::string& command_log_id) VARNEL_EXCLUDES(mutex) {
    Lock lock(mutex);
    while (!failure && unsettled.contains(command_log_id)) {
      lock.wait(progress_cv);
    }
    return !failure.has_value();
  }

  // Waits `wait` between attempts; false when the run stopped (no resend follows).
  bool pause(std::chrono::milliseconds wait) VARNEL_EXCLUDES(mutex) {
    if (options.sleep) {
      options.sleep(wait);
      const Lock lock(mutex);
      return !stopping;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    Lock lock(mutex);
    while (!stopping && lock.wait_until(progress_cv, deadline)) {
    }
    return !stopping;
  }

  [[nodiscard]] bool stopped_now() const VARNEL_EXCLUDES(mutex) {
    const Lock lock(mutex);
    return stopping;
  }

  // The sending thread is done with `entry`, whose result needs no commit.
  void finish(Entry& entry, std::expected<Outcome, Unfinished> result) VARNEL_EXCLUDES(mutex) {
    const Lock lock(mutex);
    finish_locked(entry, std::move(result));
    done_locked();
  }

  // The command of `entry` was sent; it completes once `change` is committed.
  void settle(Entry& entry, detail::Sent sent) VARNEL_EXCLUDES(mutex) {
    const Lock lock(mutex);
    settle_locked(entry, std::move(sent));
  }

  // The commands of a batch were sent: their outcomes wait for the same commit.
  void settle(std::span<const ToSend> batch, std::span<detail::Sent> sent) VARNEL_EXCLUDES(mutex) {
    const Lock lock(mutex);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      settle_locked(*batch[i].entry, std::move(sent[i]));
    }
  }

  void settle_locked(Entry& entry, detail::Sent sent) VARNEL_REQUIRES(mutex) {
    if (failure) {
      // Held for the completion, its bytes counted as a committed outcome's would be.
      const std::size_t size = detail::outcome_bytes(sent.outcome);
      entry.bytes += size;
      bytes += size;
      entry.unrecorded = std::move(sent.outcome);
      finish_locked(entry, std::unexpected(Unfinished::NotRecorded));
    } else {
      hold_locked(entry, std::move(sent.outcome));
      detail::drop_lent_texts(sent.change.change);
      unsettled.insert(entry.command_log_id);
      outcomes.emplace_back(&entry, std::move(sent.change));
      store_cv.notify_one();
    }
    done_locked();
  }

  void fail(StoreError error) VARNEL_EXCLUDES(mutex) {
    const Lock lock(mutex);
    fail_locked(std::move(error));
  }

  void refuse_batches() VARNEL_EXCLUDES(mutex) {
    const Lock lock(mutex);
    alone = true;
  }

  // Sends one command alone: the lifecycle's steps 4 and 5, its mark first when it has no key.
  void send_alone(detail::Lifecycle& lifecycle, Entry& entry, const detail::Check& checked) {
    auto& work = std::get<CommandWork>(entry.work);
    // A command stored by no commit of the engine (its first entry was held twice) is stored with its mark.
    const bool marked = checked.unstored && !detail::is_keyed(work.command, checked);
    if (checked.unstored) {
      const std::array one = {detail::pending_of(work.command, marked)};
      if (auto stored = store.insert_pending(one, utc_now()); !stored) {
        fail(std::move(stored.error()));
        finish(entry, std::unexpected(Unfinished::NotSent));
        return;
      }
    }
    auto sent = lifecycle.send_stored(work.context, work.command, checked, marked);
    if (!sent) {
      fail(std::move(sent.error()));
      finish(entry, std::unexpected(Unfinished::NotRecorded));
      return;
    }
    settle(entry, *std::move(sent));
  }

  // Sends `batch` (keyed commands of one key, in order): in one request when there are several, each alone
  // once the deployment refused batches. Nothing is sent after a stop.
  void send_batch(detail::Lifecycle& lifecycle, std::vector<ToSend>& batch) {
    if (batch.empty()) {
      return;
    }
    if (stopped_now()) {
      for (ToSend& each : batch) {
        finish(*each.entry, std::unexpected(Unfinished::NotSent));
      }
      batch.clear();
      return;
    }
    if (batch.size() == 1) {
      send_alone(lifecycle, *batch.front().entry, batch.front().checked);
      batch.clear();
      return;
    }
    std::vector<detail::Batched> commands;
    commands.reserve(batch.size());
    for (const ToSend& each : batch) {
      commands.push_back({.command = &std::get<CommandWork>(each.entry->work).command, .checked = &each.checked});
    }
    const auto& context = std::get<CommandWork>(batch.front().entry->work).context;
    auto sent = lifecycle.send_batch(context, commands);
    if (!sent) {
      fail(std::move(sent.error()));
      for (ToSend& each : batch) {
        finish(*each.entry, std::unexpected(Unfinished::NotRecorded));
      }
    } else {
      if (sent->refused) {
        refuse_batches();  // nothing of it ran: every command goes alone from now on
      }
      settle(batch, sent->sent);
      // The rest alone, in order, the batch's requests counted.
      for (std::size_t i = sent->alone_from; i < batch.size(); ++i) {
        batch[i].checked.earlier_attempts += sent->attempts;
        if (stopped_now()) {
          finish(*batch[i].entry, std::unexpected(Unfinished::NotSent));
        } else {
          send_alone(lifecycle, *batch[i].entry, batch[i].checked);
        }
      }
    }
    batch.clear();
  }

  // Sends one group and hands each of its entries back, in order.
  void run(detail::Lifecycle& lifecycle, std::span<Entry* const> group) {
    Entry& first = *group.front();
    if (auto* query = std::get_if<QueryWork>(&first.work)) {
      finish(first, lifecycle.send_query(query->context, query->query));
      return;
    }
    if (first.settled) {
      finish(first, std::move(*first.settled));
      return;
    }
    if (!wait_staged(group)) {
      for (Entry* entry : group) {
        finish(*entry, std::unexpected(Unfinished::NotSent));
      }
      return;
    }
    std::vector<ToSend> batch;
    std::unordered_set<std::string_view> batched;
    for (std::size_t at = 0; at < group.size(); ++at) {
      Entry& entry = *group[at];
      auto& work = std::get<CommandWork>(entry.work);
      // A fresh command's check is known without reading the store: stored Pending, no attempts.
      std::expected<detail::Check, StoreError> checked = detail::Check{};
      if (!entry.fresh) {
        // The same command earlier in the batch goes first, and its outcome is committed before this one's
        // check, which must see how it ended.
        if (batched.contains(entry.command_log_id)) {
          send_batch(lifecycle, batch);
          batched.clear();
        }
        if (!wait_settled(entry.command_log_id)) {
          checked = std::unexpected(StoreError{});
        } else {
          checked = lifecycle.check(work.context, work.command);
          if (!checked) {
            fail(std::move(checked.error()));
          }
        }
        if (!checked) {
          send_batch(lifecycle, batch);  // taken before the failure: each ends as the stop says
          for (std::size_t rest = at; rest < group.size(); ++rest) {
            finish(*group[rest], std::unexpected(Unfinished::NotSent));
          }
          return;
        }
      }
      if (std::optional<Outcome>& given = checked->outcome; given.has_value()) {
        finish(entry, std::move(*given));
        continue;
      }
      if (checked->unstored || !detail::is_keyed(work.command, *checked) || group.size() == 1) {
        send_batch(lifecycle, batch);
        batched.clear();
        if (stopped_now()) {
          finish(entry, std::unexpected(Unfinished::NotSent));
        } else {
          send_alone(lifecycle, entry, *checked);
        }
        continue;
      }
      batched.insert(entry.command_log_id);
      batch.push_back({.entry = &entry, .checked = *std::move(checked)});
    }
    send_batch(lifecycle, batch);
  }

  void send_loop(Transport& transport) {
    detail::Lifecycle lifecycle(transport, store, options.retry,
                                [this](std::chrono::milliseconds wait) { return pause(wait); });
    std::string key;
    std::vector<Entry*> group;
    // The entries of a group may be completed, and gone, once run has handed them back: only the key is
    // read after it.
    while (take(key, group)) {
      run(lifecycle, group);
      const Lock lock(mutex);
      release_locked(key);
    }
  }

  // ---- the store's thread ----

  // After a stop: every entry not taken completes as NotSent, and nothing waits for its records.
  void cancel_locked() VARNEL_REQUIRES(mutex) {
    for (auto& [key, queue] : keys) {
      for (Entry* entry : queue.waiting) {
        finish_locked(*entry, std::unexpected(Unfinished::NotSent));
      }
      queue.waiting.clear();
    }
    std::erase_if(keys, [](const auto& each) { return !each.second.busy; });
    ready.clear();
    unstaged.clear();
    cancelled = true;
  }

  // Commits the commands waiting for their records and the outcomes waiting for their commit, in one
  // transaction; the lock is let go meanwhile (the caller's scope takes it back as it was).
  void commit_locked() VARNEL_REQUIRES(mutex) {
    std::vector<Entry*> staging;
    std::vector<std::pair<Entry*, CommandUpdate>> settling;
    staging.swap(unstaged);
    settling.swap(outcomes);
    std::expected<std::vector<bool>, StoreError> committed = std::unexpected(StoreError{});
    if (!failure) {
      storing = true;
      mutex.unlock();
      // No other thread changes these entries meanwhile: a sending thread that took one of `staging` waits
      // for it, and a sent entry's result is the store thread's until it is finished.
      std::vector<PendingCommand> pending;
      pending.reserve(staging.size());
      for (const Entry* each : staging) {
        pending.push_back(detail::pending_of(std::get<CommandWork>(each->work).command));
      }
      std::vector<CommandUpdate> changes;
      changes.reserve(settling.size());
      for (auto& [entry, change] : settling) {
        if (Outcome* outcome = detail::sent_outcome(*entry)) {
          detail::lend_texts(*outcome, change.change);
        }
        changes.push_back(std::move(change));
      }
      committed = store.commit(pending, changes, utc_now());
      for (std::size_t i = 0; i < settling.size(); ++i) {
        if (Outcome* outcome = detail::sent_outcome(*settling[i].first)) {
          detail::take_back_texts(*outcome, changes[i].change);
        }
      }
      mutex.lock();
      storing = false;
      if (!committed) {
        fail_locked(std::move(committed.error()));
      }
    }
    if (committed) {
      for (std::size_t i = 0; i < staging.size(); ++i) {
        staging[i]->fresh = (*committed)[i];
        staging[i]->staged = true;
      }
    }
    // Not staged after a failure: the run has stopped, and their senders end them as NotSent.
    for (auto& [entry, change] : settling) {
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
    progress_cv.notify_all();
    if (!ready.empty()) {
      work_cv.notify_all();
    }
  }

  // Runs the completions due, those of the finished entries at the front of the window, in submit order;
  // the lock is let go meanwhile. False when none was due.
  bool complete_locked() VARNEL_REQUIRES(mutex) {
    std::vector<Entry*> due;
    for (auto at = entries.begin(); at != entries.end() && at->finished; ++at) {
      due.push_back(&*at);
    }
    if (due.empty()) {
      return false;
    }
    completing = true;
    mutex.unlock();
    // Finished entries are the completing thread's alone.
    for (Entry* entry : due) {
      if (entry->answered) {
        entry->answered();
      } else if (entry->done) {
        entry->done(
            Completion{.outcome = entry->result ? std::move(*entry->result) : std::unexpected(Unfinished::NotSent),
                       .unrecorded = std::move(entry->unrecorded)});
      }
    }
    if (options.after_completions) {
      // After every run, so that what the completions wrote goes on (and a failure to write it is seen)
      // while the pipeline stays busy.
      options.after_completions();
    }
    mutex.lock();
    for (Entry* entry : due) {
      bytes -= entry->bytes;
      entries.erase(entry->self);
    }
    completing = false;
    room_cv.notify_all();
    if (!ready.empty()) {
      work_cv.notify_all();  // bytes were freed
    }
    return true;
  }

  // The store thread: commits what waits, until the sending threads are done and nothing waits.
  void store_loop() VARNEL_EXCLUDES(mutex) {
    Lock lock(mutex);
    for (;;) {
      if (stopping && !cancelled) {
        cancel_locked();
      }
      if (!unstaged.empty() || !outcomes.empty()) {
        commit_locked();
        continue;  // more may have come while the lock was let go
      }
      if (senders_done) {
        store_done = true;
        complete_cv.notify_all();
        return;
      }
      lock.wait(store_cv);
    }
  }

  // The completing thread: runs the completions due, until every entry is completed and nothing more can
  // be committed.
  void complete_loop() VARNEL_EXCLUDES(mutex) {
    Lock lock(mutex);
    for (;;) {
      if (complete_locked()) {
        continue;
      }
      if (store_done && entries.empty()) {
        return;
      }
      lock.wait(complete_cv);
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
    impl->senders.emplace_back([&state, transport = transport.get()] { state.send_loop(*transport); });
  }
  impl->keeper = std::jthread([&state] { state.store_loop(); });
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
  entry.bytes = detail::request_bytes(work);
  entry.work = std::move(work);
  entry.done = std::move(done);
  return impl_->add(std::move(entry));
}

bool Pipeline::submit(std::string key, backend_relay::BridgeContext context, PreparedQuery query, CompletionFn done) {
  Entry entry;
  entry.key = std::move(key);
  QueryWork work{.context = std::move(context), .query = std::move(query)};
  entry.bytes = detail::request_bytes(work);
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
  Impl& state = *impl_;
  Lock lock(state.mutex);
  const std::uint64_t target = state.submitted;
  while (!state.entries.empty() && state.entries.front().seq < target) {
    lock.wait(state.room_cv);
  }
  if (state.failure) {
    return std::unexpected(*state.failure);
  }
  return {};
}

void Pipeline::request_stop() {
  const Lock lock(impl_->mutex);
  impl_->stop_locked();
}

PipelineStats Pipeline::stats() const {
  const Lock lock(impl_->mutex);
  return PipelineStats{.held_entries = impl_->entries.size(),
                       .held_bytes = impl_->bytes,
                       .in_flight = impl_->in_flight,
                       .uncommitted = impl_->outcomes.size()};
}

bool Pipeline::stopped() const {
  const Lock lock(impl_->mutex);
  return impl_->stopping;
}

std::expected<void, StoreError> Pipeline::close() {
  Impl& state = *impl_;
  {
    const Lock lock(state.mutex);
    state.closing = true;
    state.work_cv.notify_all();
    state.room_cv.notify_all();
  }
  state.senders.clear();  // joins
  {
    const Lock lock(state.mutex);
    state.senders_done = true;
    state.store_cv.notify_all();
  }
  if (state.keeper.joinable()) {
    state.keeper.join();
  }
  if (state.completer.joinable()) {
    state.completer.join();
  }
  const Lock lock(state.mutex);
  if (state.failure) {
    return std::unexpected(*state.failure);
  }
  return {};
}

}  // namespace dispatch
