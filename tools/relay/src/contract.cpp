/*
 * Builds the contract as one string, appended from front to back, with no JSON tree in between.
 * The rows come from the bridge's routing tables and the codec's member lists, and the limits and
 * refusal kinds from the dispatch constants, so a change there changes this text. contract_json
 * writes the layout and the fixed keys, while the helpers append quoted texts, name and value
 * pairs, and whole routes.
 */
#include "contract.hpp"

#include <span>
#include <string>
#include <string_view>

#include "backend_relay/mapping.hpp"
#include "backend_relay/types.hpp"
#include "dispatch/answer.hpp"
#include "dispatch/batch.hpp"
#include "notebook_model/types.hpp"
#include "varnel_text/json_escape.hpp"
#include "wire_json/routing.hpp"

namespace varnel_relay {
namespace {

// Names and values both pass through here, so the quotes added at either end are the sole
// unescaped ones.
void append_text(std::string& out, std::string_view text) {
  out += '"';
  varnel::text::append_json_escaped(out, text);
  out += '"';
}

// `"name": "value"`.
void append_member(std::string& out, std::string_view name, std::string_view value) {
  append_text(out, name);
  out += ": ";
  append_text(out, value);
}

// The caller owns `first` because two tables share one array: the first query row needs a comma
// when a command row precedes it, and none when the command table is empty.
void append_routes(std::string& out, std::span<const backend_relay::Route> routes, std::string_view kind, bool& first) {
  for (const backend_relay::Route& route : routes) {
    out += first ? "\n    {" : ",\n    {";
    first = false;
    append_member(out, "name", route.name);
    out += ", ";
    append_member(out, "kind", kind);
    out += ", ";
    append_member(out, "function", route.function);
    out += ", ";
    append_member(out, "record", route.payload);
    out += ", \"members\": [";
    bool first_member = true;
    for (const wire_json::PayloadMember& member : wire_json::payload_members(route.payload)) {
      out += first_member ? "\n      {" : ",\n      {";
      first_member = false;
      append_member(out, "name", member.name);
      out += ", ";
      append_member(out, "type", wire_json::to_string(member.type));
      out += member.nullable ? ", \"nullable\": true}" : ", \"nullable\": false}";
    }
    // A record without members closes on the same line as "members": []; otherwise the bracket
    // goes on a line of its own below the last member.
    out += first_member ? "]}" : "\n    ]}";
  }
}

}  // namespace

std::string contract_json() {
  std::string out = "{\n  \"routes\": [";
  bool first = true;
  append_routes(out, backend_relay::command_routes(), "mutation", first);
  append_routes(out, backend_relay::query_routes(), "query", first);
  out += "\n  ],\n  \"fallbacks\": [\n    {";
  append_member(out, "kind", "mutation");
  out += ", ";
  append_member(out, "function", backend_relay::kUnknownCommandFunction);
  out += "},\n    {";
  append_member(out, "kind", "query");
  out += ", ";
  append_member(out, "function", backend_relay::kUnknownQueryFunction);
  out += "}\n  ],\n  \"batch\": {";
  append_member(out, "kind", "mutation");
  out += ", ";
  append_member(out, "function", dispatch::kBatchFunction);
  // The two limits are written as bare JSON numbers, which is why they bypass append_member, whose
  // values are quoted.
  out += ", \"max_commands\": " + std::to_string(dispatch::kMaxBatchCommands);
  out += ", \"max_bytes\": " + std::to_string(dispatch::kMaxBatchBytes);
  out += "},\n  \"refusal_kinds\": [";
  bool first_kind = true;
  for (const backend_relay::BridgeErrorKind kind : dispatch::kRefusalKinds) {
    out += first_kind ? "" : ", ";
    first_kind = false;
    append_text(out, backend_relay::to_string(kind));
  }
  out += "],\n  \"initial_revision\": ";
  out += std::to_string(notebook_model::Revision::initial().value);
  out += "\n}\n";
  return out;
}

}  // namespace varnel_relay
