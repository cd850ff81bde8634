#include "encode.hpp"

#include <array>
#include <charconv>
#include <cstddef>

#include "varnel_text/json_escape.hpp"
#include "wire_json/encode.hpp"

namespace varnel_relay {
namespace {

// {"line":N,["file":"<name>",]"ok":<ok>, with the object left open for the line's other members.
void begin_line(std::string& out, const LinePlace& place, bool ok) {
  std::array<char, 24> digits{};
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), place.line);
  static_cast<void>(error);  // 24 characters hold every 64-bit value
  out += R"({"line":)";
  out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
  if (!place.file.empty()) {
    out += R"(,"file":)";
    varnel::text::append_json_string(out, place.file);
  }
  out += ok ? R"(,"ok":true)" : R"(,"ok":false)";
}

// ,"<name>": before a member's value.
void key(std::string& out, std::string_view name) {
  out += ",\"";
  out += name;
  out += "\":";
}

void end_line(std::string& out) { out += "}\n"; }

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
  const bool ok = answer.error == nullptr;
  begin_line(out, line, ok);
  key(out, "function");
  varnel::text::append_json_string(out, answer.function);
  key(out, "attempts");
  std::array<char, 16> digits{};
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), answer.attempts);
  static_cast<void>(error);  // 16 characters hold every 32-bit value
  out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
  if (answer.checked) {
    key(out, "applied");
    out += "false";
    key(out, "checked");
    varnel::text::append_json_string(out, *answer.checked);
    end_line(out);
    return;
  }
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
    out += R"({"kind":)";
    varnel::text::append_json_string(out, backend_relay::to_string(answer.error->kind));
    out += R"(,"message":)";
    varnel::text::append_json_string(out, answer.error->message);
    if (answer.error_data) {
      out += R"(,"data":)";
      out += *answer.error_data;
    }
    out += '}';
  }
  end_line(out);
}

}  // namespace varnel_relay
