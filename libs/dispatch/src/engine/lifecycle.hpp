// The steps of a command's lifecycle (sender.hpp), for the callers inside the library that share the
// store's transactions among commands (Pipeline) or run them one by one (Sender).
//
//   dispatch::detail::Lifecycle steps(transport, store, policy, sleep);
//   auto checked = steps.check(context, prepared);          // what the store holds of the command
//   // ... insert_pending(pending_of(prepared)) (alone or in a batch) when checked->unstored, committed ...
//   auto sent = steps.send_stored(context, prepared, *checked, marked);
//   // ... store sent->change (alone or in a batch) before sent->outcome is shown or relied on ...
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend_relay/context.hpp"
#include "backend_relay/mapping.hpp"
#include "backend_relay/write_path.hpp"
#include "dispatch/audit_store.hpp"
#include "dispatch/outcome.hpp"
#include "dispatch/prepared.hpp"
#include "dispatch/retry.hpp"
#include "dispatch/transport.hpp"

namespace dispatch::detail {

// What the store holds of a command before it is sent (send_command's steps 0 to 2).
struct Check {
  // Set when the command is not to be sent: the outcome to give back, as at steps 0 to 2.
  std::optional<Outcome> outcome = std::nullopt;
  // Nothing is stored under the command's command_log_id: its records are to be stored Pending
  // (AuditStore::insert_pending) and committed before it is sent.
  bool unstored = false;
  // The attempts of earlier runs, for send_stored.
  std::uint32_t earlier_attempts = 0;
  // The body an earlier run stored for the command and the key it carries (StoredCommand::sent_body,
  // sent_key): what send_stored sends. Absent for a command not stored yet, or stored without a body;
  // then the prepared command's body and key are used.
  std::optional<std::string> sent_body = std::nullopt;
  std::optional<std::string> sent_key = std::nullopt;
};

// A command sent, and the change of its records that records how it ended (not stored yet), without the
// outcome's texts: the caller lends them (lend_texts) for the commit.
struct Sent {
  Outcome outcome;
  CommandUpdate change;
};

// A command of a batch: the command and its check (Lifecycle::check's, or a default Check for one whose
// records were stored just now), which gave no outcome.
struct Batched {
  const PreparedCommand* command = nullptr;
  const Check* checked = nullptr;
};

// What a batch gave: the Sent of each command before `alone_from`, in order; the commands from `alone_from`
// on are to be sent alone, in order, their earlier attempts counted on by `attempts`, the requests the batch
// took. All are, when the deployment refused the batch as a whole without running it (no batch function, a
// batch over its bounds); those from the first that failed with an error that is no function's refusal
// (one without errorData: a limit of the backend's transaction, say), which alone may end otherwise. The
// commands after it that the batch applied are deduplicated by their keys when sent alone.
struct BatchSent {
  std::vector<Sent> sent;
  std::size_t alone_from = 0;
  std::uint32_t attempts = 0;
  // The batch was refused as a whole.
  bool refused = false;
};

// The texts an update stores of the outcome it records (the answer, or the failure's message and data)
// are the outcome's own: they are held once, by the outcome (Sent::change holds none of them), and lent to
// the update only while it is committed, so that an outcome waiting for its commit holds its answer once,
// as the engine counts it.
void drop_lent_texts(Update& change) noexcept;
void lend_texts(Outcome& outcome, Update& change) noexcept;
void take_back_texts(Outcome& outcome, Update& change) noexcept;

// Waits `wait` before a resend; false when the wait was cut short and no resend is to follow.
using Pause = std::function<bool(std::chrono::milliseconds)>;

// Steps 0 and 1, which need no store: the outcome of a command refused by check_sendable (its request,
// body or the context's auth_token) or only to be checked (check_only), or nothing when it is to go on
// to the store.
[[nodiscard]] std::optional<Outcome> settled_unstored(const backend_relay::BridgeContext& context,
                                                      const PreparedCommand& command);

// Whether the body that send_stored sends for `command` carries an idempotency key (present, not empty),
// on which the backend deduplicates: the key stored with the body when `checked` holds one, else the
// prepared command's.
[[nodiscard]] bool is_keyed(const PreparedCommand& command, const Check& checked) noexcept;

// The Pending records of `command` as they are stored before it is sent: its two records, its body and
// the key the body carries. Points into `command`, which must outlive its use.
[[nodiscard]] PendingCommand pending_of(const PreparedCommand& command, bool may_have_applied = false) noexcept;

// The lifecycle's steps over one transport and one store; one object serves one thread.
class Lifecycle {
 public:
  Lifecycle(Transport& transport, AuditStore& store, RetryPolicy policy, Pause pause);

  // Steps 0 to 2: checks the command and reads what the store holds of it. Fails when the store cannot
  // be read.
  [[nodiscard]] std::expected<Check, StoreError> check(const backend_relay::BridgeContext& context,
                                                       const PreparedCommand& command);

  // Steps 4 and 5, the final change given back instead of stored: the caller commits `change` before it
  // shows or relies on `outcome`. Commits the mark of a command without a key first (unless `marked`: it
  // was stored with its Pending records), and each failure that a resend follows. Fails only when the
  // store cannot be written; then nothing more was sent.
  // REQUIRES: `checked` is check()'s for this command and gave no outcome (or, for a command whose records
  // were stored just now with pending_of and nothing else, a default Check); the records are stored and
  // committed.
  [[nodiscard]] std::expected<Sent, StoreError> send_stored(const backend_relay::BridgeContext& context,
                                                            const PreparedCommand& command, const Check& checked,
                                                            bool marked);

  // Steps 4 and 5 for keyed commands sent together in one batch (batch.hpp), each final change given back
  // as send_stored gives it: the batch is resent whole after a retryable failure (the keys make that safe),
  // each command's failure committed before. Fails only when the store cannot be written; then nothing
  // more was sent.
  // REQUIRES: every command is keyed (is_keyed), its records stored and committed; at least two commands,
  // within kMaxBatchCommands and kMaxBatchBytes; `context` is each one's (its auth_token is sent).
  [[nodiscard]] std::expected<BatchSent, StoreError> send_batch(const backend_relay::BridgeContext& context,
                                                                std::span<const Batched> commands);

  // The whole lifecycle of one command, each change committed alone.
  [[nodiscard]] std::expected<Outcome, StoreError> send_command(const backend_relay::BridgeContext& context,
                                                                const PreparedCommand& command);

  // Sends a query's body; nothing is stored.
  [[nodiscard]] Outcome send_query(const backend_relay::BridgeContext& context, const PreparedQuery& query);

 private:
  // Sends `body` to `path` until it succeeds or may not be resent; `may_resend_applied` says whether a
  // MaybeApplied failure may be resent. `on_failure(attempts, failure)` runs after each failed attempt
  // that is followed by another; false ends the sending with that failure.
  // `read(reply, secret)` reads each reply.
  template <class Read>
  Outcome send(std::string_view path, std::string_view body, const std::optional<std::string>& token,
               bool may_resend_applied, std::uint32_t earlier_attempts,
               const std::function<bool(std::uint32_t, const Failure&)>& on_failure, const Read& read);

  Transport& transport_;
  AuditStore& store_;
  RetryPolicy policy_;
  Pause pause_;
  // The jitter of the waits between attempts.
  std::mt19937_64 random_;
};

}  // namespace dispatch::detail
