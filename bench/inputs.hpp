// The inputs every benchmark runs on: a context, a command and a query, in two flavours.
#pragma once

#include <string>

#include "backend_relay/context.hpp"
#include "wire_contract/command.hpp"
#include "wire_contract/query.hpp"

namespace varnel_bench {

// One set of inputs for the bridge's operations.
struct Scenario {
  // Names the scenario in benchmark names, as in "typical".
  std::string label;
  backend_relay::BridgeContext context;
  wire_contract::CommandEnvelope<wire_contract::CreatePage> command;
  wire_contract::QueryEnvelope<wire_contract::GetPage> query;
};

// The everyday request: short ASCII identifiers that need no escaping, as a command-line client sends.
[[nodiscard]] Scenario typical_scenario();

// Every text holds Chinese characters and quotation marks, reverse solidi or line breaks, so that every
// rendered value needs escaping.
[[nodiscard]] Scenario escaped_scenario();

}  // namespace varnel_bench
