// SPDX-License-Identifier: MIT
// Routing tables, request records and payload JSON of the storage bridge.
//
//   backend_relay::map_command_name_to_convex("create_page");   // "pages:create"
//   backend_relay::map_query_name_to_convex("get_page");        // "pages:get"
//   backend_relay::json_opt(std::nullopt);                      // null
//   backend_relay::payload_json_for_query(context, "get_page");
//   // {"kind":"query","name":"get_page","request_id":"req_1",...,"source":{"channel":"cli","client":"varnel-cli"}}
//
// Routing compares whole names byte for byte, case-sensitively and without trimming; a name outside a
// table is no error and routes to the table's fallback. JSON is written in a fixed key order with no
// white space between tokens; every text is escaped as JSON requires (quotation mark, reverse solidus,
// control characters) and otherwise copied byte for byte. The renderers never fail: a text that is not
// well-formed UTF-8 has each ill-formed sequence written as U+FFFD, so the output is always valid JSON.
// (The request builders reject such text before rendering it.)
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend_relay/context.hpp"

namespace backend_relay {

// A write prepared for the backend: call mutation `function_name` with `payload_json` as its argument.
// Owns all its strings.
struct ConvexMutationRequest {
  // The mutation function, "module:function", chosen from the command name.
  std::string function_name;
  // The context's deployment.
  std::optional<std::string> deployment_id = std::nullopt;
  // The context's project.
  std::optional<std::string> project_id = std::nullopt;
  // The resolved workspace: the command target's when present (even empty), else the context's.
  // Always present in a built request.
  std::optional<std::string> workspace_id = std::nullopt;
  // The context's request identifier.
  std::string request_id;
  // The context's trace identifier.
  std::string trace_id;
  // The resolved key: the envelope's when present (even empty), else the context's, else absent.
  std::optional<std::string> idempotency_key = std::nullopt;
  // The context's actor.
  std::string actor_id;
  // The command payload JSON (payload_json_for_command).
  std::string payload_json;

  friend bool operator==(const ConvexMutationRequest&, const ConvexMutationRequest&) = default;
};

// A read prepared for the backend: call query `function_name` with `payload_json` as its argument.
// Owns all its strings; every optional is copied from the context as it is.
struct ConvexQueryRequest {
  // The query function, "module:function", chosen from the query name.
  std::string function_name;
  // The context's deployment.
  std::optional<std::string> deployment_id = std::nullopt;
  // The context's project.
  std::optional<std::string> project_id = std::nullopt;
  // The context's workspace (never the payload's).
  std::optional<std::string> workspace_id = std::nullopt;
  // The context's request identifier.
  std::string request_id;
  // The context's trace identifier.
  std::string trace_id;
  // The context's actor.
  std::string actor_id;
  // The query payload JSON (payload_json_for_query).
  std::string payload_json;

  friend bool operator==(const ConvexQueryRequest&, const ConvexQueryRequest&) = default;
};

// The mutation function for a command name:
//   create_workspace -> workspaces:create          create_page -> pages:create
//   documents.save -> documents:updateContent      documents.title.update -> documents:updateTitle
//   documents.stats.update -> documents:updateStats
//   documents.options.update -> documents:updateOptions
//   insert_block -> blocks:insert   update_block -> blocks:update
//   move_block -> blocks:move       delete_block -> blocks:delete
//   any other name -> commands:unknown
// The result refers to static text.
[[nodiscard]] std::string_view map_command_name_to_convex(std::string_view command_name) noexcept;

// The query function for a query name:
//   documents.meta.get -> documents:getMeta    documents.content.get -> documents:getContent
//   get_page -> pages:get                      list_page_blocks -> blocks:list_by_page
//   search_pages -> search:pages               search_blocks -> search:blocks
//   any other name -> queries:unknown
// The result refers to static text.
[[nodiscard]] std::string_view map_query_name_to_convex(std::string_view query_name) noexcept;

// One row of a routing table: a protocol name, the backend function, "module:function", it selects,
// and the payload record that function takes, as the "type" member of a payload's JSON names it
// ("CreatePage"; the codec's strict routing check holds a payload to it). All refer to static text.
struct Route {
  std::string_view name;
  std::string_view function;
  std::string_view payload;

  friend bool operator==(const Route&, const Route&) = default;
};

// The function a command name outside the command routing table routes to (it refuses every call).
inline constexpr std::string_view kUnknownCommandFunction = "commands:unknown";
// The function a query name outside the query routing table routes to (it refuses every call).
inline constexpr std::string_view kUnknownQueryFunction = "queries:unknown";

// The rows of the command routing table, in the order map_command_name_to_convex tries them, for
// listings and documentation: map_command_name_to_convex(row.name) == row.function for every row, and
// any other name gives kUnknownCommandFunction. The span refers to static storage.
[[nodiscard]] std::span<const Route> command_routes() noexcept;

// The rows of the query routing table, as command_routes gives those of the command table; any other
// name gives kUnknownQueryFunction.
[[nodiscard]] std::span<const Route> query_routes() noexcept;

// The JSON form of an optional text: null when absent, a JSON string when present ("" when empty).
[[nodiscard]] std::string json_opt(const std::optional<std::string>& value);

// The command payload JSON: an object with, in order, "kind":"command", "name" (`command_name`),
// "request_id", "trace_id", "deployment_id", "project_id", "workspace_id", "tenant_id",
// "idempotency_key", "actor":{"type","id","session_id"} and "source":{"channel","client"}, every value
// but the name from `context` (its own workspace and key, not a command's). Optionals go through
// json_opt.
[[nodiscard]] std::string payload_json_for_command(const BridgeContext& context, std::string_view command_name);

// The query payload JSON: as the command's, but "kind":"query", no "idempotency_key", and a flat
// "actor_id" in place of the "actor" object.
[[nodiscard]] std::string payload_json_for_query(const BridgeContext& context, std::string_view query_name);

}  // namespace backend_relay
