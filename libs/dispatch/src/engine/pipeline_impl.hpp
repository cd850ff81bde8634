// The state of the sending engine (pipeline.hpp) and the roles that share it, each in a file of its own:
//   pipeline.cpp           the window: what is held, submitting, stopping, the public calls;
//   sending.cpp            the sending threads: a key's next group, in one request or alone;
//   store_thread.cpp       the store thread: the records ahead of sending and the outcomes, in one commit;
//   completing_thread.cpp  the completing thread: the completions, in submit order.
// Every thread that has work for the store or the backend takes, at its turn, the group that has formed
// behind it, and whatever arrives meanwhile forms the next group: a sending thread that takes a key takes
// the entries of that key waiting behind the first one, up to a batch; the store thread takes every command
// waiting for its records and every outcome waiting for its commit; the completing thread takes the
// finished entries at the front of the window. All state is guarded by the one mutex; each thread lets it go
// only around the work it has taken (a round trip, a commit, the completions), and no other thread touches
// those entries meanwhile.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dispatch/batch.hpp"
#include "dispatch/pipeline.hpp"
#include "entry.hpp"
#include "guarded.hpp"
#include "lifecycle.hpp"

namespace dispatch {
namespace detail {

// Entries held per sending thread when PipelineOptions::max_entries is 0: at least this many, and room for
// this many batches.
inline constexpr std::size_t kEntriesPerThread = 128;
inline constexpr std::size_t kBatchesPerThread = 4;

// What one commit of the store thread takes and hands the store, kept from one commit to the next so that
// a busy store thread allocates nothing for it.
struct CommitRound {
  std::vector<Entry*> staging;
  std::vector<std::pair<Entry*, CommandUpdate>> settling;
  std::vector<PendingCommand> pending;
  std::vector<CommandUpdate> changes;
};

// The entries of one key not taken yet, and whether a sending thread has some of them now.
struct KeyQueue {
  std::deque<Entry*> waiting;
  bool busy = false;
};

}  // namespace detail

struct Pipeline::Impl {
  using CommandWork = detail::CommandWork;
  using Entry = detail::Entry;
  using KeyQueue = detail::KeyQueue;
  using Lock = detail::Lock;
  using QueryWork = detail::QueryWork;

  Impl(AuditStore& audit, PipelineOptions settings)
      : store(audit),
        options(std::move(settings)),
        max_batch(std::clamp<std::size_t>(options.max_batch, 1, kMaxBatchCommands)),
        max_entries(options.max_entries != 0
                        ? options.max_entries
                        : std::max(detail::kEntriesPerThread, detail::kBatchesPerThread * max_batch) *
                              std::max(options.parallel, 1U)) {}

  AuditStore& store;
  const PipelineOptions options;
  const std::size_t max_batch;
  const std::size_t max_entries;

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
  [[nodiscard]] bool has_room(std::size_t count = 1) const VARNEL_REQUIRES(mutex);

  // Room for a submitter that had to wait: a quarter of the entries free (one at least), so that a full
  // window takes submissions in bursts and its submitter is not woken for each entry completed.
  [[nodiscard]] bool room_again() const VARNEL_REQUIRES(mutex);

  // Stops the run (see Stopping in pipeline.hpp) and wakes every thread that waits.
  void stop_locked() VARNEL_REQUIRES(mutex);

  // Keeps the first store failure and stops the run.
  void fail_locked(StoreError error) VARNEL_REQUIRES(mutex);

  // Keeps `result` in `entry`, its bytes counted.
  void hold_locked(Entry& entry, std::expected<Outcome, Unfinished> result) VARNEL_REQUIRES(mutex);

  // `entry`'s result is final: its completion runs once those before it have run.
  void finish_locked(Entry& entry, std::expected<Outcome, Unfinished> result) VARNEL_REQUIRES(mutex);

  // The same for the result `entry` holds already.
  void finished_locked(Entry& entry) VARNEL_REQUIRES(mutex);

  // A sending thread is done with one entry it took.
  void done_locked() VARNEL_REQUIRES(mutex);

