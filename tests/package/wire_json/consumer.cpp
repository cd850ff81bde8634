// Decodes a request line, runs it through the bridge and writes the records as JSON.
#include <iostream>
#include <string>
#include <variant>

#include "backend_relay/write_path.hpp"
#include "wire_json/wire_json.hpp"

int main() {
  // The context carries an auth token on purpose: the checks below look for that same text in the
  // output.
  const auto request = wire_json::decode_request(
      R"({"context":{"request_id":"req_1","trace_id":"trace_1","actor_type":"human","actor_id":"user_1",)"
      R"("source_channel":"cli","source_client":"consumer","workspace_id":"ws_1","auth_token":"tok_consumer"},)"
      R"("command":{"name":"create_page","command_id":"cmd_1","actor":{"actor_type":"human","actor_id":"user_1"},)"
      R"("source":{"channel":"cli","client":"consumer"},"payload":{"type":"CreatePage","title":"第一页"}}})",
      wire_json::DecodeOptions{.strict_routing = true});
  if (!request) {
    std::cerr << request.error() << '\n';
    return 1;
  }
  // A line with a "command" member decodes to the CommandRequest alternative; std::get would throw
  // std::bad_variant_access on another one.
  const auto& write = std::get<wire_json::CommandRequest>(*request);
  // The generic lambda is compiled once per payload type, and std::visit needs the same return
  // type from each.
  const auto built = std::visit(
      [&](const auto& command) { return backend_relay::build_write_pipeline(write.context, command); }, write.command);
  if (!built) {
    std::cerr << wire_json::to_json(built.error()) << '\n';
    return 1;
  }
  const std::string json = wire_json::to_json(*built);
  // The output must name the routed function for create_page and must not carry the token given in
  // the context.
  if (json.find(R"("function_name":"pages:create")") == std::string::npos ||
      json.find("tok_consumer") != std::string::npos) {
    std::cerr << "unexpected output: " << json << '\n';
    return 1;
  }
  const auto refused = wire_json::decode_command(R"({"name":"x","name":"y"})");
  // The test for a value comes first, because error() may be read only when decoding failed.
  if (refused || refused.error().message != "name: given more than once") {
    std::cerr << "a repeated member was not refused\n";
    return 1;
  }
  std::cout << json << "\nvarnel consumer: ok\n";
  return 0;
}
