// Shared fixtures of the bridge tests.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backend_relay/types.hpp"
#include "varnel_test_support/context.hpp"
#include "varnel_test_support/envelopes.hpp"

namespace backend_relay::testing {

// The typical context and envelopes, under the names these tests use.
using varnel_test_support::command_named;
using varnel_test_support::kToken;
using varnel_test_support::query_named;
using varnel_test_support::typical_context;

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
