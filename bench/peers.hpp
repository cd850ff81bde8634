// The command payload JSON as a user would render it with a JSON library instead of the bridge: the same
// members in the same order, from the same context and command name.
#pragma once

#include <string>
#include <string_view>

#include "backend_relay/context.hpp"

namespace varnel_bench {

// Builds an nlohmann::ordered_json object and dumps it (no indentation, non-ASCII text kept).
[[nodiscard]] std::string nlohmann_command_payload(const backend_relay::BridgeContext& context,
                                                   std::string_view command_name);

// Streams the members through RapidJSON's Writer into a StringBuffer and copies the text out.
[[nodiscard]] std::string rapidjson_command_payload(const backend_relay::BridgeContext& context,
                                                    std::string_view command_name);

}  // namespace varnel_bench
