/*
 * Turns one line of text into a Request and stops at the first problem found. decode_request
 * checks the UTF-8, parses the line and hands the tree to read_request, which reads the context
 * and then the command or the query. ObjectReader wraps one JSON object, converts the members
 * asked for and notes their keys, so finish() must come after the last read of an object. A
 * payload's "type" selects its record through a table, and the record's type selects the envelope.
 * Failures travel as exceptions up to decode_request, which returns them as an InputError.
 */
#include "decode.hpp"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varnel_text/utf8.hpp"

namespace varnel_relay {
namespace {

using nlohmann::json;
using wire_contract::CommandEnvelope;
using wire_contract::QueryEnvelope;

// Thrown inside this file only, at the first problem found; decode_request turns it into an InputError.
struct DecodeFailure {
  // The complete text for the caller, path included where there is one, since decode_request
  // passes it on unchanged.
  std::string message;
};

// One JSON object of the line, read member by member. Every member asked for is remembered, so that
// finish() can reject the members that no record has. Paths are built only when something fails.
class ObjectReader {
 public:
  // REQUIRES: object.is_object(); `parent`, when given, outlives this reader.
  ObjectReader(const json& object, const ObjectReader* parent, std::string_view key) noexcept
      : object_(object), parent_(parent), key_(key) {}

  // The dotted path of this object, as in "command.actor"; empty for the line itself.
  [[nodiscard]] std::string path() const {
    // The reader of the line itself has no parent and an empty key, so paths below it start
    // without a dot: "command", then "command.actor".
    if (parent_ == nullptr) {
      return std::string(key_);
    }
    std::string path = parent_->path();
    if (!path.empty()) {
      path += '.';
    }
    path += key_;
    return path;
  }

  // The path of the member `key`.
  [[nodiscard]] std::string path_of(std::string_view key) const {
    // The local variable hides the method of the same name within its own initializer, hence
    // `this->`.
    std::string path = this->path();
    if (!path.empty()) {
      path += '.';
    }
    path += key;
    return path;
  }

  // Being noreturn, it can end a function that must return a value, as in required_int64 and
  // read_payload.
  [[noreturn]] void fail(std::string_view key, std::string_view what) const {
    throw DecodeFailure{path_of(key) + ": " + std::string(what)};
  }

  // The member `key`, or nullptr when it is missing or null.
  [[nodiscard]] const json* member(std::string_view key) {
    // Noted even when the member turns out to be missing, which does no harm: finish() looks up
    // the keys that are present. Ask for a key at most once per reader, since a second request
    // would count the same member twice and could hide an unknown one from finish().
    asked_.push_back(key);
    const auto found = object_.find(key);
    if (found == object_.end()) {
      return nullptr;
    }
    // Counted before the null check, so a known member set to null is not taken for an unknown
    // field.
    ++present_count_;
    return found->is_null() ? nullptr : &*found;
  }

