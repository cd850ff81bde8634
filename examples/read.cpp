// One read: a query and its request context become the query request a caller sends to Convex.
//
//   $ ./read
//   POST /api/query
//   {"path":"pages:get","args":{"kind":"query","name":"get_page",...},"format":"json"}
//   ...
#include <iostream>

#include "backend_relay/backend_relay.hpp"
#include "wire_contract/wire_contract.hpp"
#include "wire_json/convex_body.hpp"

int main() {
  // A read needs request and trace identifiers; workspace and actor are carried when the caller has them.
  const backend_relay::BridgeContext context{
      .deployment_id = "dep_1",
      .project_id = "proj_1",
      .workspace_id = "ws_1",
      .request_id = "req_2",
      .trace_id = "trace_2",
      .actor_type = "human",
      .actor_id = "user_1",
      .tenant_id = "tenant_1",
      .source_channel = "next-route",
      .source_client = "varnel-web",
  };
  const wire_contract::QueryEnvelope<wire_contract::GetPage> query{
      .name = "get_page", .payload = {.page_id = "page_1"},  // travels unread: the bridge routes by the name alone
  };

  const auto request = backend_relay::build_query_request(context, query);
  if (!request) {
    std::cerr << request.error() << '\n';
    return 1;
  }
  // POST this body to the deployment's /api/query: the payload JSON with the query's payload.
  std::cout << "POST " << backend_relay::kConvexQueryPath << '\n'
            << wire_json::convex_body(context, *request, wire_json::AnyQuery(query)) << "\n\n";
  std::cout << "function " << request->function_name << " for request " << request->request_id << " in "
            << request->workspace_id.value_or("(no workspace)") << '\n';

  // Names outside the routing table are no error: they go to the fallback function.
  std::cout << "unknown query routes to " << backend_relay::map_query_name_to_convex("get_everything") << '\n';
  // A query without a request identifier is refused.
  auto anonymous = context;
  anonymous.request_id = "";
  std::cout << "blank request_id: " << backend_relay::build_query_request(anonymous, query).error() << '\n';
  return 0;
}
