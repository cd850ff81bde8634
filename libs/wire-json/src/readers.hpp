// SPDX-License-Identifier: MIT
// The readers of the decoded records: the context, the payload records (through their layouts), the
// envelopes and the request on a line, each from an ObjectReader over either tree. Internal to the
// library; decode.cpp is its one user.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "backend_relay/context.hpp"
#include "layouts.hpp"
#include "object_reader.hpp"
#include "wire_json/decode.hpp"
#include "wire_json/envelopes.hpp"

namespace wire_json::detail {

template <class Tree>
backend_relay::BridgeContext read_context(ObjectReader<Tree>& in) {
  backend_relay::BridgeContext context;
  context.deployment_id = in.optional_string("deployment_id");
  context.project_id = in.optional_string("project_id");
  context.workspace_id = in.optional_string("workspace_id");
  context.request_id = in.required_string("request_id");
  context.trace_id = in.required_string("trace_id");
  context.actor_type = in.required_string("actor_type");
  context.actor_id = in.required_string("actor_id");
  context.session_id = in.optional_string("session_id");
  context.tenant_id = in.optional_string("tenant_id");
  context.auth_token = in.optional_string("auth_token");
  context.source_channel = in.required_string("source_channel");
  context.source_client = in.required_string("source_client");
  context.idempotency_key = in.optional_string("idempotency_key");
  context.validate_only = in.flag("validate_only");
  context.dry_run = in.flag("dry_run");
  in.finish();
  return context;
}

// ---- payload records, read through their layouts (layouts.hpp) --------------------------------------

// Reads the member `name` into `field`, as the field's type says.
template <class Tree, class Member>
void read_field(ObjectReader<Tree>& in, Member& field, std::string_view name) {
  if constexpr (std::is_same_v<Member, std::string>) {
    field = in.required_string(name);
  } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
    field = in.optional_string(name);
  } else if constexpr (std::is_same_v<Member, std::int64_t>) {
    field = in.required_int64(name);
  } else if constexpr (std::is_same_v<Member, std::optional<std::uint64_t>>) {
    field = in.optional_uint64(name);
  } else if constexpr (std::is_same_v<Member, std::optional<std::uint32_t>>) {
    field = in.optional_uint32(name);
  } else {
    static_assert(std::is_same_v<Member, std::optional<bool>>, "a field type of layouts.hpp");
    field = in.optional_flag(name);
  }
}

// When `type` names `Record`, reads the record's fields from `in` into `out`, which then holds it, and
// rejects any other member; false (and `out` untouched) for another type.
template <class Record, class Tree, class Variant>
bool read_record_if(ObjectReader<Tree>& in, std::string_view type, Variant& out) {
  if (LayoutOf<Record>::value.type != type) {
    return false;
  }
  Record& record = out.template emplace<Record>();
  for_each_field(record, [&](auto& field, std::string_view name) { read_field(in, field, name); });
  in.finish();
  return true;
}

// The envelope's "payload": NoPayload when missing or null, else the record of `Records` its "type"
// names.
template <class Tree, class... Records>
typename PayloadRecords<Records...>::AnyPayload read_payload(ObjectReader<Tree>& envelope,
                                                             PayloadRecords<Records...> /*records*/) {
  typename PayloadRecords<Records...>::AnyPayload record = NoPayload{};
  std::optional<ObjectReader<Tree>> payload = envelope.optional_object("payload");
  if (!payload || payload->failed()) {
    return record;
  }
  const std::string type = payload->required_string("type");
  if (payload->failed()) {
    return record;
  }
  if ((read_record_if<Records>(*payload, type, record) || ...)) {
    return record;
  }
  constexpr std::array<std::string_view, sizeof...(Records)> kTypes{LayoutOf<Records>::value.type...};
  std::string expected = "expected one of";
  for (std::size_t i = 0; i < kTypes.size(); ++i) {
    expected += i == 0 ? " " : ", ";
    expected += kTypes[i];
  }
  payload->fail("type", expected);
  return record;
}

// ---- envelopes ---------------------------------------------------------------------------------------

template <class Tree, class Payload>
void read_envelope(ObjectReader<Tree>& in, CommandEnvelope<Payload>& command) {
  command.name = in.required_string("name");
  command.command_id = in.required_string("command_id");
  command.idempotency_key = in.optional_string("idempotency_key");
  ObjectReader<Tree> actor = in.required_object("actor");
  command.actor.actor_type = actor.required_string("actor_type");
  command.actor.actor_id = actor.required_string("actor_id");
  command.actor.session_id = actor.optional_string("session_id");
  actor.finish();
  ObjectReader<Tree> source = in.required_object("source");
  command.source.channel = source.required_string("channel");
  command.source.client = source.required_string("client");
  source.finish();
  if (std::optional<ObjectReader<Tree>> target = in.optional_object("target")) {
    command.target.emplace();
    command.target->workspace_id = target->optional_string("workspace_id");
    command.target->page_id = target->optional_string("page_id");
    command.target->block_id = target->optional_string("block_id");
    target->finish();
  }
  command.reason = in.optional_string("reason");
  command.refs = in.string_list("refs");
  command.dry_run = in.flag("dry_run");
  command.validate_only = in.flag("validate_only");
  in.finish();
}

template <class Tree, class Payload>
void read_envelope(ObjectReader<Tree>& in, QueryEnvelope<Payload>& query) {
  query.name = in.required_string("name");
  in.finish();
}

// Reads the payload first, since its type decides the envelope's; then the envelope's other members.
template <class Any, template <class> class Envelope, class Tree, class Records>
Any read_any(ObjectReader<Tree>& in, Records records) {
  return std::visit(
      [&](auto&& payload) -> Any {
        Envelope<std::decay_t<decltype(payload)>> envelope;
        envelope.payload = std::forward<decltype(payload)>(payload);
        read_envelope(in, envelope);
        return envelope;
      },
      read_payload(in, records));
}

template <class Tree>
AnyCommand read_command(ObjectReader<Tree>& in) {
  return read_any<AnyCommand, CommandEnvelope>(in, CommandPayloads{});
}

template <class Tree>
AnyQuery read_query(ObjectReader<Tree>& in) {
  return read_any<AnyQuery, QueryEnvelope>(in, QueryPayloads{});
}

// The request on its line, `line` its top-level object.
template <class Tree>
Request read_request(ObjectReader<Tree>& line) {
  // Whether the text holds a command; decided before the members are read, so that a text with both or
  // neither gets that message first.
  const bool has_command = line.has("command");
  const bool has_query = line.has("query");
  if (has_command == has_query) {
    line.fail_whole(has_command ? "command, query: expected exactly one of the two, not both"
                                : "command, query: missing, expected exactly one of the two");
    return CommandRequest{};
  }
  ObjectReader<Tree> context_in = line.required_object("context");
  backend_relay::BridgeContext context = read_context(context_in);
  if (has_command) {
    ObjectReader<Tree> command_in = line.required_object("command");
    AnyCommand command = read_command(command_in);
    static_cast<void>(line.member("query"));  // a null "query" beside the command means none
    line.finish();
    return CommandRequest{.context = std::move(context), .command = std::move(command)};
  }
  ObjectReader<Tree> query_in = line.required_object("query");
  AnyQuery query = read_query(query_in);
  static_cast<void>(line.member("command"));
  line.finish();
  return QueryRequest{.context = std::move(context), .query = std::move(query)};
}

}  // namespace wire_json::detail
