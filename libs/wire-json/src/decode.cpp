// SPDX-License-Identifier: MIT
#include "wire_json/decode.hpp"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "document.hpp"
#include "payload_names.hpp"
#include "varnel_text/json_escape.hpp"
#include "wire_json/routing.hpp"

namespace wire_json {
namespace {

using nlohmann::json;

// The first fault found while reading one text. Readers stop reading once it is set: every later call
// returns an empty value, so that the fault reported is the first one, and the text is read no further.
struct Fault {
  std::optional<DecodeError> error;

  [[nodiscard]] bool failed() const noexcept { return error.has_value(); }
  void set(std::string message) {
    if (!error) {
      error = DecodeError{.kind = DecodeErrorKind::Member, .message = std::move(message)};
    }
  }
};

// One JSON object of the text, read member by member. Every member asked for is remembered, so that
// finish() can reject the members that no record has. Paths are built only when something fails.
class ObjectReader {
 public:
  // REQUIRES: object.is_object(); `parent`, when given, and `fault` outlive this reader.
  ObjectReader(const json& object, const ObjectReader* parent, std::string_view key, Fault& fault) noexcept
      : object_(object), parent_(parent), key_(key), fault_(fault) {}

  // The dotted path of this object, as in "command.actor"; empty for the text's own object.
  [[nodiscard]] std::string path() const {
    if (parent_ == nullptr) {
      return std::string(key_);
    }
    return parent_->path_of(key_);
  }

  // The path of the member `key`, the name shown as detail::append_shown_name shows it.
  [[nodiscard]] std::string path_of(std::string_view key) const {
    std::string path = this->path();
    if (!path.empty()) {
      path += '.';
    }
    detail::append_shown_name(path, key);
    return path;
  }

  void fail(std::string_view key, std::string_view what) const {
    if (!fault_.failed()) {
      fault_.set(path_of(key) + ": " + std::string(what));
    }
  }

  [[nodiscard]] bool failed() const noexcept { return fault_.failed(); }

  // The member `key`, or nullptr when it is missing or null (or reading has stopped).
  [[nodiscard]] const json* member(std::string_view key) {
    if (fault_.failed()) {
      return nullptr;
    }
    asked_.push_back(key);
    const auto found = object_.find(key);
    if (found == object_.end()) {
      return nullptr;
    }
    ++present_count_;
    return found->is_null() ? nullptr : &*found;
  }

  [[nodiscard]] std::string required_string(std::string_view key) {
    const json* value = member(key);
    if (value == nullptr) {
      fail(key, "missing, expected a string");
      return {};
    }
    return string_at(key, *value);
  }

  [[nodiscard]] std::optional<std::string> optional_string(std::string_view key) {
    const json* value = member(key);
    if (value == nullptr) {
      return std::nullopt;
    }
    return string_at(key, *value);
  }

  // A flag: false when missing or null.
  [[nodiscard]] bool flag(std::string_view key) { return optional_flag(key).value_or(false); }

  [[nodiscard]] std::optional<bool> optional_flag(std::string_view key) {
    const json* value = member(key);
    if (value == nullptr) {
      return std::nullopt;
    }
    if (!value->is_boolean()) {
      fail(key, "expected a boolean");
      return std::nullopt;
    }
    return value->get<bool>();
  }

  [[nodiscard]] std::int64_t required_int64(std::string_view key) {
    const json* value = member(key);
    if (value == nullptr) {
      fail(key, "missing, expected a signed 64-bit integer");
      return 0;
    }
    if (value->is_number_unsigned()) {
      if (value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return value->get<std::int64_t>();
      }
    } else if (value->is_number_integer()) {
      return value->get<std::int64_t>();
    }
    fail(key, value->is_number() ? "out of range or not whole, expected a signed 64-bit integer"
                                 : "expected a signed 64-bit integer");
    return 0;
  }

  [[nodiscard]] std::optional<std::uint64_t> optional_uint64(std::string_view key) {
    const json* value = member(key);
    if (value == nullptr) {
      return std::nullopt;
    }
    if (!value->is_number_unsigned()) {
      fail(key, value->is_number() ? "out of range or not whole, expected an unsigned 64-bit integer"
                                   : "expected an unsigned 64-bit integer");
      return std::nullopt;
    }
    return value->get<std::uint64_t>();
  }

