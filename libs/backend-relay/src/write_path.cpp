#include "backend_relay/write_path.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "backend_relay/validation.hpp"
#include "checks.hpp"
#include "json.hpp"
#include "notebook_model/audit.hpp"
#include "notebook_model/types.hpp"

namespace backend_relay {
namespace {

constexpr std::string_view kAggregateType = "workspace";

// The event's identifier; the command result names the event by it.
std::string event_id_of(std::string_view command_id) { return detail::concat({"evt_", command_id}); }

// The result of a carried-out write: ok, the one event, the workspace affected, revision 1. Each list is
// allocated at its final length.
wire_contract::CommandResult command_result_of(std::string_view command_id, std::string_view workspace_id) {
  wire_contract::CommandResult result{
      .ok = true,
      .command_id = std::string(command_id),
      .event_ids = {},
      .affected_objects = {},
      .revision = notebook_model::Revision::initial().value,
      .warnings = {},
  };
  result.event_ids.reserve(1);
  result.event_ids.push_back(event_id_of(command_id));
  result.affected_objects.reserve(1);
  result.affected_objects.push_back(wire_contract::AffectedObject{.object_type = std::string(kAggregateType),
                                                                  .object_id = std::string(workspace_id)});
  return result;
}

}  // namespace

std::string command_log_id_of(std::string_view command_id) { return detail::concat({"clog_", command_id}); }

event_log::CommandLogRecord build_command_log_record(std::string_view command_id, std::string_view command_name,
                                                     const BridgeContext& context, std::string_view workspace_id) {
  std::vector<notebook_model::RefLink> target_objects;
  target_objects.reserve(1);
  target_objects.emplace_back(std::in_place_type<notebook_model::External>,
                              detail::concat({"workspace:", workspace_id}));
  return event_log::CommandLogRecord{
      .command_log_id = command_log_id_of(command_id),
      .command_name = std::string(command_name),
      .actor_type = context.actor_type,
      .actor_id = context.actor_id,
      .source = context.source_channel,
      .workspace_id = notebook_model::WorkspaceId(std::string(workspace_id)),
      .target_objects = std::move(target_objects),
      .payload_summary = detail::concat(
          {"command=", command_name, ";request_id=", context.request_id, ";trace_id=", context.trace_id}),
      .refs_json = detail::render_json([&](auto& sink) {
        sink.raw(R"(["request:)");
        sink.escaped(context.request_id);
        sink.raw(R"(","trace:)");
        sink.escaped(context.trace_id);
        sink.raw(R"("])");
      }),
      .idempotency_key = context.idempotency_key,
      .status = event_log::CommandLogStatus::Pending,
      .created_at = notebook_model::Timestamp(std::string(kFixedCreatedAt)),
      .finished_at = std::nullopt,
      .trace_id = context.trace_id,
      .request_id = context.request_id,
  };
}

event_log::DomainEventRecord build_domain_event_record(std::string_view command_id, std::string_view command_name,
                                                       const BridgeContext& context, std::string_view workspace_id) {
  return event_log::DomainEventRecord{
      .event_id = event_id_of(command_id),
      .workspace_id = std::string(workspace_id),
      .aggregate_type = std::string(kAggregateType),
      .aggregate_id = std::string(workspace_id),
      .event_type = detail::concat({command_name, "_requested"}),
      .event_version = 1,
      .payload_json = detail::render_json([&](auto& sink) {
        sink.raw(R"({"request_id":)");
        sink.text(context.request_id);
        sink.raw(R"(,"trace_id":)");
        sink.text(context.trace_id);
        sink.raw(R"(,"command_id":)");
        sink.text(command_id);
        sink.raw(R"(,"command_name":)");
        sink.text(command_name);
        sink.raw("}");
      }),
      .command_log_id = command_log_id_of(command_id),
      .actor_type = context.actor_type,
      .created_at = notebook_model::Timestamp(std::string(kFixedCreatedAt)),
      .status = event_log::EventStatus::Pending,
      .trace_id = context.trace_id,
      .request_id = context.request_id,
      .command_id = std::string(command_id),
  };
}

