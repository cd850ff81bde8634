// SPDX-License-Identifier: MIT
// What a caller sends to the backend's HTTP API for a prepared request.
//
//   auto request = backend_relay::build_query_request(context, query);
//   post(backend_relay::kConvexQueryPath, backend_relay::convex_http_body(*request));
//   // {"path":"pages:get","args":{"kind":"query",...},"format":"json"}
//
// The body names the function, carries the payload JSON unchanged as the single argument, and asks for
// a JSON answer. Sending it (address, credentials, retries) is the caller's business.
#pragma once

#include <string>
#include <string_view>

#include "backend_relay/mapping.hpp"

namespace backend_relay {

// Where a mutation request is POSTed, relative to the deployment's address.
inline constexpr std::string_view kConvexMutationPath = "/api/mutation";
// Where a query request is POSTed, relative to the deployment's address.
inline constexpr std::string_view kConvexQueryPath = "/api/query";

// {"path":<function_name>,"args":<payload_json>,"format":"json"}
// REQUIRES: `request` is as build_write_request or build_query_request built it: payload_json is one
// JSON object and function_name valid UTF-8. payload_json is written as it is, not checked: a
// hand-built record with an empty or other payload_json gives a body that is not JSON (an empty one
// gives {"path":"","args":,"format":"json"}), so a caller that sends records it did not get from the
// bridge checks them first.
[[nodiscard]] std::string convex_http_body(const ConvexMutationRequest& request);
[[nodiscard]] std::string convex_http_body(const ConvexQueryRequest& request);

}  // namespace backend_relay
