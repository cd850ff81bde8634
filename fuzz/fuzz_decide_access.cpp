// Fuzzes decide_access with any bytes in every field: the decision is the one a naive oracle predicts
// (absent tenant, then blank workspace, then blank actor), and its text forms agree.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_input.hpp"
#include "oracle.hpp"
#include "wire_contract/governance.hpp"

namespace {

using fuzz::check;
using wire_contract::AccessContext;
using wire_contract::AccessDecision;
using wire_contract::AccessDenyReason;
using wire_contract::Deny;

// Repeats the gate's rules without calling it, and the order of the checks matters: a context with
// no tenant and a blank workspace must give MissingTenant, because the first failing check
// returns.
AccessDecision expected_decision(const AccessContext& context) {
  // Tests presence only: a tenant that is set but empty passes here, unlike a blank workspace or
  // actor below.
  if (!context.tenant_id) {
    return Deny{AccessDenyReason::MissingTenant};
  }
  if (fuzz::oracle::is_blank(context.workspace_id)) {
    return Deny{AccessDenyReason::MissingWorkspace};
  }
  if (fuzz::oracle::is_blank(context.actor_id)) {
    return Deny{AccessDenyReason::PermissionDenied};
  }
  return wire_contract::Allow{};
}

// The texts are spelled out by hand, so renaming a reason's printed form in the library fails the
// check at the end of the harness.
std::string expected_text(const AccessDecision& decision) {
  const Deny* deny = std::get_if<Deny>(&decision);
  if (deny == nullptr) {
    return "Allow";
  }
  switch (deny->reason) {
    case AccessDenyReason::MissingTenant: return "Deny(MissingTenant)";
    case AccessDenyReason::MissingWorkspace: return "Deny(MissingWorkspace)";
    case AccessDenyReason::PermissionDenied: return "Deny(PermissionDenied)";
  }
  // Reached only if the reason holds none of the three enumerators; the empty text then matches no
  // real decision text.
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const AccessContext context = fuzz::take_access_context(input);

  const AccessDecision decision = wire_contract::decide_access(context);
  check(decision == expected_decision(context), "the decision");
  check(decision == wire_contract::decide_access(context), "equal inputs give equal decisions");

  // The copy keeps the tenant, workspace and actor id, so the decision has to stay the same
  // whatever the two overwritten fields held.
  AccessContext unexamined = context;
  unexamined.actor_type.clear();
  unexamined.source = "other";
  check(wire_contract::decide_access(unexamined) == decision, "actor_type and source change nothing");

  std::ostringstream streamed;
  streamed << decision;
  // Comparing both forms with the same expected text also proves that to_string and the stream
  // operator agree with each other.
  check(wire_contract::to_string(decision) == expected_text(decision) && streamed.str() == expected_text(decision),
        "the decision's text");
  return 0;
}
