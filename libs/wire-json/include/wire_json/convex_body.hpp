// SPDX-License-Identifier: MIT
// The HTTP body that calls the backend function of a command or a query: its path, the arguments the
// function receives, and the answer's format.
//
//   auto written = backend_relay::build_write_pipeline(request.context, envelope);
//   std::string body = wire_json::convex_body(request.context, written->mutation, request.command);
//   // {"path":"pages:create","args":{"kind":"command",...,"source":{...},"command":{"command_id":"cmd_1",...}},
//   //  "format":"json"}
//   post(backend_relay::kConvexMutationPath, body);
//
// The bridge's payload JSON carries the request's context and the name only, so a function given that
// alone could not act: a create_page would have no title. Arguments form 1 (ArgsForm::Form1, the
// default) is the payload JSON, unchanged and in its order, with one more member before its closing
// brace, written from the envelope the request was built from. The whole body is written in one pass:
// the payload JSON's members by the bridge's own renderer, from the context and the envelope's name
// (byte for byte the request's payload_json, which is not read), then the last member:
//
//   command: "command":{"command_id":s,
//                       "idempotency_key":s|null,  the request's resolved key (request.idempotency_key)
//                       "workspace_id":s,          the request's resolved workspace (request.workspace_id)
//                       "target":null|{"workspace_id":s|null,"page_id":s|null,"block_id":s|null},
//                       "payload":null|{"type":"<record>",<its fields>},
//                       "reason":s|null,
//                       "refs":[s,...]}
//   query:   "query":{"payload":null|{"type":"<record>",<its fields>}}
//
// The payload object is the one the envelope encoder writes (wire_json/encode.hpp): every field in
// declaration order, absent optionals null, integers as JSON numbers; null for an envelope without one
// (NoPayload). Every member is always written. Not sent: the envelope's actor and source (who acts is
// the context's, already in the payload JSON) and its flags dry_run and validate_only (a command that
// sets them is not to be sent at all; see dispatch/prepared.hpp).
//
// ArgsForm::Payload is the body as it was before form 1, the payload JSON alone, byte for byte what
// backend_relay::convex_http_body writes: for deployments whose functions take exactly that.
//
// The deployment deduplicates a mutation on the key its arguments carry (carried_idempotency_key): in
// form 1 the request's resolved key, so that two commands with keys of their own are two commands
// whatever their contexts share; in the payload form the context's key, the only one that form carries.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "backend_relay/context.hpp"
#include "backend_relay/mapping.hpp"
#include "wire_json/envelopes.hpp"

namespace wire_json {

// Which arguments a backend function receives.
enum class ArgsForm {
  // The bridge's payload JSON alone (context and name), as backend_relay::convex_http_body sends it.
  Payload,
  // Arguments form 1: the payload JSON with the "command" or "query" member above appended.
  Form1,
};

// The form sent unless the caller chooses another.
inline constexpr ArgsForm kDefaultArgsForm = ArgsForm::Form1;

// The variant name, as in "Form1".
[[nodiscard]] std::string_view to_string(ArgsForm form) noexcept;
std::ostream& operator<<(std::ostream& out, ArgsForm form);

// {"path":<function_name>,"args":<the arguments of `form`>,"format":"json"}, allocated once: written in
// one pass into a buffer on the stack and copied into a string of its size, or, when it does not fit
// there, bounded and then written into a string allocated at the bound. REQUIRES: `request` is what
// backend_relay::build_write_request (or the pipeline) built from `context` and `command`. Form 1 writes the payload
// JSON's members from `context` and the envelope's name and takes the function, the resolved key and the resolved
// workspace from `request`; the payload form sends request.payload_json as it is (backend_relay::convex_http_body), so
// a hand-built record whose payload_json is not one JSON object gives a body that is not JSON there
// (dispatch::check_request refuses such records before anything is sent).
[[nodiscard]] std::string convex_body(const backend_relay::BridgeContext& context,
                                      const backend_relay::ConvexMutationRequest& request, const AnyCommand& command,
                                      ArgsForm form = kDefaultArgsForm);

// The same for a query: REQUIRES `request` is what backend_relay::build_query_request built from
// `context` and `query`.
[[nodiscard]] std::string convex_body(const backend_relay::BridgeContext& context,
                                      const backend_relay::ConvexQueryRequest& request, const AnyQuery& query,
                                      ArgsForm form = kDefaultArgsForm);

// The idempotency key that the arguments of `form` carry for the request built from `context`, on which
// the deployment deduplicates: request.idempotency_key for Form1, context.idempotency_key for Payload.
// The result refers to one of the two.
[[nodiscard]] const std::optional<std::string>& carried_idempotency_key(
    const backend_relay::BridgeContext& context, const backend_relay::ConvexMutationRequest& request,
    ArgsForm form) noexcept;

}  // namespace wire_json
