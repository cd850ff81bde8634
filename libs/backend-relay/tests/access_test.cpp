// access_context_of: the access gate's input taken from a request's context, and the decisions it leads
// to through wire_contract::decide_access.
#include "backend_relay/access.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "wire_contract/governance.hpp"

namespace backend_relay {
namespace {

using testing::typical_context;
using wire_contract::AccessContext;
using wire_contract::AccessDecision;
using wire_contract::AccessDenyReason;
using wire_contract::Allow;
using wire_contract::Deny;

// Compares the whole struct. The five expected texts all differ, so a field filled from the wrong
// member shows up; the gate's source comes from source_channel.
TEST(AccessContextOf, CopiesTheFieldsTheGateReads) {
  EXPECT_EQ(access_context_of(typical_context()), (AccessContext{.tenant_id = "tenant_1",
                                                                 .workspace_id = "ws_1",
                                                                 .actor_id = "user_1",
                                                                 .actor_type = "human",
                                                                 .source = "cli"}));
}

// Empty, padded and non-ASCII texts must pass through unchanged, because judging blankness is left
// to decide_access.
TEST(AccessContextOf, KeepsTextsAsTheyAreAndReadsNothingElse) {
  BridgeContext context = typical_context();
  context.tenant_id = "";
  context.workspace_id = "  ws 2 ";
  context.actor_id = " 用户 ";
  context.actor_type = "";
  context.source_channel = "next-route";
  // Fields the gate has no place for change nothing.
  context.source_client = "other-client";
  // validate_command would reject this empty request_id, but the gate's input does not depend on
  // it.
  context.request_id = "";
  context.session_id = std::nullopt;
  context.auth_token = std::nullopt;
  context.dry_run = true;
  EXPECT_EQ(
      access_context_of(context),
      (AccessContext{
          .tenant_id = "", .workspace_id = "  ws 2 ", .actor_id = " 用户 ", .actor_type = "", .source = "next-route"}));
}

// The gate therefore sees a missing workspace and an empty one alike. A tenant is different: the
// next test expects a denial when it is absent but not when it is empty.
TEST(AccessContextOf, AnAbsentWorkspaceBecomesEmpty) {
  BridgeContext context = typical_context();
  context.workspace_id = std::nullopt;
  EXPECT_EQ(access_context_of(context).workspace_id, "");
}

// Each row changes at most one field of a context that is otherwise allowed, so the decision
// follows from that field. The tenant is judged by presence, the workspace and the actor by
// content: "" passes as a tenant, while a space with U+3000 fails as a workspace and a tab fails
// as an actor.
TEST(AccessContextOf, LeadsToTheDecisionOfTheRequest) {
  struct Case {
    const char* reason;
    std::function<void(BridgeContext&)> change;
    AccessDecision expected;
  };
  const std::vector<Case> cases = {
      {"a complete context", [](BridgeContext&) {}, Allow{}},
      {"no tenant", [](BridgeContext& c) { c.tenant_id = std::nullopt; }, Deny{AccessDenyReason::MissingTenant}},
      {"an empty tenant is present", [](BridgeContext& c) { c.tenant_id = ""; }, Allow{}},
      {"no workspace", [](BridgeContext& c) { c.workspace_id = std::nullopt; },
       Deny{AccessDenyReason::MissingWorkspace}},
      {"a blank workspace", [](BridgeContext& c) { c.workspace_id = " \u3000"; },
       Deny{AccessDenyReason::MissingWorkspace}},
      {"a blank actor", [](BridgeContext& c) { c.actor_id = "\t"; }, Deny{AccessDenyReason::PermissionDenied}},
      {"no auth token: the gate does not look at it", [](BridgeContext& c) { c.auth_token = std::nullopt; }, Allow{}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.reason);
    // Made anew for each row, so that one row's change cannot reach the next.
    BridgeContext context = typical_context();
    row.change(context);
    EXPECT_EQ(wire_contract::decide_access(access_context_of(context)), row.expected);
  }
}

}  // namespace
}  // namespace backend_relay
