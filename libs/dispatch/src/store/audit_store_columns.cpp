#include "audit_store_columns.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend_relay/mapping.hpp"
#include "backend_relay/types.hpp"
#include "notebook_model/audit.hpp"
#include "varnel_text/json_escape.hpp"

namespace dispatch::detail {
namespace {

using event_log::CommandLogStatus;
using event_log::EventStatus;
using notebook_model::RefLink;
using notebook_model::Timestamp;

// The JSON array of a record's target objects: [{"<kind>":"<text>"},...].
std::string targets_json(const std::vector<RefLink>& links) {
  std::string out = "[";
  for (const RefLink& link : links) {
    if (out.size() > 1) {
      out += ',';
    }
    out += '{';
    varnel::text::append_json_string(out, notebook_model::kind_of(link));
    out += ':';
    varnel::text::append_json_string(out, notebook_model::text_of(link));
    out += '}';
  }
  out += ']';
  return out;
}

std::optional<RefLink> link_of(std::string_view kind, std::string text) {
  using namespace notebook_model;
  if (kind == "Page") return PageId(std::move(text));
  if (kind == "Block") return BlockId(std::move(text));
  if (kind == "Asset") return AssetId(std::move(text));
  if (kind == "AssetVersion") return AssetVersionId(std::move(text));
  if (kind == "Task") return TaskId(std::move(text));
  if (kind == "External") return External{std::move(text)};
  return std::nullopt;
}

std::optional<std::vector<RefLink>> parse_targets(std::string_view text) {
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array()) {
    return std::nullopt;
  }
  std::vector<RefLink> links;
  for (const nlohmann::json& item : parsed) {
    if (!item.is_object() || item.size() != 1 || !item.begin().value().is_string()) {
      return std::nullopt;
    }
    auto link = link_of(item.begin().key(), item.begin().value().get<std::string>());
    if (!link) {
      return std::nullopt;
    }
    links.push_back(std::move(*link));
  }
  return links;
}

// The enumerations the store keeps by name.
template <class Enum>
concept StoredEnum = std::is_enum_v<Enum>;

// What a stored name of each should be, for the message about a damaged one.
template <StoredEnum Enum>
constexpr std::string_view kWhat = "";
template <>
constexpr std::string_view kWhat<CommandLogStatus> = "a command status";
template <>
constexpr std::string_view kWhat<EventStatus> = "an event status";
template <>
constexpr std::string_view kWhat<backend_relay::BridgeErrorKind> = "an error kind";
template <>
constexpr std::string_view kWhat<ResolutionKind> = "a resolution";

// The value whose to_string is `name`. The enumerations the store keeps are numbered from 0, and their
// to_string gives "" past the last one (varnel::text::enum_name): the one table of names both writes
// and reads them.
template <StoredEnum Enum>
std::optional<Enum> enum_named(std::string_view name) noexcept {
  for (std::underlying_type_t<Enum> index = 0;; ++index) {
    const std::string_view each = to_string(static_cast<Enum>(index));
    if (each.empty()) {
      return std::nullopt;
    }
    if (each == name) {
      return static_cast<Enum>(index);
    }
  }
}

// How each type of field binds: texts as text, absent values as NULL, numbers and flags as integers,
// enumerations by name, target objects as their JSON array.
void bind_value(const Statement& statement, int parameter, const std::string& value) {
  statement.bind(parameter, value);
}
void bind_value(const Statement& statement, int parameter, const Timestamp& value) {
  statement.bind(parameter, value.value);
}
void bind_value(const Statement& statement, int parameter, const notebook_model::WorkspaceId& value) {
  statement.bind(parameter, value.value);
}
void bind_value(const Statement& statement, int parameter, const std::vector<RefLink>& value) {
  statement.bind(parameter, targets_json(value));
}
void bind_value(const Statement& statement, int parameter, std::uint32_t value) {
  statement.bind_number(parameter, std::int64_t{value});
}
void bind_value(const Statement& statement, int parameter, bool value) {
  statement.bind_number(parameter, value ? 1 : 0);
}
template <StoredEnum Enum>
void bind_value(const Statement& statement, int parameter, Enum value) {
  statement.bind(parameter, to_string(value));
}
template <class Value>
void bind_value(const Statement& statement, int parameter, const std::optional<Value>& value) {
  if (value) {
    bind_value(statement, parameter, *value);
  } else {
    statement.bind_null(parameter);
  }
}

// How each type of field is read back: the reverse of bind_value, "" when the stored value is one that
// binding writes, otherwise what it should have been.
std::string_view read_value(const Statement& statement, int column, std::string& value) {
  value.assign(statement.text_view(column));
  return {};
}
std::string_view read_value(const Statement& statement, int column, Timestamp& value) {
  return read_value(statement, column, value.value);
}
std::string_view read_value(const Statement& statement, int column, notebook_model::WorkspaceId& value) {
  return read_value(statement, column, value.value);
}
std::string_view read_value(const Statement& statement, int column, std::vector<RefLink>& value) {
  auto links = parse_targets(statement.text_view(column));
  if (!links) {
    return "a JSON array of target objects";
  }
  value = std::move(*links);
  return {};
}
std::string_view read_value(const Statement& statement, int column, std::uint32_t& value) {
  const std::int64_t number = statement.number(column);
  if (number < 0 || number > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    return "a whole number from 0 to 4294967295";
  }
  value = static_cast<std::uint32_t>(number);
  return {};
}
std::string_view read_value(const Statement& statement, int column, bool& value) {
  const std::int64_t number = statement.number(column);
  if (number != 0 && number != 1) {
    return "0 or 1";
  }
  value = number == 1;
  return {};
}
template <StoredEnum Enum>
std::string_view read_value(const Statement& statement, int column, Enum& value) {
  const std::optional<Enum> named = enum_named<Enum>(statement.text_view(column));
  if (!named) {
    return kWhat<Enum>;
  }
  value = *named;
  return {};
}
template <class Value>
std::string_view read_value(const Statement& statement, int column, std::optional<Value>& value) {
  if (statement.is_null(column)) {
    value.reset();
    return {};
  }
  if (!value) {
    value.emplace();
  }
  return read_value(statement, column, *value);
}

// A column whose field `Field` picks out of a row (a lambda taking the row, const or not, by reference).
template <class Field>
constexpr Column column(std::string_view name, Writes writes, Field /*field*/) {
  return Column{.name = name,
                .writes = writes,
                .bind = [](const Statement& statement, int parameter,
                           const StoredCommand& row) { bind_value(statement, parameter, Field{}(row)); },
                .read = [](const Statement& statement, int index,
                           StoredCommand& row) { return read_value(statement, index, Field{}(row)); }};
}

// Every column of command_log. A record's created_at is the time it was stored; updated_at is set by
// every change.
constexpr std::array kCommandLogColumns = {
    column("command_log_id", kInsert | kKey, [](auto& row) -> auto& { return row.command_log.command_log_id; }),
    column("command_name", kInsert, [](auto& row) -> auto& { return row.command_log.command_name; }),
    column("actor_type", kInsert, [](auto& row) -> auto& { return row.command_log.actor_type; }),
    column("actor_id", kInsert, [](auto& row) -> auto& { return row.command_log.actor_id; }),
    column("source", kInsert, [](auto& row) -> auto& { return row.command_log.source; }),
    column("workspace_id", kInsert, [](auto& row) -> auto& { return row.command_log.workspace_id; }),
    column("target_objects", kInsert, [](auto& row) -> auto& { return row.command_log.target_objects; }),
    column("payload_summary", kInsert, [](auto& row) -> auto& { return row.command_log.payload_summary; }),
    column("refs_json", kInsert, [](auto& row) -> auto& { return row.command_log.refs_json; }),
    column("idempotency_key", kInsert, [](auto& row) -> auto& { return row.command_log.idempotency_key; }),
    column("status", kInsert | kUpdate | kResolve, [](auto& row) -> auto& { return row.command_log.status; }),
    column("created_at", kInsert, [](auto& row) -> auto& { return row.command_log.created_at; }),
    column("finished_at", kInsert | kUpdate | kResolve, [](auto& row) -> auto& { return row.command_log.finished_at; }),
    column("trace_id", kInsert, [](auto& row) -> auto& { return row.command_log.trace_id; }),
    column("request_id", kInsert, [](auto& row) -> auto& { return row.command_log.request_id; }),
    column("attempts", kUpdate, [](auto& row) -> auto& { return row.attempts; }),
    column("last_error_kind", kUpdate, [](auto& row) -> auto& { return row.last_error_kind; }),
    column("last_error_message", kUpdate, [](auto& row) -> auto& { return row.last_error_message; }),
    column("last_error_data", kUpdate, [](auto& row) -> auto& { return row.last_error_data; }),
    column("answer", kUpdate, [](auto& row) -> auto& { return row.answer; }),
    column("updated_at", kInsert | kUpdate | kResolve, [](auto& row) -> auto& { return row.updated_at; }),
    column("may_have_applied", kInsert | kUpdate | kResolve, [](auto& row) -> auto& { return row.may_have_applied; }),
    column("sent_body", kInsert, [](auto& row) -> auto& { return row.sent_body; }),
    column("sent_key", kInsert, [](auto& row) -> auto& { return row.sent_key; }),
    column("resolution", kResolve, [](auto& row) -> auto& { return row.resolution; }),
    column("resolved_by", kResolve, [](auto& row) -> auto& { return row.resolved_by; }),
    column("resolved_at", kResolve, [](auto& row) -> auto& { return row.resolved_at; }),
};

// Every column of domain_event; only its status changes, found by the command it belongs to.
constexpr std::array kDomainEventColumns = {
    column("event_id", kInsert, [](auto& row) -> auto& { return row.domain_event.event_id; }),
    column("workspace_id", kInsert, [](auto& row) -> auto& { return row.domain_event.workspace_id; }),
    column("aggregate_type", kInsert, [](auto& row) -> auto& { return row.domain_event.aggregate_type; }),
    column("aggregate_id", kInsert, [](auto& row) -> auto& { return row.domain_event.aggregate_id; }),
    column("event_type", kInsert, [](auto& row) -> auto& { return row.domain_event.event_type; }),
    column("event_version", kInsert, [](auto& row) -> auto& { return row.domain_event.event_version; }),
    column("payload_json", kInsert, [](auto& row) -> auto& { return row.domain_event.payload_json; }),
    column("command_log_id", kInsert | kKey, [](auto& row) -> auto& { return row.domain_event.command_log_id; }),
    column("actor_type", kInsert, [](auto& row) -> auto& { return row.domain_event.actor_type; }),
    column("created_at", kInsert, [](auto& row) -> auto& { return row.domain_event.created_at; }),
    column("status", kInsert | kUpdate | kResolve, [](auto& row) -> auto& { return row.domain_event.status; }),
    column("trace_id", kInsert, [](auto& row) -> auto& { return row.domain_event.trace_id; }),
    column("request_id", kInsert, [](auto& row) -> auto& { return row.domain_event.request_id; }),
    column("command_id", kInsert, [](auto& row) -> auto& { return row.domain_event.command_id; }),
};

constexpr Table kCommandLog{.name = "command_log", .alias = "c", .columns = kCommandLogColumns};
constexpr Table kDomainEvent{.name = "domain_event", .alias = "e", .columns = kDomainEventColumns};

// Calls `visit(column, parameter)` for each parameter of the statement that sets `writes` of `table`, in
// order: for an INSERT every kInsert column from 1; for an UPDATE the kKey column as 1, then each column
// with `writes`. The SQL and the binding both walk this, so that they agree.
template <class Visit>
void for_each_parameter(const Table& table, Writes writes, Visit&& visit) {
  int parameter = 1;
  if (writes != kInsert) {
    for (const Column& each : table.columns) {
      if ((each.writes & kKey) != 0) {
        visit(each, parameter++);
      }
    }
  }
  for (const Column& each : table.columns) {
    if ((each.writes & writes) != 0) {
      visit(each, parameter++);
    }
  }
}

// Whether `text` is JSON text as the program stores it: one JSON value with nothing but white space
// around it, and no NUL byte (which the parser would take for the end of its input).
bool is_json_text(std::string_view text) {
  return text.find('\0') == std::string_view::npos && nlohmann::json::accept(text);
}

// Whether member `name` of `object` is the text `expected`, or null when `expected` is absent.
bool member_is(const nlohmann::json& object, std::string_view name, const std::optional<std::string>& expected) {
  const auto member = object.find(name);
  if (member == object.end()) {
    return false;
  }
  return expected ? member->is_string() && member->get_ref<const std::string&>() == *expected : member->is_null();
}

// The idempotency key that `body` carries, when it is a body this program sends for the command of `row`:
// one JSON object that calls the function the command's name maps to, with the arguments of either form
// (wire_json/convex_body.hpp) naming the command, its request, trace and actor, and the context's key as
// recorded; in form 1 also the command's id and workspace. Nothing for any other body.
std::optional<std::optional<std::string>> carried_key(std::string_view body, const StoredCommand& row) {
  using nlohmann::json;
  if (body.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const json parsed = json::parse(body, nullptr, false);
  const event_log::CommandLogRecord& log = row.command_log;
  const auto as_text = [](std::string_view text) { return std::optional<std::string>(std::string(text)); };
  if (!parsed.is_object() ||
      !member_is(parsed, "path", as_text(backend_relay::map_command_name_to_convex(log.command_name))) ||
      !member_is(parsed, "format", "json") || !parsed.contains("args")) {
    return std::nullopt;
  }
  const json& args = parsed["args"];
  if (!args.is_object() || !member_is(args, "kind", "command") || !member_is(args, "name", log.command_name) ||
      !member_is(args, "request_id", log.request_id) || !member_is(args, "trace_id", log.trace_id) ||
      !member_is(args, "idempotency_key", log.idempotency_key) || !args.contains("actor") ||
      !args["actor"].is_object() || !member_is(args["actor"], "type", log.actor_type) ||
      !member_is(args["actor"], "id", log.actor_id)) {
    return std::nullopt;
  }
  const auto command = args.find("command");
  if (command == args.end()) {
    return log.idempotency_key;  // the payload form carries the context's key
  }
  const auto key = command->is_object() ? command->find("idempotency_key") : command->end();
  if (key == command->end() || !(key->is_string() || key->is_null()) ||
      !member_is(*command, "command_id", row.domain_event.command_id) ||
      !member_is(*command, "workspace_id", as_text(log.workspace_id.as_str()))) {
    return std::nullopt;
  }
  return key->is_null() ? std::nullopt : std::optional<std::string>(key->get<std::string>());
}

// The first value of `row` that this program would not have written beside the rest of the row: an answer
// or error data that is not JSON text, a body that is not the one sent for the command, a key that is
// not the one that body carries (none for a command sent without one).
std::optional<DamagedValue> inconsistent_value(const StoredCommand& row) {
  const auto damaged = [](std::string_view column, const std::optional<std::string>& value, std::string_view expected) {
    return DamagedValue{.table = kCommandLog.name, .column = column, .value = value.value_or(""), .expected = expected};
  };
  if (row.answer && !is_json_text(*row.answer)) {
    return damaged("answer", row.answer, "JSON text");
  }
  if (row.last_error_data && !is_json_text(*row.last_error_data)) {
    return damaged("last_error_data", row.last_error_data, "JSON text");
  }
  if (!row.sent_body) {
    if (row.sent_key) {
      return damaged("sent_key", row.sent_key, "NULL, as no body is stored");
    }
    return std::nullopt;
  }
  const std::optional<std::optional<std::string>> key = carried_key(*row.sent_body, row);
  if (!key) {
    return damaged("sent_body", row.sent_body, "the body sent for this command (its function, request and key)");
  }
  if (*key != row.sent_key) {
    return damaged("sent_key", row.sent_key,
                   key->has_value() ? "the key its sent_body carries" : "NULL, as its sent_body carries no key");
  }
  return std::nullopt;
}

}  // namespace

const Table& command_log_table() noexcept { return kCommandLog; }
const Table& domain_event_table() noexcept { return kDomainEvent; }

std::string insert_sql(const Table& table) {
  std::string names;
  std::string values;
  for_each_parameter(table, kInsert, [&](const Column& each, int parameter) {
    names.append(parameter == 1 ? "" : ", ").append(each.name);
    values.append(parameter == 1 ? "?" : ", ?").append(std::to_string(parameter));
  });
  return "INSERT INTO " + std::string(table.name) + " (" + names + ") VALUES (" + values + ")";
}

std::string update_sql(const Table& table, Writes writes) {
  std::string key;
  std::string set;
  for_each_parameter(table, writes, [&](const Column& each, int parameter) {
    std::string& part = parameter == 1 ? key : set;
    part.append(parameter <= 2 ? "" : ", ").append(each.name).append(" = ?").append(std::to_string(parameter));
  });
  return "UPDATE " + std::string(table.name) + " SET " + set + " WHERE " + key;
}

std::string select_sql() {
  std::string sql = "SELECT ";
  for (const Table* table : {&kCommandLog, &kDomainEvent}) {
    for (const Column& each : table->columns) {
      sql.append(sql.size() == 7 ? "" : ", ").append(table->alias).append(".").append(each.name);
    }
  }
  sql += " FROM command_log AS c JOIN domain_event AS e ON e.command_log_id = c.command_log_id";
  return sql;
}

void bind_row(const Statement& statement, const Table& table, Writes writes, const StoredCommand& row) {
  for_each_parameter(table, writes, [&](const Column& each, int parameter) { each.bind(statement, parameter, row); });
}

std::expected<void, DamagedValue> read_row(const Statement& statement, StoredCommand& row) {
  int index = 0;
  for (const Table* table : {&kCommandLog, &kDomainEvent}) {
    for (const Column& each : table->columns) {
      if (const std::string_view expected = each.read(statement, index, row); !expected.empty()) {
        return std::unexpected(DamagedValue{.table = table->name,
                                            .column = each.name,
                                            .value = std::string(statement.text_view(index)),
                                            .expected = expected});
      }
      ++index;
    }
  }
  if (std::optional<DamagedValue> damaged = inconsistent_value(row)) {
    return std::unexpected(std::move(*damaged));
  }
  return {};
}

}  // namespace dispatch::detail
