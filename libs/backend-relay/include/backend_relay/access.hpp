// SPDX-License-Identifier: MIT
// The access gate's input for a request: wire_contract::decide_access asks about an AccessContext, and
// a service holds a BridgeContext for each request.
//
//   const wire_contract::AccessDecision decision =
//       wire_contract::decide_access(backend_relay::access_context_of(context));
//   if (decision != wire_contract::AccessDecision{wire_contract::Allow{}}) return deny(decision);
//   auto written = backend_relay::build_write_pipeline(context, command);
//
// The bridge's builders do not consult the gate; a caller that wants the decision asks for it first.
#pragma once

#include "backend_relay/context.hpp"
#include "wire_contract/governance.hpp"

namespace backend_relay {

// The AccessContext of the request described by `context`, every field copied as it is:
//   tenant_id    = context.tenant_id (absent stays absent, so decide_access gives Deny(MissingTenant))
//   workspace_id = context.workspace_id, or "" when absent (so decide_access gives Deny(MissingWorkspace))
//   actor_id     = context.actor_id           actor_type = context.actor_type
//   source       = context.source_channel (as the command log's `source`)
// Nothing is trimmed or checked, and no other field is read; the auth token is never read.
[[nodiscard]] wire_contract::AccessContext access_context_of(const BridgeContext& context);

}  // namespace backend_relay
