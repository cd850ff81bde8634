/*
 * Renders the command payload JSON in two independent ways, once as an nlohmann object tree that
 * is dumped and once as a stream of RapidJSON writer calls. Both functions must write the same
 * members in the same order, since the benchmark compares their texts byte for byte with the
 * bridge's. A member added to one has to be added to the other at the same place.
 */
#include "peers.hpp"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <nlohmann/json.hpp>
#include <optional>

namespace varnel_bench {
namespace {

using nlohmann::ordered_json;

// An absent value becomes an explicit null, so the member stays in the object instead of being
// left out.
ordered_json optional_text(const std::optional<std::string>& value) {
  return value.has_value() ? ordered_json(*value) : ordered_json(nullptr);
}

using RapidWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// The length is passed along because a string_view need not end in a null character.
void write_text(RapidWriter& writer, std::string_view text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void write_member(RapidWriter& writer, std::string_view key, std::string_view text) {
  writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
  write_text(writer, text);
}

// Without this overload a std::string argument would be ambiguous, as it converts equally well to
// string_view and to optional.
void write_member(RapidWriter& writer, std::string_view key, const std::string& text) {
  write_member(writer, key, std::string_view(text));
}

void write_member(RapidWriter& writer, std::string_view key, const std::optional<std::string>& value) {
  writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
  if (value.has_value()) {
    write_text(writer, *value);
  } else {
    // A key must be followed by a value, so an empty optional still writes one.
    writer.Null();
  }
}

}  // namespace

// The assignments below fix the member order, because ordered_json keeps insertion order where
// plain nlohmann::json would sort the keys.
std::string nlohmann_command_payload(const backend_relay::BridgeContext& context, std::string_view command_name) {
  ordered_json payload;
  payload["kind"] = "command";
  payload["name"] = command_name;
  payload["request_id"] = context.request_id;
  payload["trace_id"] = context.trace_id;
  payload["deployment_id"] = optional_text(context.deployment_id);
  payload["project_id"] = optional_text(context.project_id);
  payload["workspace_id"] = optional_text(context.workspace_id);
  payload["tenant_id"] = optional_text(context.tenant_id);
  payload["idempotency_key"] = optional_text(context.idempotency_key);
  // A braced list whose elements are all pairs starting with a string is read as an object, not as
  // an array.
  payload["actor"] = ordered_json{
      {"type", context.actor_type},
      {"id", context.actor_id},
      {"session_id", optional_text(context.session_id)},
  };
  payload["source"] = ordered_json{
      {"channel", context.source_channel},
      {"client", context.source_client},
  };
  return payload.dump();
}

std::string rapidjson_command_payload(const backend_relay::BridgeContext& context, std::string_view command_name) {
  rapidjson::StringBuffer buffer;
  RapidWriter writer(buffer);
  writer.StartObject();
  write_member(writer, "kind", std::string_view("command"));
  write_member(writer, "name", command_name);
  write_member(writer, "request_id", context.request_id);
  write_member(writer, "trace_id", context.trace_id);
  write_member(writer, "deployment_id", context.deployment_id);
  write_member(writer, "project_id", context.project_id);
  write_member(writer, "workspace_id", context.workspace_id);
  write_member(writer, "tenant_id", context.tenant_id);
  write_member(writer, "idempotency_key", context.idempotency_key);
  writer.Key("actor");
  writer.StartObject();
  write_member(writer, "type", context.actor_type);
  write_member(writer, "id", context.actor_id);
  write_member(writer, "session_id", context.session_id);
  writer.EndObject();
  writer.Key("source");
  writer.StartObject();
  write_member(writer, "channel", context.source_channel);
  write_member(writer, "client", context.source_client);
  writer.EndObject();
  writer.EndObject();
  // The buffer dies with this function, so its text is copied out, with the size taken from the
  // buffer.
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace varnel_bench
