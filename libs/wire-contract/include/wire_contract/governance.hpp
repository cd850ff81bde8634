// SPDX-License-Identifier: MIT
// Access governance and job tickets, for the callers of the bridge.
//
//   using namespace wire_contract;
//   AccessDecision decision = decide_access({.tenant_id = "tenant-1", .workspace_id = "ws-1",
//                                            .actor_id = "user-1", .actor_type = "human",
//                                            .source = "react-next"});
//   to_string(decision);   // "Allow"
//
//   JobTicket job("job-1", "rebuild-index", "req-1", "trace-1", "ws-1", JobStatus::Pending);
//
// Both are pure: they read their arguments and cannot fail.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace wire_contract {

// Who asks for what, as seen by the access gate.
struct AccessContext {
  // The tenant of the request, for example "tenant-1". Only absence is denied.
  std::optional<std::string> tenant_id = std::nullopt;
  // The workspace the request works in, for example "ws-1".
  std::string workspace_id;
  // The acting user's identifier, for example "user-1".
  std::string actor_id;
  // The kind of actor, for example "human". Not examined.
  std::string actor_type;
  // Where the request comes from, for example "react-next". Not examined.
  std::string source;

  friend bool operator==(const AccessContext&, const AccessContext&) = default;
};

// Why a request is denied.
enum class AccessDenyReason {
  // The context names no tenant.
  MissingTenant,
  // The context names no workspace.
  MissingWorkspace,
  // The actor is not permitted; decide_access gives it for a blank actor.
  PermissionDenied,
};

// The request may proceed.
struct Allow {
  friend bool operator==(const Allow&, const Allow&) = default;
};

// The request must not proceed, for `reason`.
struct Deny {
  AccessDenyReason reason = AccessDenyReason::PermissionDenied;

  friend bool operator==(const Deny&, const Deny&) = default;
};

// The outcome of the access gate.
using AccessDecision = std::variant<Allow, Deny>;

// Decides whether the request described by `context` may proceed. The checks run in this order and the
// first that fails decides:
//   1. an absent `tenant_id` gives Deny(MissingTenant); a present one passes whatever its text, even
//      empty;
//   2. a blank `workspace_id` (is_blank) gives Deny(MissingWorkspace);
//   3. a blank `actor_id` gives Deny(PermissionDenied): a request from no identified actor is never
//      allowed.
// Otherwise Allow. `actor_type` and `source` are not examined.
// For a request of the storage bridge, backend_relay::access_context_of(context) (backend_relay/access.hpp)
// gives this input from its BridgeContext.
[[nodiscard]] AccessDecision decide_access(const AccessContext& context) noexcept;

// The variant name: "MissingTenant", "MissingWorkspace" or "PermissionDenied".
[[nodiscard]] std::string_view to_string(AccessDenyReason reason) noexcept;

// "Allow", or "Deny" with the reason in parentheses, as in "Deny(MissingTenant)".
[[nodiscard]] std::string to_string(const AccessDecision& decision);

std::ostream& operator<<(std::ostream& out, AccessDenyReason reason);
std::ostream& operator<<(std::ostream& out, const Allow& allow);
std::ostream& operator<<(std::ostream& out, const Deny& deny);
std::ostream& operator<<(std::ostream& out, const AccessDecision& decision);

// Where a background job stands. No transitions are defined here.
enum class JobStatus {
  // Created, not yet started.
  Pending,
  // In progress.
  Running,
  // Finished successfully.
  Succeeded,
  // Finished with a failure.
  Failed,
  // Failed and set to run again.
  RetryScheduled,
};

// The variant name, as in "RetryScheduled".
[[nodiscard]] std::string_view to_string(JobStatus status) noexcept;

std::ostream& operator<<(std::ostream& out, JobStatus status);

// A background job, tied to the request that started it.
struct JobTicket {
  // The job's identifier, for example "job-1".
  std::string job_id;
  // What the job does, for example "rebuild-index".
  std::string job_type;
  // The request that started it, for example "req-1".
  std::string request_id;
  // That request's trace identifier, for example "trace-1".
  std::string trace_id;
  // The workspace it works on, for example "ws-1".
  std::string workspace_id;
  // Where it stands.
  JobStatus status = JobStatus::Pending;

  // A ticket holding each argument, unchanged, in the field of the same name. Checks nothing.
  JobTicket(std::string job, std::string type, std::string request, std::string trace, std::string workspace,
            JobStatus job_status) noexcept;

  friend bool operator==(const JobTicket&, const JobTicket&) = default;
};

}  // namespace wire_contract
