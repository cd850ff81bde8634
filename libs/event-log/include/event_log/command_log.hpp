// SPDX-License-Identifier: MIT
// The command log record: one audit entry per command.
//
// The write pipeline of the storage bridge fills it (build_command_log_record in
// backend_relay/write_path.hpp) and the caller stores it; this library only defines it and checks
// nothing. As the pipeline builds it:
// - `command_log_id` is "clog_" and the command identifier, and the domain event of the same command
//   carries the same text in its own `command_log_id`;
// - `trace_id`, `request_id` and `actor_type` equal those of that domain event, and `workspace_id` holds
//   the text of the event's `workspace_id` and `aggregate_id`;
// - the status is Pending and `finished_at` is absent: nothing in the libraries moves a record on.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "notebook_model/audit.hpp"
#include "notebook_model/ids.hpp"
#include "notebook_model/time.hpp"

namespace event_log {

// Where a command stands. Records are created Pending; the later states are set by whoever stores them.
enum class CommandLogStatus {
  Pending,
  Succeeded,
  Failed,
  RolledBack,
};

// The variant name, as in "RolledBack".
[[nodiscard]] std::string_view to_string(CommandLogStatus status) noexcept;

std::ostream& operator<<(std::ostream& out, CommandLogStatus status);

// One command as the audit trail records it.
struct CommandLogRecord {
  // This entry's identifier, made from the command identifier.
  std::string command_log_id;
  // The command's name as its envelope carries it.
  std::string command_name;
  // The kind of actor that issued it, from the request context.
  std::string actor_type;
  // The actor's identifier, from the request context.
  std::string actor_id;
  // The channel the request arrived through (the context's source channel).
  std::string source;
  // The workspace the command acts in.
  notebook_model::WorkspaceId workspace_id;
  // What the command targets.
  std::vector<notebook_model::RefLink> target_objects{};
  // One line naming the command, the request and the trace.
  std::string payload_summary;
  // A JSON array of reference strings.
  std::string refs_json;
  // The idempotency key recorded for the command; absent when there is none.
  std::optional<std::string> idempotency_key = std::nullopt;
  // The command's state.
  CommandLogStatus status = CommandLogStatus::Pending;
  // When the entry was made.
  notebook_model::Timestamp created_at;
  // When the command finished; absent while it has not.
  std::optional<notebook_model::Timestamp> finished_at = std::nullopt;
  // The request's trace identifier.
  std::string trace_id;
  // The request's identifier.
  std::string request_id;

  friend bool operator==(const CommandLogRecord&, const CommandLogRecord&) = default;
};

}  // namespace event_log
