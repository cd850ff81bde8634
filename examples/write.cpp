// The road of one write: a command and its request context become the mutation request a caller sends
// to Convex, the two audit records it stores and the result it answers with. Nothing here does I/O:
// the program only prints what a caller would send and store.
//
//   $ ./write
//   POST /api/mutation
//   {"path":"pages:create","args":{"kind":"command","name":"create_page",...},"format":"json"}
//   ...
#include <iostream>

#include "backend_relay/backend_relay.hpp"
#include "event_log/event_log.hpp"
#include "wire_contract/wire_contract.hpp"
#include "wire_json/convex_body.hpp"

namespace {

void print(const event_log::CommandLogRecord& log) {
  std::cout << "command log:  " << log.command_log_id << " " << log.command_name << " by " << log.actor_type << "/"
            << log.actor_id << " via " << log.source << " in " << log.workspace_id << ", " << log.status << " at "
            << log.created_at << '\n'
            << "              targets " << log.target_objects.front() << ", refs " << log.refs_json << '\n'
            << "              " << log.payload_summary << '\n';
}

void print(const event_log::DomainEventRecord& event) {
  std::cout << "domain event: " << event.event_id << " " << event.event_type << " v" << event.event_version << " on "
            << event.aggregate_type << " " << event.aggregate_id << ", " << event.status << " at " << event.created_at
            << '\n'
            << "              " << event.payload_json << '\n';
}

}  // namespace

int main() {
  // Who asks, where and under which identifiers: the caller fills a context for every request.
  const backend_relay::BridgeContext context{
      .deployment_id = "dep_1",
      .project_id = "proj_1",
      .workspace_id = "ws_1",
      .request_id = "req_1",
      .trace_id = "trace_1",
      .actor_type = "human",
      .actor_id = "user_1",
      .session_id = "session_1",
      .tenant_id = "tenant_1",
      .auth_token = "tok_example_secret",  // for the caller's own use; the bridge never reads it
      .source_channel = "cli",
      .source_client = "varnel-cli",
      .idempotency_key = "idem_ctx",
  };
  // What to do: the command envelope around its payload record.
  const wire_contract::CommandEnvelope<wire_contract::CreatePage> command{
      .name = "create_page",
      .command_id = "cmd_1",
      .idempotency_key = "idem_cmd",
      .target = wire_contract::TargetRef{.workspace_id = "ws_1"},
      .payload = {.title = "第一页"},
  };

  const auto written = backend_relay::build_write_pipeline(context, command);
  if (!written) {
    std::cerr << written.error() << '\n';  // BridgeError { kind: Validation, message: "... 不能为空" }
    return 1;
  }

  // 1. Send: POST this body to the deployment's /api/mutation (address and credentials are the caller's).
  //    Its arguments are the request's payload JSON with the command itself (id, resolved key and
  //    workspace, target, payload, reason, refs): what the shipped functions take.
  const backend_relay::ConvexMutationRequest& mutation = written->mutation;
  std::cout << "POST " << backend_relay::kConvexMutationPath << '\n'
            << wire_json::convex_body(context, mutation, wire_json::AnyCommand(command)) << '\n'
            << "(" << mutation.function_name << " in " << mutation.workspace_id.value_or("") << ", idempotency key "
            << mutation.idempotency_key.value_or("(none)") << ": the command's key wins over the context's)\n\n";
  // 2. Store: both records are created Pending at the fixed time 2026-04-11T00:00:00Z; the caller stamps
  //    the real time when it stores them.
  print(written->command_log);
  print(written->domain_event);
  // 3. Answer the client.
  const wire_contract::CommandResult& result = written->result;
  std::cout << "\nresult: ok=" << std::boolalpha << result.ok << " command " << result.command_id << " event "
            << result.event_ids.front() << " revision " << result.revision.value_or(0) << '\n';

  // A command that fails a check builds nothing and names the first field at fault.
  auto unnamed = command;
  unnamed.command_id = " \t";
  std::cout << "blank command_id: " << backend_relay::build_write_pipeline(context, unnamed).error() << '\n';
  return 0;
}
