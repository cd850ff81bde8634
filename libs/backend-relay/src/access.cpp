// SPDX-License-Identifier: MIT
#include "backend_relay/access.hpp"

namespace backend_relay {

// Carries a bridge context's tenant, workspace, actor and source channel into an access context,
// validating none of them.
wire_contract::AccessContext access_context_of(const BridgeContext& context) {
  // An absent workspace becomes empty text, so the result cannot tell absent from empty.
  return {
      .tenant_id = context.tenant_id,
      .workspace_id = context.workspace_id.value_or(""),
      .actor_id = context.actor_id,
      .actor_type = context.actor_type,
      .source = context.source_channel,
  };
}

}  // namespace backend_relay