  // A list of texts: empty when missing or null.
  [[nodiscard]] std::vector<std::string> string_list(std::string_view key) {
    const json* value = member(key);
    std::vector<std::string> list;
    if (value == nullptr) {
      return list;
    }
    if (!value->is_array()) {
      fail(key, "expected an array of strings");
      return list;
    }
    list.reserve(value->size());
    for (const json& element : *value) {
      if (!element.is_string()) {
        fault_.set(path_of(key) + "[" + std::to_string(list.size()) + "]: expected a string");
        return {};
      }
      list.push_back(element.get_ref<const std::string&>());
    }
    return list;
  }

  // The member `key` as an object, which must be present.
  [[nodiscard]] ObjectReader required_object(std::string_view key) {
    const json* value = member(key);
    if (value == nullptr) {
      fail(key, "missing, expected an object");
      return {empty_object(), this, key, fault_};
    }
    return object_at(key, *value);
  }

  // The member `key` as an object, or nothing when it is missing or null.
  [[nodiscard]] std::optional<ObjectReader> optional_object(std::string_view key) {
    const json* value = member(key);
    if (value == nullptr) {
      return std::nullopt;
    }
    return object_at(key, *value);
  }

  // Whether the member `key` is there and not null; does not count as asking for it.
  [[nodiscard]] bool has(std::string_view key) const {
    const auto found = object_.find(key);
    return found != object_.end() && !found->is_null();
  }

  // Fails on the first member (in name order) that was never asked for.
  void finish() const {
    if (fault_.failed() || present_count_ == object_.size()) {
      return;
    }
    for (const auto& [key, value] : object_.items()) {
      if (std::ranges::find(asked_, key) == asked_.end()) {
        fail(key, "unknown field");
        return;
      }
    }
  }

 private:
  static const json& empty_object() {
    static const json empty = json::object();
    return empty;
  }

  [[nodiscard]] std::string string_at(std::string_view key, const json& value) const {
    if (!value.is_string()) {
      fail(key, "expected a string");
      return {};
    }
    return value.get_ref<const std::string&>();
  }

  [[nodiscard]] ObjectReader object_at(std::string_view key, const json& value) const {
    if (!value.is_object()) {
      fail(key, "expected an object");
      return {empty_object(), this, key, fault_};
    }
    return {value, this, key, fault_};
  }

