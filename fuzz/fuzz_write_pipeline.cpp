// Fuzzes build_write_pipeline (and build_write_request beside it) with any bytes in every field of the
// context and the command: the result is either every documented output, exactly, or the one validation
// error a naive oracle predicts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "backend_relay/convex_http.hpp"
#include "backend_relay/write_path.hpp"
#include "bridge_expect.hpp"
#include "fuzz_input.hpp"
#include "oracle.hpp"

namespace {

using backend_relay::BridgeContext;
using Command = wire_contract::CommandEnvelope<wire_contract::CreatePage>;
using fuzz::check;
using fuzz::Json;

// Goes by presence, not content: a target whose workspace_id is present but empty still counts,
// and then replaces the context's workspace. The first operand guards the dereference of an absent
// target. The failure oracle, the mutation check and the token check share this rule, so a change
// here shifts all three.
bool names_target_workspace(const Command& command) { return command.target && command.target->workspace_id; }

// The error the write should fail with: the validators' order, then the texts the request reads.
std::optional<std::string> expected_failure(const BridgeContext& context, const Command& command) {
  using fuzz::oracle::view_of;
  // Blank checks come first, over the whole list, then the UTF-8 checks in the order the second
  // list gives. The context's workspace_id is required even when the target names one; or_empty
  // turns an absent one into "", which is blank, so the message is "workspace_id 不能为空". The
  // target's own workspace_id is only checked for well-formed UTF-8, so a blank one passes. Both
  // idempotency keys are checked, though the mutation carries just one. The command's actor,
  // source, payload, reason and refs are in neither list, so bad bytes there must not cause a
  // failure.
  return fuzz::oracle::first_failure(
      {
          {"command name", command.name},
          {"command_id", command.command_id},
          {"request_id", context.request_id},
          {"trace_id", context.trace_id},
          {"actor_id", context.actor_id},
          {"workspace_id", fuzz::oracle::or_empty(context.workspace_id)},
      },
      {
          {"command name", command.name},
          {"command_id", command.command_id},
          {"command idempotency_key", view_of(command.idempotency_key)},
          {"target workspace_id",
           names_target_workspace(command) ? view_of(command.target->workspace_id) : std::nullopt},
          {"deployment_id", view_of(context.deployment_id)},
          {"project_id", view_of(context.project_id)},
          {"workspace_id", view_of(context.workspace_id)},
          {"request_id", context.request_id},
          {"trace_id", context.trace_id},
          {"actor_type", context.actor_type},
          {"actor_id", context.actor_id},
          {"session_id", view_of(context.session_id)},
          {"tenant_id", view_of(context.tenant_id)},
          {"source_channel", context.source_channel},
          {"source_client", context.source_client},
          {"idempotency_key", view_of(context.idempotency_key)},
      });
}

void check_mutation(const BridgeContext& context, const Command& command,
                    const backend_relay::ConvexMutationRequest& mutation) {
  check(mutation.function_name == fuzz::oracle::command_function(command.name), "mutation function");
  check(mutation.deployment_id == context.deployment_id, "mutation deployment_id");
  check(mutation.project_id == context.project_id, "mutation project_id");
  // With "a" in the context, a target naming "b" gives "b", while a target without a workspace_id
  // gives "a".
  check(
      mutation.workspace_id == (names_target_workspace(command) ? command.target->workspace_id : context.workspace_id),
      "mutation workspace_id: the target's when present");
  check(mutation.request_id == context.request_id, "mutation request_id");
  check(mutation.trace_id == context.trace_id, "mutation trace_id");
  // Presence decides here too: an empty key in the command hides a key "k" in the context.
  check(mutation.idempotency_key == (command.idempotency_key ? command.idempotency_key : context.idempotency_key),
        "mutation idempotency_key: the command's when present");
  check(mutation.actor_id == context.actor_id, "mutation actor_id");
  // The expectation is built from the context and the command's name alone, so a page title,
  // reason or ref that found its way into the arguments would change the text and fail here.
  fuzz::check_json(mutation.payload_json, fuzz::expected_command_payload(context, command.name), "payload_json");

  Json body = Json::object();
  body["path"] = mutation.function_name;
  body["args"] = fuzz::expected_command_payload(context, command.name);
  body["format"] = "json";
  fuzz::check_json(backend_relay::convex_http_body(mutation), body, "convex_http_body");
}

void check_records(const BridgeContext& context, const Command& command,
                   const backend_relay::WritePipelineResult& written) {
  // Needs check_mutation to have run first: it has shown that this optional equals the target's
  // workspace when one is named, else the context's, which the oracle requires to be nonblank. The
  // value is therefore present, and it is the effective workspace that the records below must
  // name, not always the context's.
  const std::string workspace = *written.mutation.workspace_id;
  // Both ids derive from command_id alone: "c1" gives "clog_c1" and "evt_c1", so two commands with
  // the same id get the same record ids.
  const std::string log_id = "clog_" + command.command_id;
  const std::string event_id = "evt_" + command.command_id;

  const event_log::CommandLogRecord& log = written.command_log;
  check(log.command_log_id == log_id, "log id");
  check(log.command_name == command.name, "log command_name");
  // The actor comes from the context; take_command fills command.actor with texts of its own, so a
  // mix-up of the two shows.
  check(log.actor_type == context.actor_type && log.actor_id == context.actor_id, "log actor");
  check(log.source == context.source_channel, "log source");
  check(log.workspace_id.value == workspace, "log workspace");
  // The size and the variant's alternative are tested before the value is read, and && stops at
  // the first that fails. check_token_hidden later indexes this vector without testing it again.
  // Workspace "w1" must give "workspace:w1".
  check(log.target_objects.size() == 1 && std::holds_alternative<notebook_model::External>(log.target_objects[0]) &&
            std::get<notebook_model::External>(log.target_objects[0]).value == "workspace:" + workspace,
        "log target_objects");
  // The values are joined without escaping, so a command name "a;b" gives
  // "command=a;b;request_id=..." and the summary cannot be split back reliably at its semicolons.
  check(log.payload_summary ==
            "command=" + command.name + ";request_id=" + context.request_id + ";trace_id=" + context.trace_id,
        "log payload_summary");
  // The command's own refs stay out of this array. dump() throws on ill-formed UTF-8, but both ids
  // are among the texts the oracle checked before this point.
  fuzz::check_json(log.refs_json, Json::array({"request:" + context.request_id, "trace:" + context.trace_id}),
                   "refs_json");
  // Differs from the mutation, which prefers the command's key: with "k1" in the command and "k2"
  // in the context, the mutation has "k1" and the log "k2".
  check(log.idempotency_key == context.idempotency_key, "log idempotency_key: the context's");
  check(log.status == event_log::CommandLogStatus::Pending, "log status");
  // A time read from a clock would also break the comparison of two equal calls in the entry
  // point.
  check(log.created_at.value == backend_relay::kFixedCreatedAt && !log.finished_at, "log times");
  check(log.trace_id == context.trace_id && log.request_id == context.request_id, "log trace and request");

  const event_log::DomainEventRecord& event = written.domain_event;
  check(event.event_id == event_id, "event id");
  check(event.workspace_id == workspace && event.aggregate_id == workspace, "event workspace");
  check(event.aggregate_type == "workspace", "event aggregate_type");
  // The suffix is added to whatever name came in, known to the routing table or not: "x" gives
  // "x_requested" although its function is "commands:unknown".
  check(event.event_type == command.name + "_requested", "event type");
  check(event.event_version == 1, "event version");
  Json payload = Json::object();
  payload["request_id"] = context.request_id;
  payload["trace_id"] = context.trace_id;
  payload["command_id"] = command.command_id;
  payload["command_name"] = command.name;
  fuzz::check_json(event.payload_json, payload, "event payload_json");
  check(event.command_log_id == log_id, "event command_log_id");
  check(event.actor_type == context.actor_type, "event actor_type");
  check(event.created_at.value == backend_relay::kFixedCreatedAt, "event created_at");
  check(event.status == event_log::EventStatus::Pending, "event status");
  check(event.trace_id == context.trace_id && event.request_id == context.request_id, "event trace and request");
  check(event.command_id == command.command_id, "event command_id");

  const wire_contract::CommandResult& result = written.result;
  check(result.ok && result.command_id == command.command_id, "result ok and command_id");
  check(result.event_ids == std::vector<std::string>{event_id}, "result event_ids");
  check(result.affected_objects ==
            std::vector<wire_contract::AffectedObject>{{.object_type = "workspace", .object_id = workspace}},
        "result affected_objects");
  check(result.revision == 1 && result.warnings.empty(), "result revision and warnings");
}

// Runs after check_records, which has proved that target_objects, event_ids and affected_objects
// each hold exactly one element; the [0] reads below rely on it.
void check_token_hidden(const BridgeContext& context, const Command& command,
                        const backend_relay::WritePipelineResult& written) {
  const auto optional = [](const std::optional<std::string>& value) { return fuzz::oracle::or_empty(value); };
  // Only the fields the bridge reads may bring the marker into an output; the carried ones never do.
  const bool elsewhere = fuzz::marker_outside_token(
      context, {command.name, command.command_id, optional(command.idempotency_key),
                names_target_workspace(command) ? optional(command.target->workspace_id) : ""});
  const backend_relay::ConvexMutationRequest& m = written.mutation;
  const event_log::CommandLogRecord& log = written.command_log;
  const event_log::DomainEventRecord& event = written.domain_event;
  fuzz::check_token_hidden(elsewhere, {m.function_name,
                                       optional(m.deployment_id),
                                       optional(m.project_id),
                                       optional(m.workspace_id),
                                       m.request_id,
                                       m.trace_id,
                                       optional(m.idempotency_key),
                                       m.actor_id,
                                       m.payload_json,
                                       backend_relay::convex_http_body(m),
                                       log.command_log_id,
                                       log.command_name,
                                       log.actor_type,
                                       log.actor_id,
                                       log.source,
                                       log.workspace_id.value,
                                       std::get<notebook_model::External>(log.target_objects[0]).value,
                                       log.payload_summary,
                                       log.refs_json,
                                       optional(log.idempotency_key),
                                       log.trace_id,
                                       log.request_id,
                                       event.event_id,
                                       event.workspace_id,
                                       event.aggregate_id,
                                       event.event_type,
                                       event.payload_json,
                                       event.command_log_id,
                                       event.actor_type,
                                       event.trace_id,
                                       event.request_id,
                                       event.command_id,
                                       written.result.command_id,
                                       written.result.event_ids[0],
                                       written.result.affected_objects[0].object_id});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const BridgeContext context = fuzz::take_context(input);
  const Command command = fuzz::take_command(input);

  const auto written = backend_relay::build_write_pipeline(context, command);
  const auto request = backend_relay::build_write_request(context, command);
  check(written == backend_relay::build_write_pipeline(context, command), "equal inputs give equal pipelines");
  check(request == backend_relay::build_write_request(context, command), "equal inputs give equal requests");

  if (const std::optional<std::string> failure = expected_failure(context, command)) {
    check(!written && !request, "the write should have failed");
    check(written.error().kind == backend_relay::BridgeErrorKind::Validation && written.error().message == *failure,
          "the pipeline's error");
    // The pipeline's error has just been matched with the oracle, so equality extends both its
    // kind and its message to the request.
    check(request.error() == written.error(), "the request's error equals the pipeline's");
    check(!fuzz::any_contains({written.error().message, backend_relay::to_string(written.error())}, fuzz::kTokenMarker),
          "an error shows the auth token");
    return 0;
  }
  check(written.has_value() && request.has_value(), "the write should have succeeded");
  // From here on, what is checked on the pipeline's mutation holds for the separately built
  // request too.
  check(*request == written->mutation, "the pipeline's mutation is build_write_request's");
  check_mutation(context, command, written->mutation);
  check_records(context, command, *written);
  check_token_hidden(context, command, *written);
  return 0;
}
