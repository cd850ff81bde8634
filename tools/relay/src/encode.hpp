// Encoding the outcome of one input line as one compact JSON output line.
//
//   std::string out;
//   varnel_relay::append_query_line(out, 2, *backend_relay::build_query_request(context, query));
//   // {"line":2,"ok":true,"query":{"function_name":"pages:get",...,"payload_json":"{\"kind\":\"query\",...}"}}\n
//
// Every outcome line starts with {"line":N, then, when the line names its file, "file":"<name>" (or, for a
// command resent from the store, "command_log_id":"<id>"), then "ok". Every
// record is written by wire_json (wire_json/encode.hpp), with all its fields in declaration order: absent optionals as
// null, statuses by name, Timestamp and WorkspaceId as their text, a RefLink as {"<kind>":"<text>"}. Texts are escaped
// as JSON requires (quotation mark, reverse solidus, control characters); an ill-formed UTF-8 sequence, which decoded
// input never holds, would be written as U+FFFD, so every output line is valid JSON. Each function appends exactly one
// line, ending in "\n". These functions are the only writers of the tool's own JSON lines (outcome lines and
// --list lines).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend_relay/mapping.hpp"
#include "backend_relay/types.hpp"
#include "backend_relay/write_path.hpp"
#include "dispatch/audit_store.hpp"

namespace varnel_relay {

// Where an output line's input line stands: its number, and the file it was read from when the output
// names it (empty: the member is left out). Built from a line number alone where no file is named.
// A line of a command resent from the audit store (varnel-relay --resend-pending, --resend-failed) has no
// input line: its number is the command's line in the output of --list without filters (1 = the first
// command stored), and `command_log_id` names it ("command_log_id":"<id>" follows "line"; empty: the
// member is left out).
struct LinePlace {
  std::uint64_t line = 0;
  std::string_view file;
  std::string_view command_log_id;

  // NOLINTNEXTLINE(google-explicit-constructor): a line number is a place in the one input
  LinePlace(std::uint64_t number) noexcept : line(number) {}
  LinePlace(std::uint64_t number, std::string_view name) noexcept : line(number), file(name) {}
  LinePlace(std::uint64_t number, std::string_view name, std::string_view stored) noexcept
      : line(number), file(name), command_log_id(stored) {}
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

// One stored command as --list prints it:
//   {"command_log":{...},"domain_event":{...},"attempts":K,"last_error":null|{"kind","message","data"},
//    "answer":<value>|null,"updated_at":"...","may_have_applied":false|true,
//    "sent_body":{...}|null,"sent_key":"..."|null,
//    "resolution":"applied"|"not-applied"|null,"resolved_by":"..."|null,"resolved_at":"..."|null}
// The answer and the last error's data are embedded as the JSON texts the store holds; the sent body as
// the JSON object it is, or, when the stored text is not one JSON object (the file changed by hand), as
// a JSON string, so that the line stays valid JSON.
// REQUIRES: `stored.answer` and `stored.last_error_data` are each one JSON value (as the store writes them).
void append_list_line(std::string& out, const dispatch::StoredCommand& stored);

}  // namespace varnel_relay