  // A sending thread is done with the entries of `key` it took: the next of that key may go.
  void release_locked(const std::string& key) VARNEL_REQUIRES(mutex);

  // Whether a sending thread may take a key now. Over the bytes bound, an entry goes only when nothing else
  // can free bytes: none in flight, no outcome waiting for its commit, the store's thread idle.
  [[nodiscard]] bool may_take() const VARNEL_REQUIRES(mutex);

  // ---- submitting ----

  bool add(Entry entry) VARNEL_EXCLUDES(mutex);

  // ---- the sending threads ----

  // A command of a group, checked and to be sent.
  struct ToSend {
    Entry* entry;
    detail::Check checked;
  };

  // The next group a sending thread sends, all of `key` in submit order: the first entry waiting, and when
  // it may go in a batch, those behind it that may go in the same one. False when the run is over for the
  // thread.
  bool take(std::string& key, std::vector<Entry*>& group) VARNEL_EXCLUDES(mutex);

  // Waits until the records of every command of `group` are committed; false when the run stopped first.
  bool wait_staged(std::span<Entry* const> group) VARNEL_EXCLUDES(mutex);

  // Waits until no outcome of `command_log_id` waits for its commit; false when the store failed.
  bool wait_settled(const std::string& command_log_id) VARNEL_EXCLUDES(mutex);

  // Waits `wait` between attempts; false when the run stopped (no resend follows).
  bool pause(std::chrono::milliseconds wait) VARNEL_EXCLUDES(mutex);

  [[nodiscard]] bool stopped_now() const VARNEL_EXCLUDES(mutex);

  // The sending thread is done with `entry`, whose result needs no commit.
  void finish(Entry& entry, std::expected<Outcome, Unfinished> result) VARNEL_EXCLUDES(mutex);

  // The command of `entry` was sent; it completes once `change` is committed.
  void settle(Entry& entry, detail::Sent sent) VARNEL_EXCLUDES(mutex);

  // The commands of a batch were sent: their outcomes wait for the same commit.
  void settle(std::span<const ToSend> batch, std::span<detail::Sent> sent) VARNEL_EXCLUDES(mutex);

  void settle_locked(Entry& entry, detail::Sent sent) VARNEL_REQUIRES(mutex);

  void fail(StoreError error) VARNEL_EXCLUDES(mutex);

  void refuse_batches() VARNEL_EXCLUDES(mutex);

  // Sends one command alone: the lifecycle's steps 4 and 5, its mark first when it has no key; after a stop
  // it completes as NotSent instead.
  void send_alone(detail::Lifecycle& lifecycle, Entry& entry, const detail::Check& checked);

  // Sends `batch` (keyed commands of one key, in order): in one request when there are several, each alone
  // once the deployment refused batches. Nothing is sent after a stop.
  void send_batch(detail::Lifecycle& lifecycle, std::vector<ToSend>& batch);

  // Sends one group and hands each of its entries back, in order.
  void run(detail::Lifecycle& lifecycle, std::span<Entry* const> group);

  void send_loop(Transport& transport);

  // ---- the store's thread ----

  // After a stop: every entry not taken completes as NotSent, and nothing waits for its records.
  void cancel_locked() VARNEL_REQUIRES(mutex);

  // Commits the commands waiting for their records and the outcomes waiting for their commit, in one
  // transaction, through `round`; the lock is let go meanwhile (the caller's scope takes it back as it was).
  void commit_locked(detail::CommitRound& round) VARNEL_REQUIRES(mutex);

  // Runs the completions due, those of the finished entries at the front of the window (gathered in `due`),
  // in submit order; the lock is let go meanwhile. False when none was due.
  bool complete_locked(std::vector<Entry*>& due) VARNEL_REQUIRES(mutex);

  // The store thread: commits what waits, until the sending threads are done and nothing waits.
  void store_loop() VARNEL_EXCLUDES(mutex);

  // The completing thread: runs the completions due, until every entry is completed and nothing more can
  // be committed.
  void complete_loop() VARNEL_EXCLUDES(mutex);
};

}  // namespace dispatch
