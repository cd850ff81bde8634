// Shared fixtures of the bridge tests.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "backend_relay/context.hpp"
#include "backend_relay/types.hpp"
#include "wire_contract/command.hpp"
#include "wire_contract/query.hpp"

namespace backend_relay::testing {

inline constexpr const char* kToken = "tok-SECRET-7f3a";

// The typical request context: every field set, both flags false.
inline BridgeContext typical_context() {
  return BridgeContext{
      .deployment_id = "dep_1",
      .project_id = "proj_1",
      .workspace_id = "ws_1",
      .request_id = "req_1",
      .trace_id = "trace_1",
      .actor_type = "human",
      .actor_id = "user_1",
      .session_id = "session_1",
      .tenant_id = "tenant_1",
      .auth_token = kToken,
      .source_channel = "cli",
      .source_client = "varnel-cli",
      .idempotency_key = "idem_ctx",
      .validate_only = false,
      .dry_run = false,
  };
}

// A command of any payload with the fields the bridge reads set to ordinary values.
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

template <class Payload = wire_contract::GetPage>
wire_contract::QueryEnvelope<Payload> query_named(std::string name, Payload payload = {}) {
  return wire_contract::QueryEnvelope<Payload>{.name = std::move(name), .payload = std::move(payload)};
}

// Parses with a strict parser that keeps the members' order; fails the test on text that is not JSON.
inline nlohmann::ordered_json parse_json(const std::string& text) {
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << text;
  return parsed;
}

// The member names of a parsed object, in order.
inline std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) {
    keys.push_back(item.key());
  }
  return keys;
}

// The JSON value an optional text must render as.
inline nlohmann::ordered_json json_of(const std::optional<std::string>& value) {
  return value.has_value() ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Asserts that `result` failed with kind Validation and exactly `message`.
template <class T>
void expect_validation_error(const std::expected<T, BridgeError>& result, const std::string& message) {
  ASSERT_FALSE(result.has_value()) << "expected the error \"" << message << "\"";
  EXPECT_EQ(result.error().kind, BridgeErrorKind::Validation);
  EXPECT_EQ(result.error().message, message);
}

// Asserts that `result` succeeded when `message` is null, and otherwise failed as expect_validation_error
// says.
template <class T>
void expect_outcome(const std::expected<T, BridgeError>& result, const char* message) {
  if (message == nullptr) {
    EXPECT_TRUE(result.has_value()) << result.error();
  } else {
    expect_validation_error(result, message);
  }
}

}  // namespace backend_relay::testing
