// SPDX-License-Identifier: MIT
// The domain event record: the event a command requests, tied to its command log entry.
//
// The write pipeline of the storage bridge fills it (build_domain_event_record in
// backend_relay/write_path.hpp) and the caller stores it; this library only defines it and checks
// nothing. As the pipeline builds it, `event_id` is "evt_" and the command identifier, `command_log_id`
// equals that of the command's log record, `workspace_id` and `aggregate_id` hold the log record's
// workspace, and the status is Pending.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "notebook_model/time.hpp"

namespace event_log {

// Where an event stands. Records are created Pending; the later states are set by whoever stores them.
enum class EventStatus {
  Pending,
  Committed,
  Rejected,
  Failed,
};

// The variant name, as in "Committed".
[[nodiscard]] std::string_view to_string(EventStatus status) noexcept;

std::ostream& operator<<(std::ostream& out, EventStatus status);

// One domain event as the audit trail records it.
struct DomainEventRecord {
  // The event's identifier, made from the command identifier.
  std::string event_id;
  // The workspace the event belongs to, as plain text.
  std::string workspace_id;
  // The kind of aggregate the event belongs to.
  std::string aggregate_type;
  // That aggregate's identifier.
  std::string aggregate_id;
  // The event's name, made from the command name.
  std::string event_type;
  // The event's version number.
  std::uint32_t event_version = 0;
  // The event's payload as a JSON object text.
  std::string payload_json;
  // The `command_log_id` of the log record of the same command.
  std::string command_log_id;
  // The kind of actor that caused the event.
  std::string actor_type;
  // When the event was recorded.
  notebook_model::Timestamp created_at;
  // The event's state.
  EventStatus status = EventStatus::Pending;
  // The request's trace identifier.
  std::string trace_id;
  // The request's identifier.
  std::string request_id;
  // The command that caused the event.
  std::string command_id;

  friend bool operator==(const DomainEventRecord&, const DomainEventRecord&) = default;
};

}  // namespace event_log
