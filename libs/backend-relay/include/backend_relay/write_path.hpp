// SPDX-License-Identifier: MIT
// The write path: a command and its context become the backend mutation request and, in the full
// pipeline, the two audit records and the command result.
//
//   auto written = backend_relay::build_write_pipeline(context, command);
//   if (!written) return written.error();          // a Validation error, as validate_command_envelope
//   send(written->mutation);                       // the caller talks to the backend...
//   store(written->command_log, written->domain_event);   // ...stores the audit trail...
//   reply(written->result);                        // ...and answers the client.
//
// Everything is a pure function of its arguments: equal inputs give equal outputs. In particular every
// record's `created_at` is the fixed text "2026-04-11T00:00:00Z", not the time of the call, so that
// records can be compared and replayed; callers stamp the real time when they store the records.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "backend_relay/context.hpp"
#include "backend_relay/detail/envelope.hpp"
#include "backend_relay/mapping.hpp"
#include "backend_relay/types.hpp"
#include "event_log/command_log.hpp"
#include "event_log/domain_event.hpp"
#include "wire_contract/command.hpp"

namespace backend_relay {

// The creation time written into every audit record.
inline constexpr std::string_view kFixedCreatedAt = "2026-04-11T00:00:00Z";

// Builds the mutation request for `command`:
// - the checks of validate_command_envelope, then every text the request reads must be well-formed
//   UTF-8, or the error is "<label> 不是有效的 UTF-8" (labels "command name", "command_id",
//   "command idempotency_key", "target workspace_id", or the context field's name; the auth token is
//   never read, so never checked);
// - `function_name` from map_command_name_to_convex(command.name);
// - `workspace_id` the target's workspace when the command has a target naming one (even empty), else
//   the context's;
// - `idempotency_key` the command's when present (even empty), else the context's, else absent;
// - deployment, project, request, trace and actor copied from the context;
// - `payload_json` = payload_json_for_command(context, command.name).
// Nothing is trimmed. Of the envelope only name, command_id, idempotency_key and the target's
// workspace are read.
template <class Payload>
[[nodiscard]] std::expected<ConvexMutationRequest, BridgeError> build_write_request(
    const BridgeContext& context, const wire_contract::CommandEnvelope<Payload>& command);

// The four outputs of one write. They share nothing; each owns its strings.
struct WritePipelineResult {
  // The request exactly as build_write_request returns it.
  ConvexMutationRequest mutation;
  // The command's log entry.
  event_log::CommandLogRecord command_log;
  // The domain event the command requests.
  event_log::DomainEventRecord domain_event;
  // The outcome reported to the client: ok, one event, the workspace affected, revision 1.
  wire_contract::CommandResult result;

  friend bool operator==(const WritePipelineResult&, const WritePipelineResult&) = default;
};

// Runs the whole write: build_write_request, then both audit records for the request's workspace, then
// the result (ok, `event_ids` = {the event's id}, `affected_objects` = {{"workspace", workspace}},
// revision 1, no warnings). Fails only as build_write_request does, with its error unchanged; then
// nothing else is built. The envelope's payload, actor, source, reason, refs and flags, and the
// context's flags, change nothing.
template <class Payload>
[[nodiscard]] std::expected<WritePipelineResult, BridgeError> build_write_pipeline(
    const BridgeContext& context, const wire_contract::CommandEnvelope<Payload>& command);

// The command log entry's identifier of the command `command_id`: "clog_" + command_id (the domain event
// of the same command repeats it).
[[nodiscard]] std::string command_log_id_of(std::string_view command_id);

// The command log record of a command (cannot fail; checks nothing):
//   command_log_id "clog_" + command_id       command_name, verbatim
//   actor_type, actor_id, source (= source_channel), trace_id, request_id from `context`
//   workspace_id, and target_objects = {External{"workspace:" + workspace_id}}
//   payload_summary "command=<name>;request_id=<request>;trace_id=<trace>" (plain text, unescaped)
//   refs_json ["request:<request>","trace:<trace>"] (JSON, escaped)
//   idempotency_key the context's (absent when it has none), status Pending,
//   created_at kFixedCreatedAt, finished_at absent.
[[nodiscard]] event_log::CommandLogRecord build_command_log_record(std::string_view command_id,
                                                                   std::string_view command_name,
                                                                   const BridgeContext& context,
                                                                   std::string_view workspace_id);

// The domain event record of a command (cannot fail; checks nothing):
//   event_id "evt_" + command_id     command_log_id "clog_" + command_id     command_id verbatim
//   workspace_id and aggregate_id = workspace_id, aggregate_type "workspace"
//   event_type command_name + "_requested", event_version 1
//   payload_json {"request_id":..,"trace_id":..,"command_id":..,"command_name":..} (JSON, escaped)
//   actor_type, trace_id, request_id from `context`; created_at kFixedCreatedAt; status Pending.
[[nodiscard]] event_log::DomainEventRecord build_domain_event_record(std::string_view command_id,
                                                                     std::string_view command_name,
                                                                     const BridgeContext& context,
                                                                     std::string_view workspace_id);

// ---- implementation details -------------------------------------------------------------------------

namespace detail {
[[nodiscard]] std::expected<ConvexMutationRequest, BridgeError> build_write_request(const BridgeContext& context,
                                                                                    const CommandFields& command);
[[nodiscard]] std::expected<WritePipelineResult, BridgeError> build_write_pipeline(const BridgeContext& context,
                                                                                   const CommandFields& command);
}  // namespace detail

template <class Payload>
std::expected<ConvexMutationRequest, BridgeError> build_write_request(
    const BridgeContext& context, const wire_contract::CommandEnvelope<Payload>& command) {
  return detail::build_write_request(context, detail::fields_of(command));
}

template <class Payload>
std::expected<WritePipelineResult, BridgeError> build_write_pipeline(
    const BridgeContext& context, const wire_contract::CommandEnvelope<Payload>& command) {
  return detail::build_write_pipeline(context, detail::fields_of(command));
}

}  // namespace backend_relay