namespace detail {
namespace {

// Builds a value where it is needed: a member or std::expected initialized from it receives the result
// of `make` directly, so that the value is built in its final place instead of being built elsewhere and
// moved there.
template <class Make>
struct BuiltInPlace {
  Make make;
  // NOLINTNEXTLINE(google-explicit-constructor): the implicit conversion is the point.
  operator std::invoke_result_t<const Make&>() const { return make(); }
};

// The checks of a write, in order (the first failure decides), and its payload JSON rendered on the way.
// The payload renders most of the texts a write reads, and its render tells whether they were all
// well-formed (a plain text, the common case, is proved so on the words it is copied from); the others
// are checked apart. Only when some text was not well-formed does the ordered check run, to name the
// first ill-formed one.
std::expected<std::string, BridgeError> check_write(const BridgeContext& context, const CommandFields& command) {
  if (auto checked = validate_command(context, command); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  RenderedJson payload = checked_payload_for_command(context, command.name);
  if (!payload.well_formed || !unrendered_texts_well_formed(texts_read_by_write(), context, command)) {
    if (auto checked = require_utf8(texts_read_by_write(), context, command); !checked) {
      return std::unexpected(std::move(checked).error());
    }
  }
  return std::move(payload.text);
}

// The workspace of a write. Presence decides, not content: a target's workspace wins even when empty.
// After check_write it is present: the target's, or else the context's, which the checks require.
const std::optional<std::string>& resolved_workspace(const BridgeContext& context, const CommandFields& command) {
  const bool target_names_workspace = command.target.has_value() && command.target->workspace_id.has_value();
  return target_names_workspace ? command.target->workspace_id : context.workspace_id;
}

// The mutation request of a command that passed check_write, with the payload JSON it rendered.
ConvexMutationRequest mutation_of(const BridgeContext& context, const CommandFields& command,
                                  std::string&& payload_json) {
  // Presence decides here too: the command's key wins even when empty.
  const std::optional<std::string>& idempotency_key =
      command.idempotency_key.has_value() ? command.idempotency_key : context.idempotency_key;
  return ConvexMutationRequest{
      .function_name = std::string(map_command_name_to_convex(command.name)),
      .deployment_id = context.deployment_id,
      .project_id = context.project_id,
      .workspace_id = resolved_workspace(context, command),
      .request_id = context.request_id,
      .trace_id = context.trace_id,
      .idempotency_key = idempotency_key,
      .actor_id = context.actor_id,
      .payload_json = std::move(payload_json),
  };
}

}  // namespace

std::expected<ConvexMutationRequest, BridgeError> build_write_request(const BridgeContext& context,
                                                                      const CommandFields& command) {
  auto payload = check_write(context, command);
  if (!payload) {
    return std::unexpected(std::move(payload).error());
  }
  return BuiltInPlace{[&] { return mutation_of(context, command, std::move(*payload)); }};
}

// The same as build_write_request followed by the records and the result of its workspace, with every
// part built in its place inside the returned result.
std::expected<WritePipelineResult, BridgeError> build_write_pipeline(const BridgeContext& context,
                                                                     const CommandFields& command) {
  auto payload = check_write(context, command);
  if (!payload) {
    return std::unexpected(std::move(payload).error());
  }
  // The request's workspace, borrowed from the inputs.
  const std::string_view workspace_id =
      *resolved_workspace(context, command);  // NOLINT(bugprone-unchecked-optional-access)
  return std::expected<WritePipelineResult, BridgeError>(
      std::in_place, BuiltInPlace{[&] { return mutation_of(context, command, std::move(*payload)); }},
      BuiltInPlace{[&] { return build_command_log_record(command.command_id, command.name, context, workspace_id); }},
      BuiltInPlace{[&] { return build_domain_event_record(command.command_id, command.name, context, workspace_id); }},
      BuiltInPlace{[&] { return command_result_of(command.command_id, workspace_id); }});
}

}  // namespace detail
}  // namespace backend_relay
