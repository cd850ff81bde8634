// SPDX-License-Identifier: MIT
// The checks an envelope and its context must pass before the bridge builds anything.
//
//   auto checked = backend_relay::validate_command_envelope(context, command);
//   if (!checked) { /* checked.error().message == "command_id 不能为空", for instance */ }
//
// Each check tests one value with the blank rule (wire_contract::is_blank; an absent optional counts
// as empty); the first that fails ends the check with a BridgeError of kind Validation whose message is
// the value's label, one space and 不能为空. Nothing is trimmed or changed, and no other field is read.
#pragma once

#include <expected>

#include "backend_relay/context.hpp"
#include "backend_relay/detail/envelope.hpp"
#include "backend_relay/types.hpp"
#include "wire_contract/command.hpp"
#include "wire_contract/query.hpp"

namespace backend_relay {

// Checks a command against its context, in this order:
//   the envelope's name        "command name 不能为空"
//   the envelope's command_id  "command_id 不能为空"
//   the context's request_id   "request_id 不能为空"
//   the context's trace_id     "trace_id 不能为空"
//   the context's actor_id     "actor_id 不能为空"
//   the context's workspace_id "workspace_id 不能为空" (absent counts as blank)
// The payload is never inspected.
template <class Payload>
[[nodiscard]] std::expected<void, BridgeError> validate_command_envelope(
    const BridgeContext& context, const wire_contract::CommandEnvelope<Payload>& command);

// Checks a query against its context, in this order:
//   the envelope's name        "query name 不能为空"
//   the context's request_id   "request_id 不能为空"
//   the context's trace_id     "trace_id 不能为空"
// Neither a workspace nor an actor is required. The payload is never inspected.
template <class Payload>
[[nodiscard]] std::expected<void, BridgeError> validate_query_envelope(
    const BridgeContext& context, const wire_contract::QueryEnvelope<Payload>& query);

// ---- implementation details -------------------------------------------------------------------------

namespace detail {
[[nodiscard]] std::expected<void, BridgeError> validate_command(const BridgeContext& context,
                                                                const CommandFields& command);
[[nodiscard]] std::expected<void, BridgeError> validate_query(const BridgeContext& context, const QueryFields& query);
}  // namespace detail

template <class Payload>
std::expected<void, BridgeError> validate_command_envelope(const BridgeContext& context,
                                                           const wire_contract::CommandEnvelope<Payload>& command) {
  return detail::validate_command(context, detail::fields_of(command));
}

template <class Payload>
std::expected<void, BridgeError> validate_query_envelope(const BridgeContext& context,
                                                         const wire_contract::QueryEnvelope<Payload>& query) {
  return detail::validate_query(context, detail::fields_of(query));
}

}  // namespace backend_relay
