// SPDX-License-Identifier: MIT
// The read path: a query and its context become the backend query request.
//
//   auto request = backend_relay::build_query_request(context, query);
//   if (request) send(request->function_name, request->payload_json);
#pragma once

#include <expected>

#include "backend_relay/context.hpp"
#include "backend_relay/detail/envelope.hpp"
#include "backend_relay/mapping.hpp"
#include "backend_relay/types.hpp"
#include "wire_contract/query.hpp"

namespace backend_relay {

// Builds the query request for `query`:
// - the checks of validate_query_envelope, then every text the request reads (the name and the
//   context's deployment, project, workspace, request, trace, actor, tenant, source channel and client)
//   must be well-formed UTF-8, or the error is "<label> 不是有效的 UTF-8" ("query name" or the field's
//   name);
// - `function_name` from map_query_name_to_convex(query.name);
// - deployment, project, workspace, request, trace and actor copied from the context as they are;
// - `payload_json` = payload_json_for_query(context, query.name).
// Only the envelope's name is read; the payload, and so its page and workspace, never are.
template <class Payload>
[[nodiscard]] std::expected<ConvexQueryRequest, BridgeError> build_query_request(
    const BridgeContext& context, const wire_contract::QueryEnvelope<Payload>& query);

// ---- implementation details -------------------------------------------------------------------------

namespace detail {
[[nodiscard]] std::expected<ConvexQueryRequest, BridgeError> build_query_request(const BridgeContext& context,
                                                                                 const QueryFields& query);
}  // namespace detail

template <class Payload>
std::expected<ConvexQueryRequest, BridgeError> build_query_request(const BridgeContext& context,
                                                                   const wire_contract::QueryEnvelope<Payload>& query) {
  return detail::build_query_request(context, detail::fields_of(query));
}

}  // namespace backend_relay
