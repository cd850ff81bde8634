// The engine's sending threads (pipeline_impl.hpp): each takes a key's next group, waits until its records
// are committed, checks what the store holds of each command, sends the keyed ones in one batch (alone when
// there is one, or once the deployment refused batches) and the others alone, in order, and hands each
// outcome to the store thread.
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline_impl.hpp"

namespace dispatch {
namespace {

// The auth_token an entry is sent with.
const std::optional<std::string>& token_of(const detail::Entry& entry) {
  static const std::optional<std::string> none;
  if (const auto* command = std::get_if<detail::CommandWork>(&entry.work)) {
    return command->context.auth_token;
  }
  return none;
}

}  // namespace

bool Pipeline::Impl::take(std::string& key, std::vector<Entry*>& group) {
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

bool Pipeline::Impl::wait_staged(std::span<Entry* const> group) {
  const auto staged = [group] { return std::ranges::all_of(group, [](const Entry* entry) { return entry->staged; }); };
  Lock lock(mutex);
  while (!stopping && !staged()) {
    lock.wait(progress_cv);
  }
  return staged();
}

bool Pipeline::Impl::wait_settled(const std::string& command_log_id) {
  Lock lock(mutex);
  while (!failure && unsettled.contains(command_log_id)) {
    lock.wait(progress_cv);
  }
  return !failure.has_value();
}

bool Pipeline::Impl::pause(std::chrono::milliseconds wait) {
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

bool Pipeline::Impl::stopped_now() const {
  const Lock lock(mutex);
  return stopping;
}

void Pipeline::Impl::finish(Entry& entry, std::expected<Outcome, Unfinished> result) {
  const Lock lock(mutex);
  finish_locked(entry, std::move(result));
  done_locked();
}

void Pipeline::Impl::settle(Entry& entry, detail::Sent sent) {
  const Lock lock(mutex);
  settle_locked(entry, std::move(sent));
}

void Pipeline::Impl::settle(std::span<const ToSend> batch, std::span<detail::Sent> sent) {
  const Lock lock(mutex);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    settle_locked(*batch[i].entry, std::move(sent[i]));
  }
}

void Pipeline::Impl::settle_locked(Entry& entry, detail::Sent sent) {
  if (failure) {
    // Held for the completion, its bytes counted as a committed outcome's would be.
    const std::size_t size = detail::outcome_bytes(sent.outcome);
    entry.bytes += size;
    bytes += size;
    entry.unrecorded = std::move(sent.outcome);
    finish_locked(entry, std::unexpected(Unfinished::NotRecorded));
  } else {
    hold_locked(entry, std::move(sent.outcome));
    unsettled.insert(entry.command_log_id);
    outcomes.emplace_back(&entry, std::move(sent.change));
    store_cv.notify_one();
  }
  done_locked();
}

void Pipeline::Impl::fail(StoreError error) {
  const Lock lock(mutex);
  fail_locked(std::move(error));
}

void Pipeline::Impl::refuse_batches() {
  const Lock lock(mutex);
  alone = true;
}

void Pipeline::Impl::send_alone(detail::Lifecycle& lifecycle, Entry& entry, const detail::Check& checked) {
  if (stopped_now()) {
    finish(entry, std::unexpected(Unfinished::NotSent));
    return;
  }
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

void Pipeline::Impl::send_batch(detail::Lifecycle& lifecycle, std::vector<ToSend>& batch) {
  if (batch.empty()) {
    return;
  }
  if (batch.size() == 1) {
    send_alone(lifecycle, *batch.front().entry, batch.front().checked);
    batch.clear();
    return;
  }
  if (stopped_now()) {
    for (ToSend& each : batch) {
      finish(*each.entry, std::unexpected(Unfinished::NotSent));
    }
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
      send_alone(lifecycle, *batch[i].entry, batch[i].checked);
    }
  }
  batch.clear();
}

void Pipeline::Impl::run(detail::Lifecycle& lifecycle, std::span<Entry* const> group) {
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
  const auto in_batch = [&batch](const std::string& command_log_id) {
    return std::ranges::any_of(batch, [&](const ToSend& each) { return each.entry->command_log_id == command_log_id; });
  };
  for (std::size_t at = 0; at < group.size(); ++at) {
    Entry& entry = *group[at];
    auto& work = std::get<CommandWork>(entry.work);
    // A fresh command's check is known without reading the store: stored Pending, no attempts.
    std::expected<detail::Check, StoreError> checked = detail::Check{};
    if (!entry.fresh) {
      // The same command earlier in the batch goes first, and its outcome is committed before this one's
      // check, which must see how it ended.
      if (in_batch(entry.command_log_id)) {
        send_batch(lifecycle, batch);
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
    if (checked->unstored || !detail::is_keyed(work.command, *checked)) {
      send_batch(lifecycle, batch);
      send_alone(lifecycle, entry, *checked);
      continue;
    }
    batch.push_back({.entry = &entry, .checked = *std::move(checked)});
  }
  send_batch(lifecycle, batch);
}

void Pipeline::Impl::send_loop(Transport& transport) {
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

}  // namespace dispatch
