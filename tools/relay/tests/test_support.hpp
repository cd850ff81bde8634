// The requests of the wire_json tests, used by the relay's tests too.
#pragma once

#include <string>

#include "../../../libs/wire-json/tests/test_support.hpp"

namespace varnel_relay {
namespace testing = wire_json::testing;

// One command line of workspace `workspace`, told apart by `n`: its request "req_<n>", its command
// "cmd_<n>", and, when keyed, the context's key "idem_<n>", which the command, having none of its own,
// carries; to be applied (neither flag set).
inline nlohmann::json numbered_command(int n, const std::string& workspace, bool keyed) {
  nlohmann::json context = testing::full_context();
  context["workspace_id"] = workspace;
  context["request_id"] = "req_" + std::to_string(n);
  context["idempotency_key"] = keyed ? nlohmann::json("idem_" + std::to_string(n)) : nlohmann::json(nullptr);
  nlohmann::json envelope = testing::full_command();
  envelope["command_id"] = "cmd_" + std::to_string(n);
  envelope["idempotency_key"] = nullptr;
  envelope["target"] = {{"workspace_id", workspace}};
  envelope["dry_run"] = false;
  envelope["validate_only"] = false;
  return {{"context", context}, {"command", envelope}};
}
}  // namespace varnel_relay
