// The engine's store thread (pipeline_impl.hpp): it commits, in one transaction, the records of every command
// held and not stored yet, ahead of its sending, and every outcome waiting for its commit; what arrives
// while that commit runs forms the next group. After a stop it completes what was never taken.
#include <utility>
#include <vector>

#include "pipeline_impl.hpp"

namespace dispatch {

void Pipeline::Impl::cancel_locked() {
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

void Pipeline::Impl::commit_locked(detail::CommitRound& round) {
  std::vector<Entry*>& staging = round.staging;
  std::vector<std::pair<Entry*, CommandUpdate>>& settling = round.settling;
  staging.swap(unstaged);
  settling.swap(outcomes);
  std::expected<std::vector<bool>, StoreError> committed = std::unexpected(StoreError{});
  if (!failure) {
    storing = true;
    mutex.unlock();
    // No other thread changes these entries meanwhile: a sending thread that took one of `staging` waits
    // for it, and a sent entry's result is the store thread's until it is finished.
    std::vector<PendingCommand>& pending = round.pending;
    for (const Entry* each : staging) {
      pending.push_back(detail::pending_of(std::get<CommandWork>(each->work).command));
    }
    std::vector<CommandUpdate>& changes = round.changes;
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
  staging.clear();
  settling.clear();
  round.pending.clear();
  round.changes.clear();
  progress_cv.notify_all();
  if (!ready.empty()) {
    work_cv.notify_all();
  }
}

void Pipeline::Impl::store_loop() {
  detail::CommitRound round;
  Lock lock(mutex);
  for (;;) {
    if (stopping && !cancelled) {
      cancel_locked();
    }
    if (!unstaged.empty() || !outcomes.empty()) {
      commit_locked(round);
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

}  // namespace dispatch
