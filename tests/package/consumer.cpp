// A program from outside the project: it uses each of the four libraries through their public headers
// and checks a few results, so that a consumer build that compiles but links or behaves wrongly fails.
// Prints "varnel consumer: ok" and exits 0 when every check holds.
#include <iostream>
#include <string>
#include <string_view>

#include "backend_relay/backend_relay.hpp"
#include "event_log/event_log.hpp"
#include "notebook_model/notebook_model.hpp"
#include "wire_contract/wire_contract.hpp"

namespace {

// Raised only by expect_equal and read once at the end of main, so one wrong result does not stop
// the run and a single run reports each mismatch it meets.
int failures = 0;

void expect_equal(std::string_view what, std::string_view actual, std::string_view expected) {
  if (actual != expected) {
    ++failures;
    std::cout << what << ": got \"" << actual << "\", expected \"" << expected << "\"\n";
  }
}

// substr stops at the end of a shorter text, so an `actual` with fewer characters than `prefix` is
// compared whole and counted as a mismatch instead of throwing. On failure the message shows only
// the cut text, not the rest of `actual`.
void expect_prefix(std::string_view what, std::string_view actual, std::string_view prefix) {
  expect_equal(what, actual.substr(0, prefix.size()), prefix);
}

}  // namespace

int main() {
  const backend_relay::BridgeContext context{
      .deployment_id = "dep_1",
      .project_id = "proj_1",
      .workspace_id = "ws_1",
      .request_id = "req_1",
      .trace_id = "trace_1",
      .actor_type = "human",
      .actor_id = "user_1",
      .session_id = std::nullopt,
      .tenant_id = "tenant_1",
      .auth_token = std::nullopt,
      .source_channel = "cli",
      .source_client = "consumer",
      .idempotency_key = std::nullopt,
  };
  wire_contract::CommandEnvelope<wire_contract::UpdatePageTitle> command;
  command.name = "documents.title.update";
  command.command_id = "cmd_9";
  command.payload.page_id = "page_1";
  command.payload.title = "新标题";

  // The checks below dereference `written`, so an error has to end the program here. It returns 1
  // without the closing "varnel consumer" line, unlike a mismatch, which is only counted.
  const auto written = backend_relay::build_write_pipeline(context, command);
  if (!written) {
    std::cout << "build_write_pipeline failed: " << written.error() << '\n';
    return 1;
  }
  expect_equal("mutation function", written->mutation.function_name, "documents:updateTitle");
  const std::string body = backend_relay::convex_http_body(written->mutation);
  expect_prefix("mutation body", body, R"({"path":"documents:updateTitle","args":{)");
  // The command sets no target, so the expected "ws_1" can only come from the context's
  // workspace_id. `at(0)` throws when the list is empty, which ends the run instead of adding to
  // `failures`.
  expect_equal("log target (notebook_model)", notebook_model::to_string(written->command_log.target_objects.at(0)),
               "External(workspace:ws_1)");
  expect_equal("log status (event_log)", event_log::to_string(written->command_log.status), "Pending");
  expect_equal("event type", written->domain_event.event_type, "documents.title.update_requested");
  expect_equal("created at", written->domain_event.created_at.value, backend_relay::kFixedCreatedAt);

  wire_contract::QueryEnvelope<wire_contract::GetPageMeta> query;
  query.name = "documents.meta.get";
  const auto read = backend_relay::build_query_request(context, query);
  // When the query is refused, the error's text takes the place of the function name, so the
  // mismatch message also tells why.
  expect_equal("query function", read ? read->function_name : to_string(read.error()), "documents:getMeta");

  // Reuses the accepted command with only its id emptied, so a refusal can only be due to the id.
  // Should the call succeed, "accepted" differs from the expected error text and counts as a
  // failure.
  command.command_id = "";
  const auto refused = backend_relay::build_write_request(context, command);
  expect_equal("blank command_id", refused ? "accepted" : to_string(refused.error()),
               R"(BridgeError { kind: Validation, message: "command_id 不能为空" })");

  // Each field but tenant_id has a value, so the expected denial names the one thing left out.
  const wire_contract::AccessContext access{.tenant_id = std::nullopt,
                                            .workspace_id = "ws_1",
                                            .actor_id = "user_1",
                                            .actor_type = "human",
                                            .source = "consumer"};
  expect_equal("access (wire_contract)", wire_contract::to_string(wire_contract::decide_access(access)),
               "Deny(MissingTenant)");

  std::cout << "varnel consumer: " << (failures == 0 ? "ok" : "FAILED") << '\n';
  return failures == 0 ? 0 : 1;
}
