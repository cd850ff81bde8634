// SPDX-License-Identifier: MIT
// The one writer of the payload JSON's members: payload_json_for_command and payload_json_for_query
// (mapping.hpp) are these heads and a closing brace, and wire_json's HTTP body of arguments form 1
// writes the same head and then its own last member, in one pass. Internal: for the libraries of this
// project, not part of the API.
//
// A head is the payload JSON without its closing brace:
//   {"kind":"command","name":...,"request_id":...,...,"source":{"channel":...,"client":...}
// A renderer writes it into a sink of the project's JSON writer, which provides
//   sink.raw(text)        text written as it is
//   sink.text(text)       a JSON string: the text escaped between quotation marks
//   sink.optional(value)  sink.text(*value) when present, otherwise null
// Every call writes the same sequence of pieces for the same context, so that a sink that first bounds
// the output and one that then writes it agree.
#pragma once

#include <string_view>

#include "backend_relay/context.hpp"

namespace backend_relay::detail {

// The members both heads open with: the kind, the name, then the context's request, trace, deployment,
// project, workspace and tenant. `opening` is the text up to the name's value.
template <class Sink>
[[gnu::always_inline]] inline void render_payload_opening(Sink& sink, std::string_view opening,
                                                          const BridgeContext& context, std::string_view name) {
  sink.raw(opening);
  sink.text(name);
  sink.raw(R"(,"request_id":)");
  sink.text(context.request_id);
  sink.raw(R"(,"trace_id":)");
  sink.text(context.trace_id);
  sink.raw(R"(,"deployment_id":)");
  sink.optional(context.deployment_id);
  sink.raw(R"(,"project_id":)");
  sink.optional(context.project_id);
  sink.raw(R"(,"workspace_id":)");
  sink.optional(context.workspace_id);
  sink.raw(R"(,"tenant_id":)");
  sink.optional(context.tenant_id);
}

// The member both heads end with, the "source" object (the head's own closing brace not written).
template <class Sink>
[[gnu::always_inline]] inline void render_payload_source(Sink& sink, const BridgeContext& context) {
  sink.raw(R"(,"source":{"channel":)");
  sink.text(context.source_channel);
  sink.raw(R"(,"client":)");
  sink.text(context.source_client);
  sink.raw("}");
}

// The head of a command's payload JSON: the opening members, the idempotency key, the actor, the source.
template <class Sink>
[[gnu::always_inline]] inline void render_command_payload_head(Sink& sink, const BridgeContext& context,
                                                               std::string_view command_name) {
  render_payload_opening(sink, R"({"kind":"command","name":)", context, command_name);
  sink.raw(R"(,"idempotency_key":)");
  sink.optional(context.idempotency_key);
  sink.raw(R"(,"actor":{"type":)");
  sink.text(context.actor_type);
  sink.raw(R"(,"id":)");
  sink.text(context.actor_id);
  sink.raw(R"(,"session_id":)");
  sink.optional(context.session_id);
  sink.raw("}");
  render_payload_source(sink, context);
}

// The head of a query's payload JSON: the opening members, the actor, the source.
template <class Sink>
[[gnu::always_inline]] inline void render_query_payload_head(Sink& sink, const BridgeContext& context,
                                                             std::string_view query_name) {
  render_payload_opening(sink, R"({"kind":"query","name":)", context, query_name);
  sink.raw(R"(,"actor_id":)");
  sink.text(context.actor_id);
  render_payload_source(sink, context);
}

}  // namespace backend_relay::detail
