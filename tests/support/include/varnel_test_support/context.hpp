// The typical request context: the one every test and benchmark starts from.
//
//   backend_relay::BridgeContext context = varnel_test_support::typical_context();
//   context.workspace_id.reset();  // the field the case is about
//
// A case that needs other values builds from this one and changes only the fields it is about, so the
// reader sees what matters. Golden outputs depend on these values: change none of them.
#pragma once

#include "backend_relay/context.hpp"

namespace varnel_test_support {

// The auth token of the typical context. No output may ever contain it.
inline constexpr const char* kToken = "tok-SECRET-7f3a";

// Every field set to a short ASCII value that needs no escaping, as a command-line client sends;
// both flags false.
inline backend_relay::BridgeContext typical_context() {
  return backend_relay::BridgeContext{
      .deployment_id = "dep_1",
      .project_id = "proj_1",
      .workspace_id = "ws_1",
      .request_id = "req_1",
      .trace_id = "trace_1",
      .actor_type = "human",
      .actor_id = "user_1",
      .session_id = "session_1",
      .tenant_id = "tenant_1",
      .auth_token = kToken,
      .source_channel = "cli",
      .source_client = "varnel-cli",
      .idempotency_key = "idem_ctx",
      .validate_only = false,
      .dry_run = false,
  };
}

}  // namespace varnel_test_support
