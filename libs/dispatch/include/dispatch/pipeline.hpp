// The sending engine: many commands and queries, in order per key, keys in parallel, a key's ready commands
// in batches, the audit store's transactions shared among them, each completion run once its outcome is
// durable, in submit order.
//
//   auto store = dispatch::AuditStore::open("varnel-audit.db");
//   auto pipeline = dispatch::Pipeline::start(*store, make_transport, {.parallel = 4});
//   auto command = dispatch::prepare_command(request);             // the records, the body: dispatch/prepare.hpp
//   (*pipeline)->submit(workspace, request.context, *std::move(command),
//                       [](dispatch::Completion done) { /* done.outcome once it is on disk */ });
//   ...
//   if (auto closed = (*pipeline)->close(); !closed) { closed.error().message; }   // the first store failure
//
// Order. Entries submitted under one key (a workspace, say) go out in submit order, one request at a time:
// the next goes out once the one before it has ended (its last attempt answered, its outcomes queued for the
// store). A request carries one entry, or a batch (batch.hpp): when the entry first in line is a command with
// an idempotency key, the keyed commands right behind it that are held already go with it, in order, up to
// `max_batch` and kMaxBatchBytes of bodies and under the same auth_token; a command without a key, a query,
// or an entry answered already goes alone. The deployment runs a batch's commands in order, each as its own
// transaction with its own outcome, so every command ends as it would alone (a refused one does not stop
// those after it); a batch whose reply is lost is resent whole, and the keys make each command apply once.
// When the deployment refuses a batch as a whole without running it (an older deployment without the batch
// function), its commands and all later ones go alone. Entries of different keys go out at once on up to
// `parallel` threads, each with a transport of its own. Completions run on the pipeline's completing
// thread, one at a time, in submit order across all keys (an entry waits for every entry submitted before it).
//
// A command goes through the lifecycle of sender.hpp (the checks of the request and its token, the check
// of the store, the Pending records with the body, the attempts and resends of the body stored, the key
// that body carries deciding whether a MaybeApplied failure is resent, the statuses), with the store's
// commits shared. A command refused by check_sendable (request_check.hpp: one the bridge could not have
// built, or an auth_token that is not a header value; of one prepare_command made, the token alone), or
// only to be checked (PreparedCommand::check_only), is neither stored nor sent: it completes in its
// place in the order with its refusal, or with an outcome whose checked_only names the flag. The commits:
//   - The pipeline's store thread commits, in one transaction, the Pending records of every command held and
//     not stored yet, ahead of its sending, and every outcome that waits for its commit: as soon as
//     anything waits, and whatever arrives while that commit runs forms the next group, so that an idle
//     pipeline adds no wait and a busy one shares each sync of the file among many commands. No command is
//     sent before its records are committed.
//   - A completion runs only after its outcome is committed (queries and outcomes given by the store need
//     no commit).
//   - A command without an idempotency key is marked may_have_applied on disk before each attempt (one
//     commit of its own per attempt), and each failure that a resend follows is committed before the resend.
//
// Crashes (SIGKILL, power loss), at any point:
//   - No request has been sent whose command is not in the store: each is Pending or final.
//   - Outcomes not committed yet are lost, and their completions never ran: those commands stay Pending
//     with the attempts last stored. Whatever a completion reported is in the store.
//   - A Pending command with a key is sent again by the next run under the same key; the backend
//     deduplicates, so it is applied once.
//   - A command without a key whose mark is on disk is never sent again by a later run (the check gives it
//     back as not resent), even when the crash came before its request left: it is applied at most once.
//     One stored but not marked was never sent, and the next run sends it.
//
// Memory. The entries held (submitted and not completed yet) are at most `max_entries`, and the bytes they
// hold (each request as submitted, its body included, and each reply or failure kept for its completion) at most
// `max_bytes` plus, for each sending thread, one request body (a batch's at most kMaxBatchBytes and its frame) and
// one reply, held as received and as the answers read from it while it is read (CurlTransport reads at most
// 16 MiB of a reply). Each answer or failure is held
// once, by its entry, also while its outcome waits for its commit: the update committed borrows its texts for the
// commit and gives them back, so that what is counted is what is held. submit waits while either bound is reached (and
// then until a quarter of max_entries is free, so that a full window takes submissions in bursts), and a thread sends
// no further entry while the bytes bound is reached and another entry is in flight. One entry larger than max_bytes is
// let in when nothing else is held.
//
// Stopping. request_stop() ends the run early: no entry is sent any more (those not sent complete with
// Unfinished::NotSent), waits between attempts are cut short and no resend follows, the attempts in flight
// end (within the transport's timeouts), and their outcomes are committed and completed as usual. A store
// failure stops the run the same way, except that no outcome is committed after it: the outcomes not
// committed complete with Unfinished::NotRecorded (those commands stay Pending), each with the outcome the
// backend gave (Completion::unrecorded), and flush and close give the failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend_relay/context.hpp"
#include "backend_relay/mapping.hpp"
#include "backend_relay/write_path.hpp"
#include "dispatch/audit_store.hpp"
#include "dispatch/batch.hpp"
#include "dispatch/outcome.hpp"
#include "dispatch/prepared.hpp"
#include "dispatch/retry.hpp"
#include "dispatch/transport.hpp"

