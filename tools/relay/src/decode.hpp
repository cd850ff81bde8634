// Decoding one input line of varnel-relay into the records the bridge takes: the names the tool uses,
// over the wire_json library, which does the work (see wire_json/decode.hpp for the rules).
//
//   auto request = varnel_relay::decode_request(
//       R"({"context":{"request_id":"req_1",...},"query":{"name":"get_page","payload":{"type":"GetPage","page_id":"page_1"}}})");
//   if (!request) {
//     request.error().message;   // for instance "context.trace_id: missing, expected a string"
//   }
#pragma once

#include "wire_json/decode.hpp"
#include "wire_json/envelopes.hpp"

namespace varnel_relay {

using wire_json::AnyCommand;
using wire_json::AnyQuery;
using wire_json::CommandRequest;
using wire_json::NoPayload;
using wire_json::QueryRequest;
using wire_json::Request;

// Why a line could not be decoded: its `kind` and its `message`, "<path>: <what was expected>" or what
// is wrong with the line as a whole ("not valid UTF-8 at byte 12").
using InputError = wire_json::DecodeError;

// Decodes one line (without its line break): wire_json::decode_request. Never throws (allocation failure
// aside).
using wire_json::decode_request;

}  // namespace varnel_relay
