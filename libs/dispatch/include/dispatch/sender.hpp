// The lifecycle of a command: store its audit records, send it, retry within bounds, record how it ended.
//
//   auto transport = dispatch::CurlTransport::open({.deployment_url = url});
//   auto store = dispatch::AuditStore::open("varnel-audit.db");
//   dispatch::Sender sender(**transport, *store, dispatch::RetryPolicy{});
//   auto command = dispatch::prepare_command(request);    // dispatch/prepare.hpp; Validation: nothing stored
//   std::expected<dispatch::Outcome, dispatch::StoreError> outcome = sender.send_command(request.context, *command);
//
// send_command, step by step; each change of the store is committed before the next step:
//   0. A request the bridge could not have built, a body that is not one JSON object, or an auth_token
//      that cannot be a header value (check_sendable) is refused as Validation, with no attempt: nothing
//      is stored or sent. Of a command prepare_command made (its BridgeBuilt mark), whose request and
//      body the bridge and the codec have just built from one decoded request, only the token is
//      checked.
//   1. A command that is only to be checked (its envelope or context sets validate_only or dry_run:
//      PreparedCommand::check_only) has passed every check: it is neither stored nor sent, and the
//      outcome says so (Outcome::checked_only).
//   2. A command already stored in a final state is not sent again: its stored outcome is given back
//      (from_store). One stored with other records under the same command_log_id is not sent either
//      (Conflict). One stored Pending goes on at 4, its attempts counted on.
//   3. Otherwise both records are stored Pending, with the body, before anything is sent.
//   4. The body goes to /api/mutation with the context's auth_token: the body stored, when the store
//      holds one for the command (a resend sends exactly what was stored), else the prepared body.
//      Only Transport failures marked retryable are resent, after backoff_delay, up to max_attempts in
//      this run and within max_total. A failure after which the backend may have applied the mutation
//      (MaybeApplied) is resent only when the body sent carries an idempotency key (present and not
//      empty: PreparedCommand::idempotency_key, or the key stored with the body), on which the backend
//      deduplicates (such a body goes through Transport::post_idempotent); otherwise the outcome says it
//      was not resent.
//   5. The statuses then move as this table says (finished_at is set on the final ones):
//
//        outcome                                   command log   domain event   finished_at
//        success                                   Succeeded     Committed      set
//        Rejected, Unauthorized, NotFound,         Failed        Rejected       set
//          Conflict
//        Transport (attempts or time used up,      Pending       Pending        absent
//          or not resendable)
//
//      A Pending command is sent again by the next run with the body stored, so with the same key; one
//      without a key whose last attempt may have been applied is not (the outcome says so), since
//      nothing could keep the backend from applying it twice. A command stored by a store of schema
//      version 1 has no body stored: it is sent with the prepared body and key.
//      Nothing produces RolledBack (command) or Failed (event).
//
// A command without an idempotency key is marked may_have_applied, committed before each of its attempts
// is sent (with the Pending records at step 3 when it is new; the mark replaces the last error stored);
// only an outcome that says the backend cannot have applied it clears the mark.
//
// Crashes (of the process or the machine): no request is sent before its command's Pending records are
// on disk; an outcome not committed yet is lost and its command stays Pending, sent again by the next run
// under the same key (the backend deduplicates on it); a command without a key whose mark is on disk is
// never sent again by a later run. pipeline.hpp states these guarantees in full; they hold for both.
//
// Sender sends one command at a time and commits each change alone (two or more syncs of the store per
// command). dispatch::Pipeline (pipeline.hpp) sends many, in order per key and in parallel across keys,
// sharing the store's transactions among them: use it for more than a few commands.
//
// send_query sends a query's prepared body the same way and stores nothing; every retryable Transport
// failure is resent (a query changes nothing). The auth_token is the Authorization header only: any copy
// of it in a reply, in any of the forms redact.hpp lists, is replaced by "[redacted]" before the reply
// reaches an outcome or the store (by read_answer, which keeps a JSON value JSON), and so is one in a
// transport failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend_relay/context.hpp"
#include "backend_relay/mapping.hpp"
#include "backend_relay/write_path.hpp"
#include "dispatch/answer.hpp"
#include "dispatch/audit_store.hpp"
#include "dispatch/outcome.hpp"
#include "dispatch/prepared.hpp"
#include "dispatch/retry.hpp"
#include "dispatch/transport.hpp"

namespace dispatch {

namespace detail {
class Lifecycle;
}  // namespace detail

// What Sender waits with; tests pass one that records the waits instead.
using Sleep = std::function<void(std::chrono::milliseconds)>;

// Runs commands and queries through one transport and one store. One Sender serves one thread; several
// Senders may share a store.
class Sender {
 public:
  Sender(Transport& transport, AuditStore& store, RetryPolicy policy, Sleep sleep = {});
  Sender(Sender&&) noexcept;
  Sender& operator=(Sender&&) noexcept;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender();

  // The lifecycle above. Fails only when the store cannot be read or written; then nothing more was sent.
  [[nodiscard]] std::expected<Outcome, StoreError> send_command(const backend_relay::BridgeContext& context,
                                                                const PreparedCommand& command);

  // Sends a query; nothing is stored.
  [[nodiscard]] Outcome send_query(const backend_relay::BridgeContext& context, const PreparedQuery& query);

 private:
  std::unique_ptr<detail::Lifecycle> lifecycle_;
};

}  // namespace dispatch
