// The one step from a decoded request line to what the Sender and the Pipeline send: the bridge's checks
// and records, the HTTP body, the key that body carries, and the flags.
//
//   wire_json::Decoder decoder;
//   auto request = decoder.decode_request(line);                  // {"context":{...},"command":{...}}
//   auto& command_request = std::get<wire_json::CommandRequest>(*request);
//   auto command = dispatch::prepare_command(command_request, wire_json::ArgsForm::Form1);
//   if (!command) { command.error().message; }                    // the bridge refused it: nothing to send
//   pipeline->submit(key, command_request.context, *std::move(command), done);
//
// prepare_command runs backend_relay::build_write_pipeline on the request's context and envelope (its
// checks, once), writes the body with wire_json::convex_body in the form asked for, and sets the key
// that body carries (wire_json::carried_idempotency_key) and the flag that only asks for checks
// (check_only_of). The record carries the mark BridgeBuilt (prepared.hpp), so the Sender does not check
// its request and body again; what it still checks is the auth_token of the context it is given, which
// the bridge never reads (check_auth_token): a caller that wants that refusal in its own form checks
// the token first. prepare_query does the same with build_query_request. Each output is allocated once
// (the bridge's records, then the body: wire_json/convex_body.hpp).
#pragma once

#include <expected>

#include "backend_relay/types.hpp"
#include "dispatch/prepared.hpp"
#include "wire_json/convex_body.hpp"
#include "wire_json/envelopes.hpp"

namespace dispatch {

// The command of `request` ready to send, with its body in `form`, or the bridge's refusal (Validation,
// as build_write_pipeline gives it).
[[nodiscard]] std::expected<PreparedCommand, backend_relay::BridgeError> prepare_command(
    const wire_json::CommandRequest& request, wire_json::ArgsForm form = wire_json::kDefaultArgsForm);

// The query of `request` ready to send, with its body in `form`, or the bridge's refusal.
[[nodiscard]] std::expected<PreparedQuery, backend_relay::BridgeError> prepare_query(
    const wire_json::QueryRequest& request, wire_json::ArgsForm form = wire_json::kDefaultArgsForm);

}  // namespace dispatch