  const json& object_;
  const ObjectReader* parent_;
  std::string_view key_;
  Fault& fault_;
  std::vector<std::string_view> asked_;
  std::size_t present_count_ = 0;
};

backend_relay::BridgeContext read_context(ObjectReader& in) {
  backend_relay::BridgeContext context;
  context.deployment_id = in.optional_string("deployment_id");
  context.project_id = in.optional_string("project_id");
  context.workspace_id = in.optional_string("workspace_id");
  context.request_id = in.required_string("request_id");
  context.trace_id = in.required_string("trace_id");
  context.actor_type = in.required_string("actor_type");
  context.actor_id = in.required_string("actor_id");
  context.session_id = in.optional_string("session_id");
  context.tenant_id = in.optional_string("tenant_id");
  context.auth_token = in.optional_string("auth_token");
  context.source_channel = in.required_string("source_channel");
  context.source_client = in.required_string("source_client");
  context.idempotency_key = in.optional_string("idempotency_key");
  context.validate_only = in.flag("validate_only");
  context.dry_run = in.flag("dry_run");
  in.finish();
  return context;
}

// ---- payload records, one reader each ----------------------------------------------------------------

void read_fields(ObjectReader& in, wire_contract::CreateWorkspace& payload) {
  payload.name = in.required_string("name");
  payload.slug = in.optional_string("slug");
}

void read_fields(ObjectReader& in, wire_contract::CreatePage& payload) {
  payload.title = in.required_string("title");
  payload.parent_page_id = in.optional_string("parent_page_id");
  payload.position = in.optional_string("position");
}

void read_fields(ObjectReader& in, wire_contract::SavePageContent& payload) {
  payload.page_id = in.required_string("page_id");
  payload.workspace_id = in.optional_string("workspace_id");
  payload.revision = in.optional_uint64("revision");
  payload.content_json = in.required_string("content_json");
  payload.conflict_detection_key = in.optional_string("conflict_detection_key");
}

void read_fields(ObjectReader& in, wire_contract::UpdatePageTitle& payload) {
  payload.page_id = in.required_string("page_id");
  payload.title = in.required_string("title");
}

void read_fields(ObjectReader& in, wire_contract::UpdatePageStats& payload) {
  payload.page_id = in.required_string("page_id");
  payload.word_count = in.required_int64("word_count");
  payload.character_count = in.required_int64("character_count");
  payload.block_count = in.required_int64("block_count");
  payload.todo_total = in.required_int64("todo_total");
  payload.todo_done = in.required_int64("todo_done");
}

void read_fields(ObjectReader& in, wire_contract::UpdatePageOptions& payload) {
  payload.page_id = in.required_string("page_id");
  payload.wide_layout = in.optional_flag("wide_layout");
  payload.small_text = in.optional_flag("small_text");
  payload.show_heading_numbers = in.optional_flag("show_heading_numbers");
  payload.show_toc = in.optional_flag("show_toc");
  payload.show_structure = in.optional_flag("show_structure");
  payload.protect_editing = in.optional_flag("protect_editing");
  payload.show_word_count = in.optional_flag("show_word_count");
  payload.collapse_backlinks = in.optional_flag("collapse_backlinks");
  payload.page_font = in.optional_string("page_font");
  payload.layout_density = in.optional_string("layout_density");
  payload.hide_child_pages = in.optional_flag("hide_child_pages");
  payload.show_block_ref_count = in.optional_flag("show_block_ref_count");
  payload.embed_default_block_id = in.optional_string("embed_default_block_id");
}

void read_fields(ObjectReader& in, wire_contract::GetPage& payload) { payload.page_id = in.required_string("page_id"); }

// GetPageMeta and GetPageContent: a page and the workspace that holds it.
template <class Payload>
  requires std::same_as<Payload, wire_contract::GetPageMeta> || std::same_as<Payload, wire_contract::GetPageContent>
void read_fields(ObjectReader& in, Payload& payload) {
  payload.page_id = in.required_string("page_id");
  payload.workspace_id = in.optional_string("workspace_id");
}

using CommandPayload =
    std::variant<NoPayload, wire_contract::CreateWorkspace, wire_contract::CreatePage, wire_contract::SavePageContent,
                 wire_contract::UpdatePageTitle, wire_contract::UpdatePageStats, wire_contract::UpdatePageOptions>;
using QueryPayload =
    std::variant<NoPayload, wire_contract::GetPage, wire_contract::GetPageMeta, wire_contract::GetPageContent>;

// A payload record that a "type" names, and how to read it.
template <class Variant>
struct PayloadKind {
  std::string_view type;
  Variant (*read)(ObjectReader&);
};

template <class Variant, class Payload>
Variant read_as(ObjectReader& in) {
  Payload payload;
  read_fields(in, payload);
  return payload;
}

template <class Variant, class Payload>
constexpr PayloadKind<Variant> kind_of() {
  return {detail::kPayloadType<Payload>, &read_as<Variant, Payload>};
}

constexpr std::array<PayloadKind<CommandPayload>, 6> kCommandPayloads{{
    kind_of<CommandPayload, wire_contract::CreateWorkspace>(),
    kind_of<CommandPayload, wire_contract::CreatePage>(),
    kind_of<CommandPayload, wire_contract::SavePageContent>(),
    kind_of<CommandPayload, wire_contract::UpdatePageTitle>(),
    kind_of<CommandPayload, wire_contract::UpdatePageStats>(),
    kind_of<CommandPayload, wire_contract::UpdatePageOptions>(),
}};

constexpr std::array<PayloadKind<QueryPayload>, 3> kQueryPayloads{{
    kind_of<QueryPayload, wire_contract::GetPage>(),
    kind_of<QueryPayload, wire_contract::GetPageMeta>(),
    kind_of<QueryPayload, wire_contract::GetPageContent>(),
}};

// The envelope's "payload": NoPayload when missing or null, else the record its "type" names.
template <class Variant, std::size_t N>
Variant read_payload(ObjectReader& envelope, const std::array<PayloadKind<Variant>, N>& kinds) {
  std::optional<ObjectReader> payload = envelope.optional_object("payload");
  if (!payload || payload->failed()) {
    return NoPayload{};
  }
  const std::string type = payload->required_string("type");
  if (payload->failed()) {
    return NoPayload{};
  }
  for (const PayloadKind<Variant>& kind : kinds) {
    if (kind.type == type) {
      Variant record = kind.read(*payload);
      payload->finish();
      return record;
    }
  }
  std::string expected = "expected one of";
  for (std::size_t i = 0; i < N; ++i) {
    expected += i == 0 ? " " : ", ";
    expected += kinds[i].type;
  }
  payload->fail("type", expected);
  return NoPayload{};
}

// ---- envelopes ---------------------------------------------------------------------------------------

template <class Payload>
void read_envelope(ObjectReader& in, CommandEnvelope<Payload>& command) {
  command.name = in.required_string("name");
  command.command_id = in.required_string("command_id");
  command.idempotency_key = in.optional_string("idempotency_key");
  ObjectReader actor = in.required_object("actor");
  command.actor.actor_type = actor.required_string("actor_type");
  command.actor.actor_id = actor.required_string("actor_id");
  command.actor.session_id = actor.optional_string("session_id");
  actor.finish();
  ObjectReader source = in.required_object("source");
  command.source.channel = source.required_string("channel");
  command.source.client = source.required_string("client");
  source.finish();
  if (std::optional<ObjectReader> target = in.optional_object("target")) {
    command.target.emplace();
    command.target->workspace_id = target->optional_string("workspace_id");
    command.target->page_id = target->optional_string("page_id");
    command.target->block_id = target->optional_string("block_id");
    target->finish();
  }
  command.reason = in.optional_string("reason");
  command.refs = in.string_list("refs");
  command.dry_run = in.flag("dry_run");
  command.validate_only = in.flag("validate_only");
  in.finish();
}

template <class Payload>
void read_envelope(ObjectReader& in, QueryEnvelope<Payload>& query) {
  query.name = in.required_string("name");
  in.finish();
}

// Reads the payload first, since its type decides the envelope's; then the envelope's other members.
template <class Any, template <class> class Envelope, class Variant, std::size_t N>
Any read_any(ObjectReader& in, const std::array<PayloadKind<Variant>, N>& kinds) {
  return std::visit(
      [&](auto&& payload) -> Any {
        Envelope<std::decay_t<decltype(payload)>> envelope;
        envelope.payload = std::forward<decltype(payload)>(payload);
        read_envelope(in, envelope);
        return envelope;
      },
      read_payload(in, kinds));
}

AnyCommand read_command(ObjectReader& in) { return read_any<AnyCommand, CommandEnvelope>(in, kCommandPayloads); }
AnyQuery read_query(ObjectReader& in) { return read_any<AnyQuery, QueryEnvelope>(in, kQueryPayloads); }

// Runs the strict routing check on a decoded envelope, its message under the envelope's path.
template <class Any>
std::expected<Any, DecodeError> checked(Any envelope, const DecodeOptions& options, std::string_view path) {
  if (options.strict_routing) {
    if (auto routed = check_routing(envelope); !routed) {
      DecodeError error = std::move(routed.error());
      if (!path.empty()) {
        error.message.insert(0, std::string(path) + ".");
      }
      return std::unexpected(std::move(error));
    }
  }
  return envelope;
}

// Parses `text` and reads its top-level object with `read`, which returns the record; `not_an_object` is
// the message for a text whose value is no object.
template <class Read>
auto decode_object(std::string_view text, const DecodeOptions& options, std::string_view not_an_object, Read read)
    -> std::expected<decltype(read(std::declval<ObjectReader&>())), DecodeError> {
  std::expected<json, DecodeError> root = detail::parse_document(text, options.max_depth);
  if (!root) {
    return std::unexpected(std::move(root.error()));
  }
  if (!root->is_object()) {
    return std::unexpected(DecodeError{.kind = DecodeErrorKind::Member, .message = std::string(not_an_object)});
  }
  Fault fault;
  ObjectReader in(*root, nullptr, "", fault);
  auto record = read(in);
  if (fault.error) {
    return std::unexpected(std::move(*fault.error));
  }
  return record;
}

}  // namespace

std::string_view to_string(DecodeErrorKind kind) noexcept {
  switch (kind) {
    case DecodeErrorKind::Syntax: return "Syntax";
    case DecodeErrorKind::Member: return "Member";
    case DecodeErrorKind::Routing: return "Routing";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& out, DecodeErrorKind kind) { return out << to_string(kind); }

std::ostream& operator<<(std::ostream& out, const DecodeError& error) {
  std::string text = "DecodeError { kind: ";
  text += to_string(error.kind);
  text += ", message: ";
  varnel::text::append_json_string(text, error.message);
  text += " }";
  return out << text;
}

std::expected<AnyCommand, DecodeError> decode_command(std::string_view json, const DecodeOptions& options) {
  auto command = decode_object(json, options, "expected an object, a command envelope",
                               [](ObjectReader& in) { return read_command(in); });
  if (!command) {
    return command;
  }
  return checked(std::move(*command), options, "");
}

std::expected<AnyQuery, DecodeError> decode_query(std::string_view json, const DecodeOptions& options) {
  auto query = decode_object(json, options, "expected an object, a query envelope",
                             [](ObjectReader& in) { return read_query(in); });
  if (!query) {
    return query;
  }
  return checked(std::move(*query), options, "");
}

std::expected<backend_relay::BridgeContext, DecodeError> decode_context(std::string_view json,
                                                                        const DecodeOptions& options) {
  return decode_object(json, options, "expected an object, a context",
                       [](ObjectReader& in) { return read_context(in); });
}

std::expected<Request, DecodeError> decode_request(std::string_view json, const DecodeOptions& options) {
  // Whether the text holds a command; decided before the members are read, so that a text with both
  // or neither gets that message first.
  std::optional<DecodeError> shape;
  auto request = decode_object(
      json, options, R"(expected an object with "context" and one of "command" or "query")",
      [&](ObjectReader& line) -> Request {
        const bool has_command = line.has("command");
        const bool has_query = line.has("query");
        if (has_command == has_query) {
          shape = DecodeError{.kind = DecodeErrorKind::Member,
                              .message = has_command ? "command, query: expected exactly one of the two, not both"
                                                     : "command, query: missing, expected exactly one of the two"};
          return CommandRequest{};
        }
        ObjectReader context_in = line.required_object("context");
        backend_relay::BridgeContext context = read_context(context_in);
        if (has_command) {
          ObjectReader command_in = line.required_object("command");
          AnyCommand command = read_command(command_in);
          static_cast<void>(line.member("query"));  // a null "query" beside the command means none
          line.finish();
          return CommandRequest{.context = std::move(context), .command = std::move(command)};
        }
        ObjectReader query_in = line.required_object("query");
        AnyQuery query = read_query(query_in);
        static_cast<void>(line.member("command"));
        line.finish();
        return QueryRequest{.context = std::move(context), .query = std::move(query)};
      });
  if (shape) {
    return std::unexpected(std::move(*shape));
  }
  if (!request || !options.strict_routing) {
    return request;
  }
  if (auto* command = std::get_if<CommandRequest>(&*request)) {
    if (auto routed = checked(std::move(command->command), options, "command"); !routed) {
      return std::unexpected(std::move(routed.error()));
    } else {
      command->command = std::move(*routed);
    }
  } else {
    auto& query = std::get<QueryRequest>(*request);
    if (auto routed = checked(std::move(query.query), options, "query"); !routed) {
      return std::unexpected(std::move(routed.error()));
    } else {
      query.query = std::move(*routed);
    }
  }
  return request;
}

}  // namespace wire_json
