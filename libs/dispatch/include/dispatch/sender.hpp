// The lifecycle of a command: store its audit records, send it, retry within bounds, record how it ended.
//
//   auto transport = dispatch::CurlTransport::open({.deployment_url = url});
//   auto store = dispatch::AuditStore::open("varnel-audit.db");
//   dispatch::Sender sender(**transport, *store, dispatch::RetryPolicy{});
//   auto written = backend_relay::build_write_pipeline(context, command);      // Validation: nothing stored
//   std::expected<dispatch::Outcome, dispatch::StoreError> outcome = sender.send_command(context, *written);
//
// send_command, step by step; each change of the store is committed before the next step:
//   0. A request the bridge could not have built, or whose auth_token cannot be a header value
//      (check_sendable), is refused as Validation, with no attempt: nothing is stored or sent.
//   1. A command already stored in a final state is not sent again: its stored outcome is given back
//      (from_store). One stored with other records under the same command_log_id is not sent either
//      (Conflict). One stored Pending goes on at 3, its attempts counted on.
//   2. Otherwise both records are stored Pending before anything is sent.
//   3. The body (backend_relay::convex_http_body) goes to /api/mutation with the context's auth_token.
//      Only Transport failures marked retryable are resent, after backoff_delay, up to max_attempts in
//      this run and within max_total. A failure after which the backend may have applied the mutation
//      (MaybeApplied) is resent only when the body carries an idempotency key (the context's, present
//      and not empty), on which the backend deduplicates; otherwise the outcome says it was not resent.
//   4. The statuses then move as this table says (finished_at is set on the final ones):
//
//        outcome                                   command log   domain event   finished_at
//        success                                   Succeeded     Committed      set
//        Rejected, Unauthorized, NotFound,         Failed        Rejected       set
//          Conflict
//        Transport (attempts or time used up,      Pending       Pending        absent
//          or not resendable)
//
//      A Pending command is sent again by the next run with the same body, so with the same key; one
//      without a key whose last attempt may have been applied is not (the outcome says so), since
//      nothing could keep the backend from applying it twice.
//      Nothing produces RolledBack (command) or Failed (event).
//
// A command without an idempotency key is marked may_have_applied, committed before each of its attempts
// is sent (with the Pending records at step 2 when it is new; the mark replaces the last error stored);
// only an outcome that says the backend cannot have applied it clears the mark.
//
// Group commit: check, insert_pending and send_stored are send_command's steps, so that a caller can
// store the Pending records of several commands in one transaction (before any of them is sent) and their
// outcomes in another (before any of them is shown). The relay does so; such a caller runs
// check_sendable on each command before it stores any.
//
// Crashes (of the process or the machine), with or without group commit:
//   - No request is sent before its command's Pending records are on disk: after a crash every command
//     that may have been sent is in the store, Pending or final.
//   - Outcomes not committed yet are lost: those commands stay Pending with the attempts last stored. A
//     caller shows an outcome only once it is committed, so nothing shown is missing from the store
//     (the relay shows one it could not commit only marked as not recorded, as it stops).
//   - A Pending command with a key is sent again by the next run with the same body and key; the backend
//     deduplicates on the key, so it is applied once.
//   - A command without a key whose mark is on disk is never sent again by a later run, even when the
//     crash came before its request left (the store cannot tell): it is applied at most once, possibly
//     never (the store's may_have_applied tells the operator to look), and the outcome says it was not
//     resent. One whose mark is not on disk was never sent and is sent normally.
//     The mark costs one commit before each attempt of such a command; commands with a key need none.
//
// send_query sends a query the same way and stores nothing; every retryable Transport failure is resent
// (a query changes nothing). The auth_token is the Authorization header only: any copy of it in a reply,
// in any of the forms redact.hpp lists, is replaced by "[redacted]" before the reply reaches an outcome
// or the store (by read_answer, which keeps a JSON value JSON), and so is one in a transport failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "backend_relay/context.hpp"
#include "backend_relay/mapping.hpp"
#include "backend_relay/write_path.hpp"
#include "dispatch/answer.hpp"
#include "dispatch/audit_store.hpp"
#include "dispatch/retry.hpp"
#include "dispatch/transport.hpp"

namespace dispatch {

// How one command or query ended.
struct Outcome {
  // The value, or the last failure.
  Answer answer;
  // The times the request was sent, earlier runs included.
  std::uint32_t attempts = 0;
  // Nothing was sent: the stored outcome of an earlier run.
  bool from_store = false;
};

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

// What Sender waits with; tests pass one that records the waits instead.
using Sleep = std::function<void(std::chrono::milliseconds)>;

// Runs commands and queries through one transport and one store. One Sender serves one thread; several
// Senders may share a store.
class Sender {
 public:
  Sender(Transport& transport, AuditStore& store, RetryPolicy policy, Sleep sleep = {});

  // The lifecycle above. Fails only when the store cannot be read or written; then nothing more was sent.
  [[nodiscard]] std::expected<Outcome, StoreError> send_command(const backend_relay::BridgeContext& context,
                                                                const backend_relay::WritePipelineResult& written);

  // Step 1 of send_command: reads what the store holds of the command. Fails when the store cannot be read.
  [[nodiscard]] std::expected<Check, StoreError> check(const backend_relay::BridgeContext& context,
                                                       const backend_relay::WritePipelineResult& written);

  // Steps 3 and 4 of send_command, but the final change is given back instead of stored: the caller
  // commits `change` (alone or in a batch) before it shows or relies on `outcome`. Commits the mark of a
  // command without a key first, and each failure that a resend follows. Fails only when the store cannot
  // be written; then nothing more was sent.
  // REQUIRES: check() gave no outcome; the records are stored and committed; `earlier_attempts` is the
  // check's.
  [[nodiscard]] std::expected<Sent, StoreError> send_stored(const backend_relay::BridgeContext& context,
                                                            const backend_relay::WritePipelineResult& written,
                                                            std::uint32_t earlier_attempts);

  // Sends a query; nothing is stored.
  [[nodiscard]] Outcome send_query(const backend_relay::BridgeContext& context,
                                   const backend_relay::ConvexQueryRequest& query);

 private:
  // Sends `body` to `path` until it succeeds or may not be resent; `may_resend_applied` says whether a
  // MaybeApplied failure may be resent. `on_failure(attempts, failure)` runs after each failed attempt
  // that is followed by another.
  Outcome send(std::string_view path, const std::string& body, const std::optional<std::string>& token,
               bool may_resend_applied, std::uint32_t earlier_attempts,
               const std::function<bool(std::uint32_t, const Failure&)>& on_failure);

  // send_stored; `marked` says whether the mark of a command without a key is on disk already.
  std::expected<Sent, StoreError> send_checked(const backend_relay::BridgeContext& context,
                                               const backend_relay::WritePipelineResult& written,
                                               std::uint32_t earlier_attempts, bool marked);

  Transport& transport_;
  AuditStore& store_;
  RetryPolicy policy_;
  Sleep sleep_;
  std::uint64_t random_state_;
};

}  // namespace dispatch
