// The engine's window (pipeline_impl.hpp): what it holds and counts, submitting into it, stopping it, and the
// public calls of dispatch::Pipeline.
#include "dispatch/pipeline.hpp"

#include <algorithm>
#include <utility>

#include "pipeline_impl.hpp"

namespace dispatch {

using detail::CommandWork;
using detail::Entry;
using detail::Lock;
using detail::QueryWork;

// Has no default case, so that a compiler can warn about an enumerator left out; a value outside
// the enumeration gives "?".
std::string_view to_string(Unfinished unfinished) noexcept {
  switch (unfinished) {
    case Unfinished::NotSent: return "NotSent";
    case Unfinished::NotRecorded: return "NotRecorded";
  }
  return "?";
}

// The size of the entry about to be added is not looked at, so the last one admitted may carry
// `bytes` past max_bytes. An empty window admits even an entry larger than the whole bound, which
// could otherwise never be submitted.
bool Pipeline::Impl::has_room(std::size_t count) const {
  return entries.empty() || (entries.size() + count <= max_entries && bytes < options.max_bytes);
}

// With max_entries 512 a waiting submitter goes on at 384 entries or fewer; with max_entries 3 the
// quarter rounds down to 0 and is raised to 1.
bool Pipeline::Impl::room_again() const { return has_room(std::max<std::size_t>(max_entries / 4, 1)); }

void Pipeline::Impl::stop_locked() {
  stopping = true;
  work_cv.notify_all();
  progress_cv.notify_all();
  store_cv.notify_all();
  complete_cv.notify_all();
  room_cv.notify_all();
}

void Pipeline::Impl::fail_locked(StoreError error) {
  if (!failure) {
    failure = std::move(error);
  }
  stop_locked();
}

// The size is taken before the result is moved away. It is added to the entry and to the window
// alike, so that `bytes` stays in step with the entries' own counts; a second result for the same
// entry would be counted on top of the first.
void Pipeline::Impl::hold_locked(Entry& entry, std::expected<Outcome, Unfinished> result) {
  const std::size_t size = detail::outcome_bytes(result);
  entry.bytes += size;
  bytes += size;
  entry.result = std::move(result);
}

void Pipeline::Impl::finish_locked(Entry& entry, std::expected<Outcome, Unfinished> result) {
  hold_locked(entry, std::move(result));
  finished_locked(entry);
}

// An entry that finishes behind an unfinished one wakes nobody: completions run in submit order,
// so it has to wait for the front anyway.
void Pipeline::Impl::finished_locked(Entry& entry) {
  entry.finished = true;
  if (entry.self == entries.begin()) {
    complete_cv.notify_one();  // completions are due
  }
}

// Called once for each entry taken: `in_flight` is unsigned, and one call too many would wrap it
// round and keep the window from ever counting as quiet.
void Pipeline::Impl::done_locked() {
  --in_flight;
  if (in_flight == 0 && !ready.empty()) {
    work_cv.notify_all();  // the window may be quiet: an entry over the bytes bound may go
  }
}

// `key` must still be in `keys`, as the lookup is not checked. A key with nothing waiting is
// erased, so the map holds only keys in use and its being empty can tell closing threads that no
// work is left.
void Pipeline::Impl::release_locked(const std::string& key) {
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

// Without the quiet case, an entry that alone exceeds max_bytes would be admitted to an empty
// window and then never be sent.
bool Pipeline::Impl::may_take() const {
  const bool quiet = in_flight == 0 && outcomes.empty() && !storing && !completing;
  return !ready.empty() && (bytes < options.max_bytes || quiet);
}

bool Pipeline::Impl::add(Entry entry) {
  Lock lock(mutex);
  // A submitter that finds room goes straight in; one that finds none waits for the larger room of
  // room_again.
  if (!has_room()) {
    while (!stopping && !closing && !room_again()) {
      lock.wait(room_cv);
    }
  }
  // Checked after the wait too, since a stop or a close also ends it. The entry is then dropped
  // and its completion never runs.
  if (stopping || closing) {
    return false;
  }
  // Numbered under the same lock that appends it, so that `seq` rises from the front of the list
  // to its back, as flush needs.
  entry.seq = submitted++;
  entries.push_back(std::move(entry));
  Entry& added = entries.back();
  // List iterators and addresses stay valid while other entries come and go, which lets the queues
  // hold plain pointers to the entry.
  added.self = std::prev(entries.end());
  bytes += added.bytes;
  // Takes no place in a key's queue and needs no store, but still completes only after the entries
  // submitted before it.
  if (added.answered) {
    finish_locked(added, std::unexpected(Unfinished::NotSent));  // no result is read
    return true;
  }
  // The command is queued under its key at once as well; a sending thread that takes it early
  // waits for the records in wait_staged.
  if (!added.staged) {
    unstaged.push_back(&added);
    store_cv.notify_one();
  }
  KeyQueue& queue = keys[added.key];
  queue.waiting.push_back(&added);
  // Only the first entry of an idle key makes it ready. Later ones find it in `ready` already, or
  // busy and put back by release_locked, so a key is never in `ready` twice and two threads never
  // send for it at once.
  if (queue.waiting.size() == 1 && !queue.busy) {
    ready.push_back(added.key);
    work_cv.notify_one();
  }
  return true;
}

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
  // Raised before Impl is built, which keeps its options const and derives max_entries from them.
  options.parallel = std::max(options.parallel, 1U);
  auto impl = std::make_unique<Impl>(store, std::move(options));
  // All transports are made before the first thread starts, so a failure here returns with no
  // thread to end.
  for (unsigned i = 0; i < impl->options.parallel; ++i) {
    auto transport = make_transport();
    if (!transport) {
      return std::unexpected(std::move(transport.error()));
    }
    impl->transports.push_back(std::move(*transport));
  }
  // The threads keep a reference to the Impl, which stays at its address on the heap when the
  // Pipeline takes over the pointer.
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
  // The id and the settled outcome are read before `command` and `context` are moved into the work
  // below.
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
  // add() recognizes an answered entry by its function being set, so an empty `done` is replaced
  // by one that does nothing; otherwise the entry would be queued for sending.
  entry.answered = done ? std::move(done) : std::function<void()>([] {});
  entry.bytes = bytes;
  return impl_->add(std::move(entry));
}

std::expected<void, StoreError> Pipeline::flush() {
  Impl& state = *impl_;
  Lock lock(state.mutex);
  // Entries submitted after this point do not prolong the wait: with 5 submitted so far (seq 0 to
  // 4), it ends once the front has seq 5 or more, or the window is empty.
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

// The threads end in the order in which work passes through them: senders, store thread,
// completing thread. The lock is let go before each join, because the threads need it to finish. A
// second call finds nothing to join and gives the same result, so the destructor may follow an
// explicit close.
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
    // Set only after the senders are joined: until then one of them may still hand over an outcome
    // that the store thread has to commit.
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
