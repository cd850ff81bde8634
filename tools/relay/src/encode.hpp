// Encoding the outcome of one input line as one compact JSON output line.
//
//   std::string out;
//   varnel_relay::append_query_line(out, 2, *backend_relay::build_query_request(context, query));
//   // {"line":2,"ok":true,"query":{"function_name":"pages:get",...,"payload_json":"{\"kind\":\"query\",...}"}}\n
//
// Every line starts with {"line":N, then, when the line names its file, "file":"<name>", then "ok". Every
// record is written by wire_json (wire_json/encode.hpp), with all its fields in declaration order: absent optionals as
// null, statuses by name, Timestamp and WorkspaceId as their text, a RefLink as {"<kind>":"<text>"}. Texts are escaped
// as JSON requires (quotation mark, reverse solidus, control characters); an ill-formed UTF-8 sequence, which decoded
// input never holds, would be written as U+FFFD, so every output line is valid JSON. Each function appends exactly one
// line, ending in "\n".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend_relay/mapping.hpp"
#include "backend_relay/types.hpp"
#include "backend_relay/write_path.hpp"

namespace varnel_relay {

// Where an output line's input line stands: its number, and the file it was read from when the output
// names it (empty: the member is left out). Built from a line number alone where no file is named.
struct LinePlace {
  std::uint64_t line = 0;
  std::string_view file;

  // NOLINTNEXTLINE(google-explicit-constructor): a line number is a place in the one input
  LinePlace(std::uint64_t number) noexcept : line(number) {}
  LinePlace(std::uint64_t number, std::string_view name) noexcept : line(number), file(name) {}
};

// {"line":N,"ok":true,"mutation":{...},"command_log":{...},"domain_event":{...},"result":{...}}
void append_write_line(std::string& out, const LinePlace& line, const backend_relay::WritePipelineResult& write);

// {"line":N,"ok":true,"query":{...}}
void append_query_line(std::string& out, const LinePlace& line, const backend_relay::ConvexQueryRequest& query);

// {"line":N,"ok":true,"endpoint":"<endpoint>","body":<body>}, the body embedded as it is.
// REQUIRES: `body` is one JSON value (as backend_relay::convex_http_body gives).
void append_body_line(std::string& out, const LinePlace& line, std::string_view endpoint, std::string_view body);

// {"line":N,"ok":false,"error":{"kind":"<kind>","message":"<message>"}}
void append_error_line(std::string& out, const LinePlace& line, std::string_view kind, std::string_view message);

// What the backend answered to one line sent (varnel-relay --send).
struct SentAnswer {
  // The function called, "module:function".
  std::string_view function = {};
  // The times its request was sent, earlier runs included.
  std::uint32_t attempts = 0;
  // The answer is the one stored by an earlier run: nothing was sent now.
  bool from_store = false;
  // The answer is in the audit store. False for one the store failed to commit (the run stopped): the
  // line says "recorded":false behind its attempts.
  bool recorded = true;
  // On success the backend's value (one JSON value, embedded as it is); otherwise unused.
  std::string_view value = {};
  // On failure its kind and message, and the backend's errorData (one JSON value) when it gave one.
  const backend_relay::BridgeError* error = nullptr;
  std::optional<std::string_view> error_data = std::nullopt;
  // Set for a command only checked, not applied: the flag that asked for it ("dry_run",
  // "validate_only"). Then nothing was sent or stored, and `error` is null.
  std::optional<std::string_view> checked = std::nullopt;
};

// {"line":N,"ok":true,"function":"<f>","attempts":K,"from_store":false,"value":<value>}, or with "ok":false
// and "error":{"kind":"<kind>","message":"<message>"[,"data":<data>]} in place of "value". A command only
// checked gives {"line":N,"ok":true,"function":"<f>","attempts":0,"applied":false,"checked":"<flag>"}:
// no from_store (nothing was stored) and no value (nothing was applied).
// With "recorded":false behind "attempts":K when the answer is not recorded.
// REQUIRES: `answer.value` (on success) and `answer.error_data` are each one JSON value.
void append_sent_line(std::string& out, const LinePlace& line, const SentAnswer& answer);

}  // namespace varnel_relay
