// Resending what an audit store holds: which stored commands a resend takes up, what it does with each,
// and the command it submits for one, made from the store alone (no input line).
//
//   using dispatch::ResendDecision;
//   const ResendDecision decision = dispatch::decide_resend(stored, dispatch::ResendScope::PendingAndFailed);
//   if (decision == ResendDecision::Send && stored.command_log.status == event_log::CommandLogStatus::Failed) {
//     store.update(std::vector{dispatch::reopened(stored, dispatch::utc_now())});  // back to Pending first
//   }
//   if (decision == ResendDecision::Send || decision == ResendDecision::FromStore) {
//     pipeline.submit(workspace, context, dispatch::resend_command(std::move(stored)), done);
//   }
//
// A resend sends the body stored for a command before it was first sent (StoredCommand::sent_body) with
// the key that body carries, never a body built again: the backend deduplicates on that key, so a resend
// of a keyed command that was applied is answered, not applied a second time. A command the backend may
// have applied and whose body carries no key is never resent blindly: an operator finds out whether it
// was applied (AuditStore::resolve). The token is the caller's (a stored body never holds one).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "dispatch/audit_store.hpp"
#include "dispatch/prepared.hpp"

namespace dispatch {

// Which stored commands a resend takes up.
enum class ResendScope {
  // The Pending ones (--resend-pending).
  Pending,
  // The Pending ones and the Failed ones (--resend-failed).
  PendingAndFailed,
};

// The variant name, as in "PendingAndFailed".
[[nodiscard]] std::string_view to_string(ResendScope scope) noexcept;
std::ostream& operator<<(std::ostream& out, ResendScope scope);

// What a resend does with one stored command.
enum class ResendDecision {
  // Resent with the body and key stored (resend_command): a Pending command (one marked may_have_applied
  // only when its body carries a key), or, under PendingAndFailed, one that failed as Unauthorized (the
  // token or an access right, fixed outside the command), which is first put back to Pending (reopened)
  // and then resent like a Pending one.
  Send,
  // Under PendingAndFailed, one that the backend refused for the command itself (Rejected, Conflict,
  // NotFound), which the same body would only get again: not resent; submitted all the same, it is
  // answered with its stored outcome (from_store).
  FromStore,
  // Pending, marked may_have_applied, and its body carries no key: never resent (the backend may have
  // applied it and could not tell a second copy); an operator resolves it (AuditStore::resolve).
  Unresolved,
  // Taken up but stored without its body (by a store of schema version 1): nothing says what it sent, so
  // nothing is resent.
  NoBody,
  // Not in the scope: Succeeded, RolledBack, or Failed under Pending. No part of the resend.
  NotTakenUp,
};

// The variant name, as in "FromStore".
[[nodiscard]] std::string_view to_string(ResendDecision decision) noexcept;
std::ostream& operator<<(std::ostream& out, ResendDecision decision);

// The message of a Pending command not resent because an earlier attempt may have been applied and its
// body carries no key: what the lifecycle answers when asked to send one, and a resend's line for an
// Unresolved command (which may add the next step to it).
inline constexpr std::string_view kNotResentMayHaveApplied =
    "not resent: an earlier attempt may have been applied and the request has no idempotency key";

// Whether `key` is one the backend deduplicates on: present and not empty. Only a command whose body
// carries such a key is resent after a failure that may have been applied.
[[nodiscard]] bool is_keyed(const std::optional<std::string>& key) noexcept;

// What a resend under `scope` does with `stored`. Whether a command is taken up comes first (its status
// and the scope: NotTakenUp), then whether it has a body to resend (NoBody), then whether it may be resent
// (Unresolved, FromStore), else Send.
[[nodiscard]] ResendDecision decide_resend(const StoredCommand& stored, ResendScope scope) noexcept;

// The change that puts `stored`, which failed as Unauthorized, back to Pending for a resend (both its
// records Pending, no longer finished), at the time `now` (RFC 3339, UTC): its attempts and last failure
// (kind, message, data) are kept, so that the resend counts on from them.
// REQUIRES: decide_resend gave Send for a Failed `stored`.
[[nodiscard]] CommandUpdate reopened(const StoredCommand& stored, std::string now);

// The function a resend of `stored` calls: the one its stored body names (body_function), else, for a
// command stored without a body or with a body that names none, its command name's route
// (backend_relay::map_command_name_to_convex).
[[nodiscard]] std::string stored_function(const StoredCommand& stored);

// The command a resend submits for `stored`, made of what the store holds: its two records, the body
// stored and the key it carries. The request record names the function (stored_function), the workspace
// and the ids only, its payload an empty object: the body stored is what is sent (the engine reads it
// from the store), and the bridge's result is not used. It carries no BridgeBuilt mark, so the engine
// checks it in full before sending. A command stored without a body gets an empty body: there is nothing
// to resend (decide_resend says NoBody), and such a command is not to be submitted.
[[nodiscard]] PreparedCommand resend_command(StoredCommand stored);

}  // namespace dispatch
