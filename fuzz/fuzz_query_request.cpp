// Fuzzes build_query_request with any bytes in every field of the context and the query: the result is
// either the documented request, exactly, or the one validation error a naive oracle predicts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "backend_relay/convex_http.hpp"
#include "backend_relay/read_path.hpp"
#include "bridge_expect.hpp"
#include "fuzz_input.hpp"
#include "oracle.hpp"

namespace {

using backend_relay::BridgeContext;
using Query = wire_contract::QueryEnvelope<wire_contract::GetPageMeta>;
using fuzz::check;
using fuzz::Json;

// The error the read should fail with: the validator's order, then the texts the request reads.
std::optional<std::string> expected_failure(const BridgeContext& context, const Query& query) {
  using fuzz::oracle::view_of;
  // The first list is walked to its end before the second is looked at, so a blank trace_id wins
  // over an ill-formed query name. A byte such as 0xFF is not white space, so a query name of just
  // that byte passes the blank rule and fails only as ill-formed UTF-8. An absent optional in the
  // second list is skipped. The context's actor_type, session_id and idempotency_key are in
  // neither list, so bad bytes there must not make the query fail.
  return fuzz::oracle::first_failure(
      {
          {"query name", query.name},
          {"request_id", context.request_id},
          {"trace_id", context.trace_id},
      },
      {
          {"query name", query.name},
          {"deployment_id", view_of(context.deployment_id)},
          {"project_id", view_of(context.project_id)},
          {"workspace_id", view_of(context.workspace_id)},
          {"request_id", context.request_id},
          {"trace_id", context.trace_id},
          {"actor_id", context.actor_id},
          {"tenant_id", view_of(context.tenant_id)},
          {"source_channel", context.source_channel},
          {"source_client", context.source_client},
      });
}

void check_request(const BridgeContext& context, const Query& query, const backend_relay::ConvexQueryRequest& request) {
  check(request.function_name == fuzz::oracle::query_function(query.name), "query function");
  check(request.deployment_id == context.deployment_id, "query deployment_id");
  check(request.project_id == context.project_id, "query project_id");
  // take_query draws the payload's workspace separately from the context's, so with "a" in the
  // context and "b" in the payload only "a" passes.
  check(request.workspace_id == context.workspace_id, "query workspace_id: the context's, never the payload's");
  check(request.request_id == context.request_id, "query request_id");
  check(request.trace_id == context.trace_id, "query trace_id");
  check(request.actor_id == context.actor_id, "query actor_id");
  fuzz::check_json(request.payload_json, fuzz::expected_query_payload(context, query.name), "query payload_json");

  // check_json compares the rendered text with dump(), and ordered_json keeps insertion order, so
  // these three assignments also fix the key order the body must have.
  Json body = Json::object();
  body["path"] = request.function_name;
  body["args"] = fuzz::expected_query_payload(context, query.name);
  body["format"] = "json";
  fuzz::check_json(backend_relay::convex_http_body(request), body, "convex_http_body");

  const auto optional = [](const std::optional<std::string>& value) { return fuzz::oracle::or_empty(value); };
  // An absent optional becomes an empty text, which cannot contain the marker.
  fuzz::check_token_hidden(fuzz::marker_outside_token(context, {query.name}),
                           {request.function_name, optional(request.deployment_id), optional(request.project_id),
                            optional(request.workspace_id), request.request_id, request.trace_id, request.actor_id,
                            request.payload_json, backend_relay::convex_http_body(request)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const BridgeContext context = fuzz::take_context(input);
  const Query query = fuzz::take_query(input);

  const auto request = backend_relay::build_query_request(context, query);
  check(request == backend_relay::build_query_request(context, query), "equal inputs give equal requests");

  // The oracle picks the branch, not the result, so a wrongly accepted query is caught as surely
  // as a wrongly refused one.
  if (const std::optional<std::string> failure = expected_failure(context, query)) {
    // Must precede the reads of error(), which need a failed result.
    check(!request, "the query should have failed");
    check(request.error().kind == backend_relay::BridgeErrorKind::Validation && request.error().message == *failure,
          "the query's error");
    // The message was just matched to a fixed label and suffix, so no input text can excuse a
    // marker here.
    check(!fuzz::any_contains({request.error().message, backend_relay::to_string(request.error())}, fuzz::kTokenMarker),
          "an error shows the auth token");
    return 0;
  }
  check(request.has_value(), "the query should have succeeded");
  check_request(context, query, *request);
  return 0;
}
