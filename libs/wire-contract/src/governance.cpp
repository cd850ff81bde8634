/*
 * Decides whether a request context may proceed and turns access decisions, deny reasons and job
 * statuses into text. decide_access runs its checks in a fixed order and returns at the first that
 * fails, so a Deny carries one reason even when several would apply. The stream operators go
 * through the to_string overloads, which keeps printed and returned text the same.
 */
#include "wire_contract/governance.hpp"

#include <array>
#include <utility>

#include "varnel_text/enum_names.hpp"
#include "wire_contract/common.hpp"

namespace wire_contract {
namespace {

constexpr std::array<std::string_view, 3> kReasonNames = {"MissingTenant", "MissingWorkspace", "PermissionDenied"};
// The order matches the JobStatus values from 0, so value 4 reads as "RetryScheduled"; a new
// status needs its name at the same position.
constexpr std::array<std::string_view, 5> kJobStatusNames = {"Pending", "Running", "Succeeded", "Failed",
                                                             "RetryScheduled"};

}  // namespace

AccessDecision decide_access(const AccessContext& context) noexcept {
  // Presence alone counts here: a tenant that is present but empty or blank passes.
  if (!context.tenant_id.has_value()) {
    return Deny{AccessDenyReason::MissingTenant};
  }
  // is_blank judges without trimming, so " ws-1 " passes and keeps its padding.
  if (is_blank(context.workspace_id)) {
    return Deny{AccessDenyReason::MissingWorkspace};
  }
  if (is_blank(context.actor_id)) {
    return Deny{AccessDenyReason::PermissionDenied};
  }
  return Allow{};
}

std::string_view to_string(AccessDenyReason reason) noexcept { return varnel::text::enum_name(reason, kReasonNames); }

std::string to_string(const AccessDecision& decision) {
  if (const Deny* deny = std::get_if<Deny>(&decision)) {
    const std::string_view reason = to_string(deny->reason);
    std::string out;
    // Six is the five bytes of "Deny(" plus the closing parenthesis: MissingTenant has 13 bytes,
    // so 19 are reserved.
    out.reserve(reason.size() + 6);
    out.append("Deny(").append(reason).append(1, ')');
    return out;
  }
  return "Allow";
}

std::ostream& operator<<(std::ostream& out, AccessDenyReason reason) { return out << to_string(reason); }
std::ostream& operator<<(std::ostream& out, const Allow& allow) { return out << to_string(AccessDecision{allow}); }
std::ostream& operator<<(std::ostream& out, const Deny& deny) { return out << to_string(AccessDecision{deny}); }
std::ostream& operator<<(std::ostream& out, const AccessDecision& decision) { return out << to_string(decision); }

std::string_view to_string(JobStatus status) noexcept { return varnel::text::enum_name(status, kJobStatusNames); }

std::ostream& operator<<(std::ostream& out, JobStatus status) { return out << to_string(status); }

JobTicket::JobTicket(std::string job, std::string type, std::string request, std::string trace, std::string workspace,
                     JobStatus job_status) noexcept
    : job_id(std::move(job)),
      job_type(std::move(type)),
      request_id(std::move(request)),
      trace_id(std::move(trace)),
      workspace_id(std::move(workspace)),
      status(job_status) {}

}  // namespace wire_contract