namespace dispatch {

// Why an entry completed without an outcome.
enum class Unfinished {
  // It was not sent: the run stopped first. A command stays as the store held it (not stored, or Pending
  // and unmarked), and the next run sends it.
  NotSent,
  // It was sent, but its outcome could not be committed (the store failed): the command stays Pending in
  // the store, marked may_have_applied when it has no idempotency key.
  NotRecorded,
};

// The variant name, as in "NotSent".
[[nodiscard]] std::string_view to_string(Unfinished unfinished) noexcept;

// What a completion is given: the outcome, durable in the store for a command, or why there is none.
struct Completion {
  std::expected<Outcome, Unfinished> outcome;
  // With Unfinished::NotRecorded: the outcome the backend gave, which the store could not commit (so that
  // a caller can still show the answer, marked as not recorded). Absent otherwise, and when the store
  // failed before the outcome was known (the mark before an attempt, or a failure before its resend).
  std::optional<Outcome> unrecorded = std::nullopt;
};

// Runs once per entry submitted, on the pipeline's completing thread (see Order above). It must not call the
// pipeline's submit, flush or close (request_stop is fine).
using CompletionFn = std::function<void(Completion)>;

// The settings of a pipeline.
struct PipelineOptions {
  // How many keys are sent at once, each on a thread of its own (at least 1).
  unsigned parallel = 1;
  // The bounds of resending one request.
  RetryPolicy retry = {};
  // The most entries held at once; 0 means, per sending thread, 128 or four batches (4 * max_batch),
  // whichever is more: room for the batches behind the one in flight to be stored and waiting.
  std::size_t max_entries = 0;
  // The most bytes held at once (see Memory above).
  std::size_t max_bytes = std::size_t{64} << 20U;
  // The most keyed commands of one key in one request (see Order above), 1 to kMaxBatchCommands; 1 sends
  // each alone. Other values are taken as the nearest of those.
  std::size_t max_batch = kMaxBatchCommands;
  // What the sending threads wait with between attempts; the default waits on the steady clock and is
  // cut short by request_stop(). Tests pass one that records the waits.
  std::function<void(std::chrono::milliseconds)> sleep = {};
  // Runs on the completing thread after each run of completions, also while more are due (a caller that
  // buffers what its completions write passes the buffer on here, and may stop the run when that fails).
  std::function<void()> after_completions = {};
};

// What a pipeline holds at one moment.
struct PipelineStats {
  // Entries submitted and not completed.
  std::size_t held_entries = 0;
  // The bytes they hold (see Memory above).
  std::size_t held_bytes = 0;
  // Entries a sending thread is sending now.
  std::size_t in_flight = 0;
  // Outcomes sent and waiting for their commit.
  std::size_t uncommitted = 0;
};

// The engine. Its threads run from start() to close() (or the destructor, which closes).
class Pipeline {
 public:
  // Starts `options.parallel` sending threads, each with a transport from `make_transport`, the store
  // thread and the completing thread. Fails with the factory's error when a transport cannot be made.
  // REQUIRES: `store` outlives the pipeline; nothing else writes it meanwhile.
  [[nodiscard]] static std::expected<std::unique_ptr<Pipeline>, TransportError> start(
      AuditStore& store, const TransportFactory& make_transport, PipelineOptions options);

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  Pipeline(Pipeline&&) = delete;
  Pipeline& operator=(Pipeline&&) = delete;
  ~Pipeline();

  // Submits `command` (prepared under `context`, which gives its auth_token), ordered by `key`; `done`
  // runs once with its outcome. Waits while the window is full. False, and `done` never runs, once the
  // run has stopped or closed.
  // REQUIRES: a command is always submitted under the same key (its workspace gives one).
  bool submit(std::string key, backend_relay::BridgeContext context, PreparedCommand command, CompletionFn done);

  // Submits a query, its body sent as prepared, ordered by `key` like commands; nothing is stored.
  bool submit(std::string key, backend_relay::BridgeContext context, PreparedQuery query, CompletionFn done);

  // Submits an entry answered already (an input the caller refused, say): nothing is sent, and `done`
  // runs in its place in the order with no argument. `bytes` is what it holds until then.
  bool submit_answered(std::function<void()> done, std::size_t bytes = 0);

  // Waits until every entry submitted before the call has completed. Gives the first store failure.
  [[nodiscard]] std::expected<void, StoreError> flush();

  // Ends the run early (see Stopping above); returns at once. Safe from any thread, completions included.
  void request_stop();

  // What the pipeline holds now.
  [[nodiscard]] PipelineStats stats() const;

  // Whether the run has stopped (request_stop or a store failure).
  [[nodiscard]] bool stopped() const;

  // Completes every entry, stops the threads and gives the first store failure. Later submits fail.
  [[nodiscard]] std::expected<void, StoreError> close();

 private:
  struct Impl;
  explicit Pipeline(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dispatch
