// Requests for the tests of wire_json and varnel-relay, built as JSON values so that each case states only what it
// changes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace wire_json::testing {

using nlohmann::json;

// The auth token of every context below; it must never appear in any output.
inline constexpr const char* kToken = "tok-SECRET-91c4";

// A context with every field set.
inline json full_context() {
  return {
      {"deployment_id", "dep_1"},      {"project_id", "proj_1"},    {"workspace_id", "ws_1"},
      {"request_id", "req_1"},         {"trace_id", "trace_1"},     {"actor_type", "human"},
      {"actor_id", "user_1"},          {"session_id", "session_1"}, {"tenant_id", "tenant_1"},
      {"auth_token", kToken},          {"source_channel", "cli"},   {"source_client", "varnel-cli"},
      {"idempotency_key", "idem_ctx"},
  };
}

// A create_page command with every envelope member set.
inline json full_command() {
  return {
      {"name", "create_page"},
      {"command_id", "cmd_1"},
      {"idempotency_key", "idem_cmd"},
      {"actor", {{"actor_type", "human"}, {"actor_id", "user_1"}, {"session_id", "session_1"}}},
      {"source", {{"channel", "cli"}, {"client", "varnel-cli"}}},
      {"target", {{"workspace_id", "ws_1"}, {"page_id", "page_1"}, {"block_id", "block_1"}}},
      {"payload", {{"type", "CreatePage"}, {"title", "第一页"}, {"parent_page_id", "page_0"}, {"position", "a0"}}},
      {"reason", "整理"},
      {"refs", {"checklist:c3", "ticket:7"}},
      {"dry_run", true},
      {"validate_only", true},
  };
}

// A get_page query.
inline json full_query() { return {{"name", "get_page"}, {"payload", {{"type", "GetPage"}, {"page_id", "page_1"}}}}; }

inline json command_line() { return {{"context", full_context()}, {"command", full_command()}}; }
inline json query_line() { return {{"context", full_context()}, {"query", full_query()}}; }

}  // namespace wire_json::testing
