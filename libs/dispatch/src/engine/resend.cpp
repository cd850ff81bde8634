/*
 * Settles what happens to a stored command when sending is taken up again, and rebuilds from its
 * row what a sender needs. decide_resend only classifies the row; reopened describes the store
 * change that sets it back to Pending; resend_command turns the row into a prepared command with
 * its stored body and key. The decision has to come first, because resend_command replaces a
 * missing body with an empty text instead of failing.
 */
#include "dispatch/resend.hpp"

#include <utility>

#include "backend_relay/mapping.hpp"
#include "dispatch/request_check.hpp"

namespace dispatch {

using backend_relay::BridgeErrorKind;
using event_log::CommandLogStatus;

std::string_view to_string(ResendScope scope) noexcept {
  switch (scope) {
    case ResendScope::Pending: return "Pending";
    case ResendScope::PendingAndFailed: return "PendingAndFailed";
  }
  // Reached by a value that no case names; without a default, compilers that check switches can
  // report a forgotten enumerator.
  return "?";
}

std::ostream& operator<<(std::ostream& out, ResendScope scope) { return out << to_string(scope); }

std::string_view to_string(ResendDecision decision) noexcept {
  switch (decision) {
    case ResendDecision::Send: return "Send";
    case ResendDecision::FromStore: return "FromStore";
    case ResendDecision::Unresolved: return "Unresolved";
    case ResendDecision::NoBody: return "NoBody";
    case ResendDecision::NotTakenUp: return "NotTakenUp";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& out, ResendDecision decision) { return out << to_string(decision); }

// A key that is present but empty counts as no key, since the backend cannot deduplicate on it.
bool is_keyed(const std::optional<std::string>& key) noexcept { return key.has_value() && !key->empty(); }

ResendDecision decide_resend(const StoredCommand& stored, ResendScope scope) noexcept {
  const CommandLogStatus status = stored.command_log.status;
  const bool pending = status == CommandLogStatus::Pending;
  // Failed commands count only in the wider scope; under ResendScope::Pending they end as
  // NotTakenUp below, whatever their error was.
  const bool failed = status == CommandLogStatus::Failed && scope == ResendScope::PendingAndFailed;
  if (!pending && !failed) {
    return ResendDecision::NotTakenUp;
  }
  // Tested before the error kind, so an Unauthorized failure without a stored body gives NoBody,
  // not Send.
  if (!stored.sent_body) {
    return ResendDecision::NoBody;
  }
  if (pending) {
    // Sending an unkeyed command that may have applied could apply it twice. With may_have_applied
    // set, a row without a key gives Unresolved, while the same row with key "k1" gives Send.
    return stored.may_have_applied && !is_keyed(stored.sent_key) ? ResendDecision::Unresolved : ResendDecision::Send;
  }
  // Of the Failed ones only an Unauthorized one is sent again: its cause (the token, an access right) lies
  // outside the command. The backend's refusal of the command itself would only be given again.
  return stored.last_error_kind == BridgeErrorKind::Unauthorized ? ResendDecision::Send : ResendDecision::FromStore;
}

CommandUpdate reopened(const StoredCommand& stored, std::string now) {
  // Attempts and the last error are carried over because update_one overwrites these fields from
  // the change, and an error text left out would be cleared.
  return {.command_log_id = stored.command_log.command_log_id,
          .change = Update{.attempts = stored.attempts,
                           .command_status = CommandLogStatus::Pending,
                           .event_status = event_log::EventStatus::Pending,
                           .error_kind = stored.last_error_kind,
                           .error_message = stored.last_error_message,
                           .error_data = stored.last_error_data,
                           .now = std::move(now)}};
}

std::string stored_function(const StoredCommand& stored) {
  // The name in the stored body wins, as that is what was sent; the mapping from the command name
  // serves when there is no body or it yields no name.
  std::string function = stored.sent_body ? body_function(*stored.sent_body).value_or("") : std::string();
  if (function.empty()) {
    function = backend_relay::map_command_name_to_convex(stored.command_log.command_name);
  }
  return function;
}

PreparedCommand resend_command(StoredCommand stored) {
  std::string function = stored_function(stored);
  const event_log::CommandLogRecord& log = stored.command_log;
  // Copies the ids and the key out of `stored` before the return statement moves its parts away.
  // The stored request text travels in `body`; payload_json is only an empty object.
  backend_relay::ConvexMutationRequest mutation{.function_name = std::move(function),
                                                .workspace_id = std::string(log.workspace_id.as_str()),
                                                .request_id = log.request_id,
                                                .trace_id = log.trace_id,
                                                .idempotency_key = stored.sent_key,
                                                .actor_id = log.actor_id,
                                                .payload_json = "{}"};
  return PreparedCommand{.written = {.mutation = std::move(mutation),
                                     .command_log = std::move(stored.command_log),
                                     .domain_event = std::move(stored.domain_event),
                                     .result = {}},
                         .body = std::move(stored.sent_body).value_or(""),
                         .idempotency_key = std::move(stored.sent_key)};
}

}  // namespace dispatch
