// SPDX-License-Identifier: MIT
// Encoding the records of the libraries as compact JSON.
//
//   auto written = backend_relay::build_write_pipeline(context, command);
//   std::string body = wire_json::to_json(*written);
//   // {"mutation":{"function_name":"pages:create",...},"command_log":{...},"domain_event":{...},"result":{...}}
//   wire_json::append_json(out, written->result);  // appends {"ok":true,"command_id":"cmd_1",...}
//
// Every record is one JSON object with all its fields, in declaration order, under their field names,
// with no white space: absent optionals as null, enumerations by their variant name, Timestamp and
// WorkspaceId as their text, a RefLink as {"<kind>":"<text>"}, an AccessDecision as {"decision":"Allow"}
// or {"decision":"Deny","reason":"<reason>"}. Texts go through the text module's escaper: `"`, `\` and
// control characters are escaped, every other byte is copied, and each ill-formed UTF-8 subsequence is
// written as U+FFFD, so that every output is valid JSON. A payload JSON text (payload_json, refs_json)
// is written as a string, like every other text.
//
// Envelopes and contexts are written in the form wire_json/decode.hpp reads, so that decoding what
// these functions wrote gives the record back; a BridgeContext's auth_token is never written (it is
// left out, and decodes as absent).
//
// to_json allocates its result once; append_json grows `out` at most once.
#pragma once

#include <string>

#include "backend_relay/context.hpp"
#include "backend_relay/mapping.hpp"
#include "backend_relay/types.hpp"
#include "backend_relay/write_path.hpp"
#include "event_log/command_log.hpp"
#include "event_log/domain_event.hpp"
#include "wire_contract/command.hpp"
#include "wire_contract/governance.hpp"
#include "wire_json/envelopes.hpp"

namespace wire_json {

// Appends the JSON object of the record to `out`.
void append_json(std::string& out, const backend_relay::ConvexMutationRequest& request);
void append_json(std::string& out, const backend_relay::ConvexQueryRequest& request);
void append_json(std::string& out, const event_log::CommandLogRecord& record);
void append_json(std::string& out, const event_log::DomainEventRecord& record);
void append_json(std::string& out, const wire_contract::CommandResult& result);
// {"mutation":{...},"command_log":{...},"domain_event":{...},"result":{...}}
void append_json(std::string& out, const backend_relay::WritePipelineResult& write);
// {"kind":"Validation","message":"..."}
void append_json(std::string& out, const backend_relay::BridgeError& error);
void append_json(std::string& out, const wire_contract::AccessDecision& decision);
void append_json(std::string& out, const wire_contract::JobTicket& ticket);
// The context without its auth_token.
void append_json(std::string& out, const backend_relay::BridgeContext& context);
// The envelope, its payload as {"type":"<record>",<fields>} or null for NoPayload.
void append_json(std::string& out, const AnyCommand& command);
void append_json(std::string& out, const AnyQuery& query);
// {"context":{...},"command":{...}} or {"context":{...},"query":{...}}.
void append_json(std::string& out, const Request& request);

// The JSON object of the record in a string of its own.
template <class Record>
  requires requires(std::string& out, const Record& record) { append_json(out, record); }
[[nodiscard]] std::string to_json(const Record& record) {
  std::string out;
  append_json(out, record);
  return out;
}

}  // namespace wire_json
