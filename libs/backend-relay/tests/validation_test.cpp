/*
 * Pins down which blank fields stop a command or a query envelope, in what order they are looked
 * at, and the exact message that comes back. Two tables drive the checks: a row edits a fresh
 * typical context and envelope, the validator runs on the pair, and expect_outcome compares the
 * result with the row's message, where null stands for success. Rows that blank several fields at
 * once show the order, because a single message is reported. A separate test runs the command
 * validator over different payload types.
 */
#include "backend_relay/validation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "test_support.hpp"

namespace backend_relay {
namespace {

using namespace backend_relay::testing;
using Command = wire_contract::CommandEnvelope<wire_contract::CreatePage>;
using Query = wire_contract::QueryEnvelope<wire_contract::GetPage>;

// A row stores an edit instead of finished inputs, so the table states just what differs from the
// typical pair. The edit takes both objects because the required fields are split between context
// and envelope.
struct CommandCase {
  const char* reason;
  std::function<void(BridgeContext&, Command&)> change;
  const char* message;  // null when validation passes
};

// Rows with several blank fields fix the order: the name comes first, command_id precedes
// request_id, and actor_id precedes workspace_id.
TEST(ValidateCommandTest, ChecksInOrderWithFixedMessages) {
  const CommandCase cases[] = {
      {"typical context and command", [](BridgeContext&, Command&) {}, nullptr},
      {"empty name", [](BridgeContext&, Command& c) { c.name = ""; }, "command name 不能为空"},
      {"white-space name", [](BridgeContext&, Command& c) { c.name = " \t"; }, "command name 不能为空"},
      {"command_id of three spaces", [](BridgeContext&, Command& c) { c.command_id = "   "; }, "command_id 不能为空"},
      {"request_id of spaces and a tab", [](BridgeContext& x, Command&) { x.request_id = "  \t"; },
       "request_id 不能为空"},
      {"empty trace_id", [](BridgeContext& x, Command&) { x.trace_id = ""; }, "trace_id 不能为空"},
      {"empty actor_id", [](BridgeContext& x, Command&) { x.actor_id = ""; }, "actor_id 不能为空"},
      {"absent workspace", [](BridgeContext& x, Command&) { x.workspace_id.reset(); }, "workspace_id 不能为空"},
      {"present blank workspace", [](BridgeContext& x, Command&) { x.workspace_id = "\n"; }, "workspace_id 不能为空"},
      {"ideographic spaces only", [](BridgeContext& x, Command&) { x.trace_id = "\u3000\u3000"; }, "trace_id 不能为空"},
      {"zero width spaces are not blank", [](BridgeContext& x, Command&) { x.trace_id = "\u200B\u200B"; }, nullptr},
      {"padded request_id passes", [](BridgeContext& x, Command&) { x.request_id = " req_1 "; }, nullptr},
      {"envelope before context: name and request_id blank",
       [](BridgeContext& x, Command& c) {
         c.name = "";
         x.request_id = "";
       },
       "command name 不能为空"},
      {"command_id before request_id",
       [](BridgeContext& x, Command& c) {
         c.command_id = "";
         x.request_id = "";
       },
       "command_id 不能为空"},
      {"everything blank reports the name",
       [](BridgeContext& x, Command& c) {
         c.name = c.command_id = x.request_id = x.trace_id = x.actor_id = "";
         x.workspace_id.reset();
       },
       "command name 不能为空"},
      {"actor before workspace",
       [](BridgeContext& x, Command&) {
         x.actor_id = " ";
         x.workspace_id.reset();
       },
       "actor_id 不能为空"},
      {"absent optionals never fail",
       [](BridgeContext& x, Command&) {
         // Unlike workspace_id, these six may be absent from a command's context.
         x.tenant_id.reset();
         x.session_id.reset();
         x.deployment_id.reset();
         x.project_id.reset();
         x.idempotency_key.reset();
         x.auth_token.reset();
       },
       nullptr},
      {"unread fields may be blank",
       [](BridgeContext& x, Command& c) {
         // The envelope's actor and target are separate from the context's actor_id and
         // workspace_id, which are the ones validated; blanking the envelope's copies therefore
         // still passes.
         x.actor_type = x.source_channel = x.source_client = "";
         c.actor = {};
         c.source = {};
         c.target = wire_contract::TargetRef{.workspace_id = ""};
         c.idempotency_key = "";
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Rebuilt per row because change edits in place; a shared pair would carry one row's blank
    // field into the next and alter the reported message.
    BridgeContext context = typical_context();
    Command command = command_named("create_page");
    c.change(context, command);
    const auto result = validate_command_envelope(context, command);
    expect_outcome(result, c.message);
  }
}

// MoveBlock is unknown to wire_contract, yet compiles and passes, so validation must ask nothing
// of the payload type. The name "x" passes too: it has to be non-blank, not known.
TEST(ValidateCommandTest, EveryPayloadTypePassesAlike) {
  const BridgeContext context = typical_context();
  EXPECT_TRUE(validate_command_envelope(context, command_named("create_workspace", wire_contract::CreateWorkspace{})));
  EXPECT_TRUE(validate_command_envelope(context, command_named("documents.save", wire_contract::SavePageContent{})));
  EXPECT_TRUE(validate_command_envelope(context, command_named("x", wire_contract::UpdatePageOptions{})));
  // A payload type of the caller's own.
  struct MoveBlock {
    int to = -1;
  };
  EXPECT_TRUE(validate_command_envelope(context, command_named("move_block", MoveBlock{})));
}

struct QueryCase {
  const char* reason;
  std::function<void(BridgeContext&, Query&)> change;
  const char* message;
};

// The order is name, request_id, trace_id: a blank name with an empty request_id reports the name,
// and two empty ids report request_id.
TEST(ValidateQueryTest, ChecksInOrderWithFixedMessages) {
  const QueryCase cases[] = {
      {"typical", [](BridgeContext&, Query&) {}, nullptr},
      {"empty name", [](BridgeContext&, Query& q) { q.name = ""; }, "query name 不能为空"},
      {"white-space name", [](BridgeContext&, Query& q) { q.name = "\u3000 "; }, "query name 不能为空"},
      {"blank request_id", [](BridgeContext& x, Query&) { x.request_id = "  \t"; }, "request_id 不能为空"},
      {"blank trace_id", [](BridgeContext& x, Query&) { x.trace_id = "\r\n"; }, "trace_id 不能为空"},
      {"name before request_id",
       [](BridgeContext& x, Query& q) {
         q.name = " ";
         x.request_id = "";
       },
       "query name 不能为空"},
      {"request_id before trace_id",
       [](BridgeContext& x, Query&) {
         x.request_id = "";
         x.trace_id = "";
       },
       "request_id 不能为空"},
      {"no workspace and no actor are fine",
       [](BridgeContext& x, Query&) {
         // The same two gaps make a command fail with the actor_id message, which is where the two
         // validators differ.
         x.workspace_id.reset();
         x.actor_id = "";
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    BridgeContext context = typical_context();
    Query query = query_named("get_page");
    c.change(context, query);
    const auto result = validate_query_envelope(context, query);
    expect_outcome(result, c.message);
  }
}

}  // namespace
}  // namespace backend_relay
