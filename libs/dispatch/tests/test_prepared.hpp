// Commands and queries filled in by hand, as a caller without dispatch/prepare.hpp fills them in:
// arguments form 1, the key that body carries, the flags of the envelope and the context. They carry no
// BridgeBuilt mark, so the Sender checks them in full.
#pragma once

#include <optional>
#include <string>

#include "backend_relay/read_path.hpp"
#include "backend_relay/write_path.hpp"
#include "dispatch/prepared.hpp"
#include "wire_json/convex_body.hpp"

namespace dispatch::testing {

template <class Payload>
PreparedCommand prepared(const backend_relay::BridgeContext& context,
                         const wire_contract::CommandEnvelope<Payload>& envelope) {
  auto written = *backend_relay::build_write_pipeline(context, envelope);
  std::string body = wire_json::convex_body(context, written.mutation, wire_json::AnyCommand(envelope));
  std::optional<std::string> key =
      wire_json::carried_idempotency_key(context, written.mutation, wire_json::ArgsForm::Form1);
  return {.written = std::move(written),
          .body = std::move(body),
          .idempotency_key = std::move(key),
          .check_only = check_only_of(context, envelope)};
}

template <class Payload>
PreparedQuery prepared(const backend_relay::BridgeContext& context,
                       const wire_contract::QueryEnvelope<Payload>& envelope) {
  auto request = *backend_relay::build_query_request(context, envelope);
  std::string body = wire_json::convex_body(context, request, wire_json::AnyQuery(envelope));
  return {.request = std::move(request), .body = std::move(body)};
}

}  // namespace dispatch::testing
