// SPDX-License-Identifier: MIT
// BridgeContext: everything that describes a request rather than its command or query.
//
//   backend_relay::BridgeContext context{
//       .deployment_id = "dep_1", .project_id = "proj_1", .workspace_id = "ws_1",
//       .request_id = "req_1", .trace_id = "trace_1",
//       .actor_type = "human", .actor_id = "user_1", .session_id = "session_1",
//       .tenant_id = "tenant_1", .auth_token = token,
//       .source_channel = "cli", .source_client = "varnel-cli",
//       .idempotency_key = "idem_ctx",
//   };
//
// The caller fills every field for each request; the bridge only reads it. Request, trace, actor,
// deployment and project identifiers of every output come from here, never from an envelope.
#pragma once

#include <optional>
#include <string>

namespace backend_relay {

// The per-request context of every bridge operation.
struct BridgeContext {
  // The backend deployment addressed. Copied into every request; "deployment_id" in both payload JSONs.
  std::optional<std::string> deployment_id = std::nullopt;
  // The project of the request. Copied into every request; "project_id" in both payload JSONs.
  std::optional<std::string> project_id = std::nullopt;
  // The workspace of the request. Required (present, not blank) for a command and its fallback
  // workspace; copied into every query request; "workspace_id" in both payload JSONs.
  std::optional<std::string> workspace_id = std::nullopt;
  // The request's identifier. Required; copied into every output.
  std::string request_id;
  // The request's trace identifier. Required; copied into every output.
  std::string trace_id;
  // The kind of actor, typically "human". In the command payload JSON and the audit records.
  std::string actor_type;
  // The acting user. Required for a command; copied into every request and payload JSON.
  std::string actor_id;
  // The actor's session. In the command payload JSON only.
  std::optional<std::string> session_id = std::nullopt;
  // The tenant. Only inside both payload JSONs; nothing requires it.
  std::optional<std::string> tenant_id = std::nullopt;
  // The caller's credential, kept beside the request for the caller's own use. No bridge operation
  // reads it: it reaches no request, payload JSON, audit record or error.
  std::optional<std::string> auth_token = std::nullopt;
  // The channel of the request, typically "cli" or "next-route". In both payload JSONs; the source of
  // the command log record.
  std::string source_channel;
  // The client program, typically "varnel-cli". In both payload JSONs.
  std::string source_client;
  // The request-level idempotency key: the fallback key of a write, "idempotency_key" in the command
  // payload JSON, and the key of the command log record.
  std::optional<std::string> idempotency_key = std::nullopt;
  // A request-level flag that no bridge operation reads.
  bool validate_only = false;
  // A request-level flag that no bridge operation reads.
  bool dry_run = false;

  friend bool operator==(const BridgeContext&, const BridgeContext&) = default;
};

}  // namespace backend_relay
