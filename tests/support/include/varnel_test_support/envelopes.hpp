// Typical command and query envelopes of any payload, named as the case needs.
//
//   auto command = varnel_test_support::command_named("create_workspace", CreateWorkspace{.name = "demo"});
//   command.command_id = "cmd_2";  // the field the case is about
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "wire_contract/command.hpp"
#include "wire_contract/query.hpp"

namespace varnel_test_support {

// A command with the fields the bridge reads set to ordinary values: command "cmd_1", a human actor
// "user_1" without a session, the "cli" channel of "varnel-cli"; no key, target, reason, refs or flags.
template <class Payload = wire_contract::CreatePage>
wire_contract::CommandEnvelope<Payload> command_named(std::string name, Payload payload = {}) {
  return wire_contract::CommandEnvelope<Payload>{
      .name = std::move(name),
      .command_id = "cmd_1",
      .idempotency_key = std::nullopt,
      .actor = {.actor_type = "human", .actor_id = "user_1", .session_id = std::nullopt},
      .source = {.channel = "cli", .client = "varnel-cli"},
      .target = std::nullopt,
      .payload = std::move(payload),
      .reason = std::nullopt,
      .refs = {},
      .dry_run = false,
      .validate_only = false,
  };
}

// A query of the name and payload given.
template <class Payload = wire_contract::GetPage>
wire_contract::QueryEnvelope<Payload> query_named(std::string name, Payload payload = {}) {
  return wire_contract::QueryEnvelope<Payload>{.name = std::move(name), .payload = std::move(payload)};
}

}  // namespace varnel_test_support
