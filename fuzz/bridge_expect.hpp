// The payload JSON the bridge should render for a context, and the check that no output shows the
// context's auth token. Shared by the fuzz harnesses.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "backend_relay/context.hpp"
#include "fuzz_input.hpp"
#include "oracle.hpp"

namespace fuzz {

// The members both payload JSONs open with.
inline Json expected_payload_head(std::string_view kind, const backend_relay::BridgeContext& context,
                                  std::string_view name) {
  Json json = Json::object();
  json["kind"] = std::string(kind);
  json["name"] = oracle::string_of(name);
  json["request_id"] = oracle::string_of(context.request_id);
  json["trace_id"] = oracle::string_of(context.trace_id);
  json["deployment_id"] = oracle::optional_of(context.deployment_id);
  json["project_id"] = oracle::optional_of(context.project_id);
  json["workspace_id"] = oracle::optional_of(context.workspace_id);
  json["tenant_id"] = oracle::optional_of(context.tenant_id);
  return json;
}

inline Json expected_source(const backend_relay::BridgeContext& context) {
  Json source = Json::object();
  source["channel"] = oracle::string_of(context.source_channel);
  source["client"] = oracle::string_of(context.source_client);
  return source;
}

// payload_json_for_command(context, name): every value from the context but the name.
inline Json expected_command_payload(const backend_relay::BridgeContext& context, std::string_view name) {
  Json json = expected_payload_head("command", context, name);
  json["idempotency_key"] = oracle::optional_of(context.idempotency_key);
  Json actor = Json::object();
  actor["type"] = oracle::string_of(context.actor_type);
  actor["id"] = oracle::string_of(context.actor_id);
  actor["session_id"] = oracle::optional_of(context.session_id);
  json["actor"] = std::move(actor);
  json["source"] = expected_source(context);
  return json;
}

// payload_json_for_query(context, name): no key, a flat actor_id.
inline Json expected_query_payload(const backend_relay::BridgeContext& context, std::string_view name) {
  Json json = expected_payload_head("query", context, name);
  json["actor_id"] = oracle::string_of(context.actor_id);
  json["source"] = expected_source(context);
  return json;
}

// Whether some text of the context other than its auth token holds the token marker (then an output
// may hold it honestly).
inline bool marker_outside_token(const backend_relay::BridgeContext& context,
                                 std::initializer_list<std::string_view> other_inputs) {
  const auto optional = [](const std::optional<std::string>& value) { return oracle::or_empty(value); };
  return any_contains({optional(context.deployment_id), optional(context.project_id), optional(context.workspace_id),
                       context.request_id, context.trace_id, context.actor_type, context.actor_id,
                       optional(context.session_id), optional(context.tenant_id), context.source_channel,
                       context.source_client, optional(context.idempotency_key)},
                      kTokenMarker) ||
         any_contains(other_inputs, kTokenMarker);
}

// No output shows the token marker, unless an input other than the token holds it.
inline void check_token_hidden(bool marker_elsewhere, std::initializer_list<std::string_view> outputs) {
  check(marker_elsewhere || !any_contains(outputs, kTokenMarker), "an output shows the auth token");
}

}  // namespace fuzz
