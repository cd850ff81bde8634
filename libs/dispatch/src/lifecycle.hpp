// The steps of a command's lifecycle (sender.hpp), for the callers inside the library that share the
// store's transactions among commands (Pipeline) or run them one by one (Sender).
//
//   dispatch::detail::Lifecycle steps(transport, store, policy, sleep);
//   auto checked = steps.check(context, written);           // what the store holds of the command
//   // ... insert_pending (alone or in a batch) when checked->unstored, committed ...
//   auto sent = steps.send_stored(context, written, checked->earlier_attempts, marked);
//   // ... store sent->change (alone or in a batch) before sent->outcome is shown or relied on ...
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend_relay/context.hpp"
#include "backend_relay/mapping.hpp"
#include "backend_relay/write_path.hpp"
#include "dispatch/audit_store.hpp"
#include "dispatch/outcome.hpp"
#include "dispatch/retry.hpp"
#include "dispatch/transport.hpp"

namespace dispatch::detail {

// What the store holds of a command before it is sent (send_command's step 1).
struct Check {
  // Set when the command is not to be sent: the outcome to give back, as at steps 0 and 1.
  std::optional<Outcome> outcome = std::nullopt;
  // Nothing is stored under the command's command_log_id: its records are to be stored Pending
  // (AuditStore::insert_pending) and committed before it is sent.
  bool unstored = false;
  // The attempts of earlier runs, for send_stored.
  std::uint32_t earlier_attempts = 0;
};

// A command sent, and the change of its records that records how it ended (not stored yet).
struct Sent {
  Outcome outcome;
  CommandUpdate change;
};

// Waits `wait` before a resend; false when the wait was cut short and no resend is to follow.
using Pause = std::function<bool(std::chrono::milliseconds)>;

// Whether the context carries an idempotency key (present, not empty), on which the backend deduplicates.
[[nodiscard]] bool is_keyed(const backend_relay::BridgeContext& context) noexcept;

// The lifecycle's steps over one transport and one store; one object serves one thread.
class Lifecycle {
 public:
  Lifecycle(Transport& transport, AuditStore& store, RetryPolicy policy, Pause pause);

  // Step 1: reads what the store holds of the command. Fails when the store cannot be read.
  [[nodiscard]] std::expected<Check, StoreError> check(const backend_relay::BridgeContext& context,
                                                       const backend_relay::WritePipelineResult& written);

  // Steps 3 and 4, the final change given back instead of stored: the caller commits `change` before it
  // shows or relies on `outcome`. Commits the mark of a command without a key first (unless `marked`: it
  // was stored with its Pending records), and each failure that a resend follows. Fails only when the
  // store cannot be written; then nothing more was sent.
  // REQUIRES: check() gave no outcome; the records are stored and committed; `earlier_attempts` is the
  // check's.
  [[nodiscard]] std::expected<Sent, StoreError> send_stored(const backend_relay::BridgeContext& context,
                                                            const backend_relay::WritePipelineResult& written,
                                                            std::uint32_t earlier_attempts, bool marked);

  // The whole lifecycle of one command, each change committed alone.
  [[nodiscard]] std::expected<Outcome, StoreError> send_command(const backend_relay::BridgeContext& context,
                                                                const backend_relay::WritePipelineResult& written);

  // Sends a query; nothing is stored.
  [[nodiscard]] Outcome send_query(const backend_relay::BridgeContext& context,
                                   const backend_relay::ConvexQueryRequest& query);

 private:
  // Sends `body` to `path` until it succeeds or may not be resent; `may_resend_applied` says whether a
  // MaybeApplied failure may be resent. `on_failure(attempts, failure)` runs after each failed attempt
  // that is followed by another; false ends the sending with that failure.
  Outcome send(std::string_view path, const std::string& body, const std::optional<std::string>& token,
               bool may_resend_applied, std::uint32_t earlier_attempts,
               const std::function<bool(std::uint32_t, const Failure&)>& on_failure);

  Transport& transport_;
  AuditStore& store_;
  RetryPolicy policy_;
  Pause pause_;
  std::uint64_t random_state_;
};

}  // namespace dispatch::detail