  // Missing and null give the same "missing" message, and a value of another type gives "expected
  // a string". An empty string is accepted.
  [[nodiscard]] std::string required_string(std::string_view key) {
    const json* value = member(key);
    if (value == nullptr) {
      fail(key, "missing, expected a string");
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

  // Keeps an absent flag apart from one set to false, which flag() merges. Only JSON true and
  // false pass; 0, 1 and "true" are refused.
  [[nodiscard]] std::optional<bool> optional_flag(std::string_view key) {
    const json* value = member(key);
    if (value == nullptr) {
      return std::nullopt;
    }
    if (!value->is_boolean()) {
      fail(key, "expected a boolean");
    }
    return value->get<bool>();
  }

  [[nodiscard]] std::int64_t required_int64(std::string_view key) {
    const json* value = member(key);
    if (value == nullptr) {
      fail(key, "missing, expected a signed 64-bit integer");
    }
    // The parser stores non-negative integers as unsigned and negative ones as signed. The
    // unsigned test has to come first, because is_number_integer() holds for both. So
    // 9223372036854775807 is returned here, while 9223372036854775808 exceeds the limit and drops
    // to the failure below, -5 takes the other branch, and 1.0 is a floating-point number that
    // matches neither.
    if (value->is_number_unsigned()) {
      if (value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return value->get<std::int64_t>();
      }
    } else if (value->is_number_integer()) {
      return value->get<std::int64_t>();
    }
    fail(key, "expected a signed 64-bit integer");
  }

  [[nodiscard]] std::optional<std::uint64_t> optional_uint64(std::string_view key) {
    const json* value = member(key);
    if (value == nullptr) {
      return std::nullopt;
    }
    // Negative integers are stored as signed and fractions as floating point, so -1 and 1.5 fail
    // here. So does 18446744073709551616, one past the largest 64-bit value, which the parser
    // turns into a floating-point number.
    if (!value->is_number_unsigned()) {
      fail(key, "expected an unsigned 64-bit integer");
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
    }
    list.reserve(value->size());
    for (const json& element : *value) {
      if (!element.is_string()) {
        // The elements before this one have all been added, so the list's size is the index of the
        // bad one: ["a", 5] in a command's refs gives "command.refs[1]: expected a string". It
        // throws directly because fail() would put the colon straight after the key.
        throw DecodeFailure{path_of(key) + "[" + std::to_string(list.size()) + "]: expected a string"};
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

  // Whether the member `key` is there (null included); does not count as asking for it.
  [[nodiscard]] bool has(std::string_view key) const { return object_.contains(key); }

  // Fails on the first member that was never asked for.
  void finish() const {
    // Equal counts mean that each member present was asked for, so a well-formed object skips the
    // search. With "type", "page_id" and "extra" in a GetPage payload the counts are 2 and 3, and
    // the loop reports "query.payload.extra: unknown field".
    if (present_count_ == object_.size()) {
      return;
    }
    // The parsed object keeps its keys sorted, so of several unknown members the first by key
    // order is reported, not the first in the line.
    for (const auto& [key, value] : object_.items()) {
      if (std::find(asked_.begin(), asked_.end(), key) == asked_.end()) {
        fail(key, "unknown field");
      }
    }
  }

 private:
  [[nodiscard]] std::string string_at(std::string_view key, const json& value) const {
    if (!value.is_string()) {
      fail(key, "expected a string");
    }
    // Returned as a copy, so the finished records do not depend on the parsed tree, which ends
    // with decode_request.
    return value.get_ref<const std::string&>();
  }

  [[nodiscard]] ObjectReader object_at(std::string_view key, const json& value) const {
    if (!value.is_object()) {
      fail(key, "expected an object");
    }
    // The child keeps a pointer to this reader for its error paths, so this reader must stay in
    // place while the child is used.
    return ObjectReader(value, this, key);
  }

  // Refers into the tree that decode_request owns, so no reader may outlive that call.
  const json& object_;
  const ObjectReader* parent_;
  std::string_view key_;
  // Views, not copies: the keys passed in must outlive the reader. The readers below pass string
  // literals.
  std::vector<std::string_view> asked_;
  std::size_t present_count_ = 0;
};

// The order of the reads decides which problem is reported: when both trace_id and actor_id are
// missing, the message names trace_id. Optional members stay empty when missing or null, and the
// two flags become false.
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
  // The read_fields overloads leave out "type" and finish(), because read_payload handles both
  // around them. A record with a new member needs a line in its overload, or the member is refused
  // as unknown.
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
  // An absent revision stays empty, which is different from a revision of 0.
  payload.revision = in.optional_uint64("revision");
  // The content arrives as JSON text inside a string and is not parsed here; a nested object in
  // its place fails with "expected a string".
  payload.content_json = in.required_string("content_json");
  payload.conflict_detection_key = in.optional_string("conflict_detection_key");
}

void read_fields(ObjectReader& in, wire_contract::UpdatePageTitle& payload) {
  payload.page_id = in.required_string("page_id");
  payload.title = in.required_string("title");
}

void read_fields(ObjectReader& in, wire_contract::UpdatePageStats& payload) {
  payload.page_id = in.required_string("page_id");
  // The counts are checked for type and 64-bit range alone, not compared with one another.
  payload.word_count = in.required_int64("word_count");
  payload.character_count = in.required_int64("character_count");
  payload.block_count = in.required_int64("block_count");
  payload.todo_total = in.required_int64("todo_total");
  payload.todo_done = in.required_int64("todo_done");
}

void read_fields(ObjectReader& in, wire_contract::UpdatePageOptions& payload) {
  payload.page_id = in.required_string("page_id");
  // The options are read with optional_flag rather than flag, so an option left out stays distinct
  // from one set to false.
  payload.wide_layout = in.optional_flag("wide_layout");
  payload.small_text = in.optional_flag("small_text");
  payload.show_heading_numbers = in.optional_flag("show_heading_numbers");
  payload.show_toc = in.optional_flag("show_toc");
  payload.show_structure = in.optional_flag("show_structure");
  payload.protect_editing = in.optional_flag("protect_editing");
  payload.show_word_count = in.optional_flag("show_word_count");
  payload.collapse_backlinks = in.optional_flag("collapse_backlinks");
  // Taken as free text: no list of permitted values is applied at this point.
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
  // A plain function pointer that returns the whole variant, so readers of different records fit
  // in one table.
  Variant (*read)(ObjectReader&);
};

// Gives the read_fields overloads one common signature: it fills a fresh record, and the return
// converts it to the variant.
template <class Variant, class Payload>
Variant read_as(ObjectReader& in) {
  Payload payload;
  read_fields(in, payload);
  return payload;
}

// A new record needs an alternative in CommandPayload, a read_fields overload and a row here. Keep
// the array size equal to the number of rows: one row too many does not compile, but one too few
// leaves an entry with an empty type and a null reader. The row order is also the order of the
// names in the error message.
constexpr std::array<PayloadKind<CommandPayload>, 6> kCommandPayloads{{
    {"CreateWorkspace", &read_as<CommandPayload, wire_contract::CreateWorkspace>},
    {"CreatePage", &read_as<CommandPayload, wire_contract::CreatePage>},
    {"SavePageContent", &read_as<CommandPayload, wire_contract::SavePageContent>},
    {"UpdatePageTitle", &read_as<CommandPayload, wire_contract::UpdatePageTitle>},
    {"UpdatePageStats", &read_as<CommandPayload, wire_contract::UpdatePageStats>},
    {"UpdatePageOptions", &read_as<CommandPayload, wire_contract::UpdatePageOptions>},
}};

// Kept apart from the command table, so a query that names a command's record, such as
// "CreatePage", is refused.
constexpr std::array<PayloadKind<QueryPayload>, 3> kQueryPayloads{{
    {"GetPage", &read_as<QueryPayload, wire_contract::GetPage>},
    {"GetPageMeta", &read_as<QueryPayload, wire_contract::GetPageMeta>},
    {"GetPageContent", &read_as<QueryPayload, wire_contract::GetPageContent>},
}};

// The envelope's "payload": NoPayload when missing or null, else the record its "type" names.
template <class Variant, std::size_t N>
Variant read_payload(ObjectReader& envelope, const std::array<PayloadKind<Variant>, N>& kinds) {
  std::optional<ObjectReader> payload = envelope.optional_object("payload");
  if (!payload) {
    return NoPayload{};
  }
  // Asking for "type" here also marks it as known for the finish() below.
  const std::string type = payload->required_string("type");
  for (const PayloadKind<Variant>& kind : kinds) {
    if (kind.type == type) {
      Variant record = kind.read(*payload);
      // Must follow the read: before it, "type" is the one key asked for, and the record's own
      // members would be refused.
      payload->finish();
      return record;
    }
  }
  // Lists the table's types, as in "query.payload.type: expected one of GetPage, GetPageMeta,
  // GetPageContent".
  std::string expected = "expected one of";
  for (std::size_t i = 0; i < N; ++i) {
    expected += i == 0 ? " " : ", ";
    expected += kinds[i].type;
  }
  payload->fail("type", expected);
}

// ---- envelopes ---------------------------------------------------------------------------------------

template <class Payload>
void read_envelope(ObjectReader& in, CommandEnvelope<Payload>& command) {
  // The name is taken as it stands and not compared with the payload's type. "payload" was already
  // asked for by read_payload, so the finish() at the end accepts it.
  command.name = in.required_string("name");
  command.command_id = in.required_string("command_id");
  command.idempotency_key = in.optional_string("idempotency_key");
  ObjectReader actor = in.required_object("actor");
  command.actor.actor_type = actor.required_string("actor_type");
  command.actor.actor_id = actor.required_string("actor_id");
  command.actor.session_id = actor.optional_string("session_id");
  // Finished before "source" is read, so an unknown member of the actor is reported ahead of
  // problems further on.
  actor.finish();
  ObjectReader source = in.required_object("source");
  command.source.channel = source.required_string("channel");
  command.source.client = source.required_string("client");
  source.finish();
  if (std::optional<ObjectReader> target = in.optional_object("target")) {
    // Creates the target even when its object is empty: "target": {} gives a target without ids,
    // while a missing or null one gives no target.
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
  // Besides the payload, a query has a name and nothing else; a "command_id" here is an unknown
  // field.
  query.name = in.required_string("name");
  in.finish();
}

// Reads the payload first, since its type decides the envelope's; then the envelope's other members.
template <class Any, template <class> class Envelope, class Variant, std::size_t N>
Any read_any(ObjectReader& in, const std::array<PayloadKind<Variant>, N>& kinds) {
  // read_payload runs before the lambda, so a bad payload is reported ahead of a missing name.
  return std::visit(
      [&](auto&& payload) -> Any {
        // The payload's type picks the envelope's: GetPage gives QueryEnvelope<GetPage>, and
        // NoPayload gives QueryEnvelope<NoPayload>. The return then converts it to Any, which
        // therefore needs an alternative for each payload type.
        Envelope<std::decay_t<decltype(payload)>> envelope;
        envelope.payload = std::forward<decltype(payload)>(payload);
        read_envelope(in, envelope);
        return envelope;
      },
      read_payload(in, kinds));
}

Request read_request(const json& root) {
  if (!root.is_object()) {
    throw DecodeFailure{R"(expected an object with "context" and one of "command" or "query")"};
  }
  ObjectReader line(root, nullptr, "");
  // has() counts a null member as present, so "command": null beside a query is refused as both.
  // On its own it passes this check, and required_object then reports it as missing.
  const bool has_command = line.has("command");
  const bool has_query = line.has("query");
  // Equal flags mean both or neither; the value of either one tells which message applies.
  if (has_command == has_query) {
    throw DecodeFailure{has_command ? "command, query: expected exactly one of the two, not both"
                                    : "command, query: missing, expected exactly one of the two"};
  }
  ObjectReader context_in = line.required_object("context");
  backend_relay::BridgeContext context = read_context(context_in);
  if (has_command) {
    ObjectReader command_in = line.required_object("command");
    AnyCommand command = read_any<AnyCommand, CommandEnvelope>(command_in, kCommandPayloads);
    // Comes after both "context" and "command" were asked for, so whatever else the line holds at
    // its top level is refused.
    line.finish();
    return CommandRequest{.context = std::move(context), .command = std::move(command)};
  }
  ObjectReader query_in = line.required_object("query");
  AnyQuery query = read_any<AnyQuery, QueryEnvelope>(query_in, kQueryPayloads);
  line.finish();
  return QueryRequest{.context = std::move(context), .query = std::move(query)};
}

// The message for a line the JSON parser refused. The parser's own text may quote the line (and so a
// secret in it), so only the position is taken from it.
std::string parse_failure_message(const json::parse_error& error) {
  // The parser's text is searched for one word but never copied into the message. A wording
  // without that word falls back to the syntax error message.
  const bool surrogate = std::string_view(error.what()).find("surrogate") != std::string_view::npos;
  return std::string(surrogate ? "not valid JSON: a \\u escape gives a lone surrogate, at byte "
                               : "not valid JSON: syntax error at byte ") +
         std::to_string(error.byte);
}

}  // namespace

std::expected<Request, InputError> decode_request(std::string_view line) {
  // Done before parsing, so bad encoding gets its own message and position. The offset counts from
  // 0 and the message from 1: offset 11 is reported as byte 12.
  if (const std::size_t bad = varnel::text::find_invalid_utf8(line); bad != std::string_view::npos) {
    return std::unexpected(InputError{"not valid UTF-8 at byte " + std::to_string(bad + 1)});
  }
  try {
    // Must live until read_request returns, because the readers refer into it; the Request it
    // returns owns its texts.
    const json root = json::parse(line);
    return read_request(root);
  } catch (const DecodeFailure& failure) {
    return std::unexpected(InputError{failure.message});
  } catch (const json::parse_error& error) {
    // parse_error derives from json::exception, so its handler has to stand before the general one
    // to keep the position.
    return std::unexpected(InputError{parse_failure_message(error)});
  } catch (const json::exception&) {
    // Takes in the library's other errors, such as a number too large for a double (1e999),
    // without passing on their text.
    return std::unexpected(InputError{"not valid JSON"});
  }
}

}  // namespace varnel_relay
