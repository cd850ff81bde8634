// Decoding one input line of varnel-relay into the records the bridge takes.
//
//   auto request = varnel_relay::decode_request(
//       R"({"context":{"request_id":"req_1",...},"query":{"name":"get_page","payload":{"type":"GetPage","page_id":"page_1"}}})");
//   if (!request) {
//     request.error().message;   // for instance "context.trace_id: missing, expected a string"
//   }
//
// A line is one JSON object with "context" and exactly one of "command" or "query". Their members use the
// field names of BridgeContext, CommandEnvelope and QueryEnvelope. The rule for every member:
// - a required text (a std::string field, such as context.request_id or command.name) and a required
//   object (command.actor, command.source) must be present and of the right type;
// - an optional member (std::optional field), a flag (bool, default false) and command.refs (default
//   empty) may be missing or null, which means absent, false or empty;
// - a member that no record has is an error, so that a misspelt optional field is not silently dropped.
// "payload" is an object whose "type" names the payload record and whose other members are its fields;
// a missing or null payload gives NoPayload (the bridge never reads a payload).
//
// Error messages name the member's path and what was expected, never a value from the line, so that no
// secret (the context's auth_token) can leak through them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "backend_relay/context.hpp"
#include "wire_contract/command.hpp"
#include "wire_contract/query.hpp"

namespace varnel_relay {

// The payload of an envelope whose line carries none.
struct NoPayload {
  friend bool operator==(const NoPayload&, const NoPayload&) = default;
};

// A command envelope of any of the payload records, as the "type" of its payload chose.
using AnyCommand = std::variant<wire_contract::CommandEnvelope<NoPayload>,
                                wire_contract::CommandEnvelope<wire_contract::CreateWorkspace>,
                                wire_contract::CommandEnvelope<wire_contract::CreatePage>,
                                wire_contract::CommandEnvelope<wire_contract::SavePageContent>,
                                wire_contract::CommandEnvelope<wire_contract::UpdatePageTitle>,
                                wire_contract::CommandEnvelope<wire_contract::UpdatePageStats>,
                                wire_contract::CommandEnvelope<wire_contract::UpdatePageOptions>>;

// A query envelope of any of the query payload records.
using AnyQuery =
    std::variant<wire_contract::QueryEnvelope<NoPayload>, wire_contract::QueryEnvelope<wire_contract::GetPage>,
                 wire_contract::QueryEnvelope<wire_contract::GetPageMeta>,
                 wire_contract::QueryEnvelope<wire_contract::GetPageContent>>;

// A line holding a command: a write.
struct CommandRequest {
  backend_relay::BridgeContext context;
  AnyCommand command;

  friend bool operator==(const CommandRequest&, const CommandRequest&) = default;
};

// A line holding a query: a read.
struct QueryRequest {
  backend_relay::BridgeContext context;
  AnyQuery query;

  friend bool operator==(const QueryRequest&, const QueryRequest&) = default;
};

// One decoded line.
using Request = std::variant<CommandRequest, QueryRequest>;

// Why a line could not be decoded: "<path>: <what was expected>", or what is wrong with the line as a
// whole ("not valid UTF-8 at byte 12", "not valid JSON: syntax error at byte 3").
struct InputError {
  std::string message;

  friend bool operator==(const InputError&, const InputError&) = default;
};

// Decodes one line (without its line break). Fails with an InputError when the line is not well-formed
// UTF-8, not JSON (a \u escape giving a lone surrogate included), not an object, has both or neither
// of "command" and "query", lacks a required member, has a member of the wrong type, or has a member
// that no record has. Never throws (allocation failure aside).
[[nodiscard]] std::expected<Request, InputError> decode_request(std::string_view line);

}  // namespace varnel_relay
