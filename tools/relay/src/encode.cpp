#include "encode.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <optional>
#include <system_error>
#include <vector>

#include "event_log/command_log.hpp"
#include "event_log/domain_event.hpp"
#include "notebook_model/audit.hpp"
#include "varnel_text/json_escape.hpp"
#include "wire_contract/command.hpp"

namespace varnel_relay {
namespace {

// Writes compact JSON into a string: members in the order written, no white space, commas placed as
// values follow each other.
class JsonOut {
 public:
  explicit JsonOut(std::string& out) noexcept : out_(out) {}

  JsonOut& begin_object() { return open('{'); }
  JsonOut& end_object() { return close('}'); }
  JsonOut& begin_array() { return open('['); }
  JsonOut& end_array() { return close(']'); }

  JsonOut& key(std::string_view name) {
    separate();
    quoted(name);
    out_.push_back(':');
    need_comma_ = false;
    return *this;
  }
  JsonOut& string(std::string_view text) {
    separate();
    quoted(text);
    return *this;
  }
  JsonOut& optional_string(const std::optional<std::string>& text) { return text ? string(*text) : null(); }
  JsonOut& boolean(bool value) { return raw(value ? "true" : "false"); }
  JsonOut& number(std::uint64_t value) {
    std::array<char, 24> digits{};
    const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    static_cast<void>(error);  // 24 characters hold every 64-bit value
    return raw(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
  }
  // A value that already is JSON, written as it is.
  JsonOut& raw(std::string_view json) {
    separate();
    out_.append(json);
    return *this;
  }

  JsonOut& null() { return raw("null"); }

  JsonOut& field(std::string_view name, std::string_view text) { return key(name).string(text); }
  JsonOut& field(std::string_view name, const std::string& text) { return key(name).string(text); }
  JsonOut& field(std::string_view name, const std::optional<std::string>& text) {
    return key(name).optional_string(text);
  }
  JsonOut& string_array(std::string_view name, const std::vector<std::string>& texts) {
    key(name).begin_array();
    for (const std::string& text : texts) {
      string(text);
    }
    return end_array();
  }

 private:
  void separate() {
    if (need_comma_) {
      out_.push_back(',');
    }
    need_comma_ = true;
  }
  void quoted(std::string_view text) {
    out_.push_back('"');
    varnel::text::append_json_escaped(out_, text);
    out_.push_back('"');
  }
  JsonOut& open(char bracket) {
    separate();
    out_.push_back(bracket);
    need_comma_ = false;
    return *this;
  }
  JsonOut& close(char bracket) {
    out_.push_back(bracket);
    need_comma_ = true;
    return *this;
  }

  std::string& out_;
  bool need_comma_ = false;
};

// {"line":N,"ok":<ok>, with the object left open for the line's other members.
JsonOut begin_line(std::string& out, std::uint64_t line, bool ok) {
  JsonOut json(out);
  json.begin_object().key("line").number(line).key("ok").boolean(ok);
  return json;
}

void end_line(JsonOut& json, std::string& out) {
  json.end_object();
  out.push_back('\n');
}

// A mutation or query request: both have the same fields, but a query has no idempotency key.
template <class Request>
void write_request(JsonOut& json, const Request& request) {
  json.begin_object()
      .field("function_name", request.function_name)
      .field("deployment_id", request.deployment_id)
      .field("project_id", request.project_id)
      .field("workspace_id", request.workspace_id)
      .field("request_id", request.request_id)
      .field("trace_id", request.trace_id);
  if constexpr (requires { request.idempotency_key; }) {
    json.field("idempotency_key", request.idempotency_key);
  }
  json.field("actor_id", request.actor_id).field("payload_json", request.payload_json).end_object();
}

void write_command_log(JsonOut& json, const event_log::CommandLogRecord& record) {
  json.begin_object()
      .field("command_log_id", record.command_log_id)
      .field("command_name", record.command_name)
      .field("actor_type", record.actor_type)
      .field("actor_id", record.actor_id)
      .field("source", record.source)
      .field("workspace_id", record.workspace_id.as_str())
      .key("target_objects")
      .begin_array();
  for (const notebook_model::RefLink& link : record.target_objects) {
    json.begin_object().field(notebook_model::kind_of(link), notebook_model::text_of(link)).end_object();
  }
  json.end_array()
      .field("payload_summary", record.payload_summary)
      .field("refs_json", record.refs_json)
      .field("idempotency_key", record.idempotency_key)
      .field("status", event_log::to_string(record.status))
      .field("created_at", record.created_at.value)
      .key("finished_at");
  if (record.finished_at) {
    json.string(record.finished_at->value);
  } else {
    json.null();
  }
  json.field("trace_id", record.trace_id).field("request_id", record.request_id).end_object();
}

void write_domain_event(JsonOut& json, const event_log::DomainEventRecord& record) {
  json.begin_object()
      .field("event_id", record.event_id)
      .field("workspace_id", record.workspace_id)
      .field("aggregate_type", record.aggregate_type)
      .field("aggregate_id", record.aggregate_id)
      .field("event_type", record.event_type)
      .key("event_version")
      .number(record.event_version)
      .field("payload_json", record.payload_json)
      .field("command_log_id", record.command_log_id)
      .field("actor_type", record.actor_type)
      .field("created_at", record.created_at.value)
      .field("status", event_log::to_string(record.status))
      .field("trace_id", record.trace_id)
      .field("request_id", record.request_id)
      .field("command_id", record.command_id)
      .end_object();
}

void write_result(JsonOut& json, const wire_contract::CommandResult& result) {
  json.begin_object()
      .key("ok")
      .boolean(result.ok)
      .field("command_id", result.command_id)
      .string_array("event_ids", result.event_ids)
      .key("affected_objects")
      .begin_array();
  for (const wire_contract::AffectedObject& object : result.affected_objects) {
    json.begin_object().field("object_type", object.object_type).field("object_id", object.object_id).end_object();
  }
  json.end_array().key("revision");
  if (result.revision) {
    json.number(*result.revision);
  } else {
    json.null();
  }
  json.string_array("warnings", result.warnings).end_object();
}

}  // namespace

void append_write_line(std::string& out, std::uint64_t line, const backend_relay::WritePipelineResult& write) {
  JsonOut json = begin_line(out, line, true);
  write_request(json.key("mutation"), write.mutation);
  write_command_log(json.key("command_log"), write.command_log);
  write_domain_event(json.key("domain_event"), write.domain_event);
  write_result(json.key("result"), write.result);
  end_line(json, out);
}

void append_query_line(std::string& out, std::uint64_t line, const backend_relay::ConvexQueryRequest& query) {
  JsonOut json = begin_line(out, line, true);
  write_request(json.key("query"), query);
  end_line(json, out);
}

void append_body_line(std::string& out, std::uint64_t line, std::string_view endpoint, std::string_view body) {
  JsonOut json = begin_line(out, line, true);
  json.field("endpoint", endpoint).key("body").raw(body);
  end_line(json, out);
}

void append_error_line(std::string& out, std::uint64_t line, std::string_view kind, std::string_view message) {
  JsonOut json = begin_line(out, line, false);
  json.key("error").begin_object().field("kind", kind).field("message", message).end_object();
  end_line(json, out);
}

}  // namespace varnel_relay
