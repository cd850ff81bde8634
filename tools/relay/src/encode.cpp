/*
 * Writes the tool's output, one JSON object per line, by appending straight to the caller's
 * string. Most lines are framed by begin_line, which opens the object, and end_line, which closes
 * it with a line break; key() puts a comma before a member, so it must follow a member already
 * written. Records go through wire_json::append_json and plain texts through the escaper. Bodies,
 * answers and error data that are JSON already are inserted as they are, so their callers must
 * supply valid JSON without line breaks.
 */
#include "encode.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "dispatch/request_check.hpp"
#include "varnel_text/json_escape.hpp"
#include "wire_json/encode.hpp"

namespace varnel_relay {
namespace {

// A whole number as JSON.
void number(std::string& out, std::uint64_t value) {
  std::array<char, 24> digits{};
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  static_cast<void>(error);  // 24 characters hold every 64-bit value
  out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

// {"line":N,["file":"<name>",]"ok":<ok>, with the object left open for the line's other members.
void begin_line(std::string& out, const LinePlace& place, bool ok) {
  // The first member has no comma before it, which lets key() always begin with one. The file and
  // the command log id are left out when empty, not written as null.
  out += R"({"line":)";
  number(out, place.line);
  if (!place.file.empty()) {
    out += R"(,"file":)";
    varnel::text::append_json_string(out, place.file);
  }
  if (!place.command_log_id.empty()) {
    out += R"(,"command_log_id":)";
    varnel::text::append_json_string(out, place.command_log_id);
  }
  out += ok ? R"(,"ok":true)" : R"(,"ok":false)";
}

// ,"<name>": before a member's value.
void key(std::string& out, std::string_view name) {
  // The name is not escaped, so it must be a text that needs no escaping, like the literals passed
  // below.
  out += ",\"";
  out += name;
  out += "\":";
}

void end_line(std::string& out) { out += "}\n"; }

// A text as a JSON string, or null when absent.
void text_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    varnel::text::append_json_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

void append_write_line(std::string& out, const LinePlace& line, const backend_relay::WritePipelineResult& write) {
  begin_line(out, line, true);
  key(out, "mutation");
  wire_json::append_json(out, write.mutation);
  key(out, "command_log");
  wire_json::append_json(out, write.command_log);
  key(out, "domain_event");
  wire_json::append_json(out, write.domain_event);
  key(out, "result");
  wire_json::append_json(out, write.result);
  end_line(out);
}

void append_query_line(std::string& out, const LinePlace& line, const backend_relay::ConvexQueryRequest& query) {
  begin_line(out, line, true);
  key(out, "query");
  wire_json::append_json(out, query);
  end_line(out);
}

void append_body_line(std::string& out, const LinePlace& line, std::string_view endpoint, std::string_view body) {
  begin_line(out, line, true);
  key(out, "endpoint");
  varnel::text::append_json_string(out, endpoint);
  key(out, "body");
  // Inserted as raw JSON, unlike the endpoint, which is quoted and escaped.
  out += body;
  end_line(out);
}

void append_error_line(std::string& out, const LinePlace& line, std::string_view kind, std::string_view message) {
  begin_line(out, line, false);
  key(out, "error");
  out += R"({"kind":)";
  varnel::text::append_json_string(out, kind);
  out += R"(,"message":)";
  varnel::text::append_json_string(out, message);
  out += '}';
  end_line(out);
}

void append_sent_line(std::string& out, const LinePlace& line, const SentAnswer& answer) {
  // The error pointer alone decides "ok", and further down whether a value or an error is written.
  const bool ok = answer.error == nullptr;
  begin_line(out, line, ok);
  key(out, "function");
  varnel::text::append_json_string(out, answer.function);
  key(out, "attempts");
  number(out, answer.attempts);
  // A checked command was not applied, so the line ends here, without "recorded", "from_store" or
  // a value.
  if (answer.checked) {
    key(out, "applied");
    out += "false";
    key(out, "checked");
    varnel::text::append_json_string(out, *answer.checked);
    end_line(out);
    return;
  }
  // Written only when false, so a line without "recorded" means that the answer was recorded.
  if (!answer.recorded) {
    key(out, "recorded");
    out += "false";
  }
  key(out, "from_store");
  out += answer.from_store ? "true" : "false";
  if (ok) {
    key(out, "value");
    out += answer.value;
  } else {
    key(out, "error");
    wire_json::append_json(out, *answer.error);  // {"kind":...,"message":...}
    if (answer.error_data) {
      // Relies on append_json ending exactly at the closing brace.
      // {"kind":"Conflict","message":"m"} loses its brace, gains ,"data":{...} and is closed again
      // below.
      out.pop_back();  // its closing brace: the data goes inside
      key(out, "data");
      out += *answer.error_data;
      out += '}';
    }
  }
  end_line(out);
}

void append_list_line(std::string& out, const dispatch::StoredCommand& stored) {
  // A stored command has no input line, so the object is opened here instead of by begin_line.
  out += R"({"command_log":)";
  wire_json::append_json(out, stored.command_log);
  key(out, "domain_event");
  wire_json::append_json(out, stored.domain_event);
  key(out, "attempts");
  number(out, stored.attempts);
  key(out, "last_error");
  // The kind decides: without one, "last_error" is null even if a message or data is stored.
  if (stored.last_error_kind) {
    out += R"({"kind":)";
    varnel::text::append_json_string(out, backend_relay::to_string(*stored.last_error_kind));
    key(out, "message");
    text_or_null(out, stored.last_error_message);
    key(out, "data");
    // Already JSON text, so it goes in unquoted, and an absent value becomes a bare null.
    out += stored.last_error_data.value_or("null");
    out += '}';
  } else {
    out += "null";
  }
  key(out, "answer");
  out += stored.answer.value_or("null");
  key(out, "updated_at");
  varnel::text::append_json_string(out, stored.updated_at);
  key(out, "may_have_applied");
  out += stored.may_have_applied ? "true" : "false";
  key(out, "sent_body");
  if (!stored.sent_body) {
    // An object is embedded as it is; any other text is written as a JSON string, which keeps the
    // line valid whatever was stored.
    out += "null";
  } else if (dispatch::is_json_object(*stored.sent_body)) {
    out += *stored.sent_body;
  } else {
    varnel::text::append_json_string(out, *stored.sent_body);
  }
  key(out, "sent_key");
  text_or_null(out, stored.sent_key);
  key(out, "resolution");
  if (stored.resolution) {
    varnel::text::append_json_string(out, dispatch::to_string(*stored.resolution));
  } else {
    out += "null";
  }
  key(out, "resolved_by");
  text_or_null(out, stored.resolved_by);
  key(out, "resolved_at");
  text_or_null(out, stored.resolved_at);
  end_line(out);
}

}  // namespace varnel_relay
