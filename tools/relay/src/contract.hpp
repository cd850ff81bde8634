// The contract between this sender and a deployment's functions, as data: what `varnel-relay
// --commands --json` prints and deployment/contract.json holds (a test keeps the two equal, and the
// deployment's tests hold its functions to the file).
//
//   {
//     "routes": [
//       {"name": "create_page", "kind": "mutation", "function": "pages:create", "record": "CreatePage",
//        "members": [{"name": "title", "type": "String", "nullable": false}, ...]},
//       ...
//     ],
//     "fallbacks": [{"kind": "mutation", "function": "commands:unknown"}, ...],
//     "refusal_kinds": ["Unauthorized", "Conflict", "NotFound", "Rejected"],
//     "initial_revision": 1
//   }
//
// Each route is a row of the bridge's routing tables (commands are mutations, queries are queries), in
// table order, with the members of its payload record after "type" in the order the codec writes them
// (wire_json::payload_members); a name outside the tables goes to its table's fallback, which refuses
// it. The refusal kinds are those the sender reads from a function's errorData
// (dispatch::kRefusalKinds); the initial revision is the domain's first (Revision::initial()).
#pragma once

#include <string>

namespace varnel_relay {

// The contract as JSON text: two-space indentation, one route per line with its members below it, a
// newline at the end. The same text on every call.
[[nodiscard]] std::string contract_json();

}  // namespace varnel_relay
