// SPDX-License-Identifier: MIT
#include "wire_json/decode.hpp"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "document.hpp"
#include "exact.hpp"
#include "fast_document.hpp"
#include "payload_names.hpp"
#include "tree.hpp"
#include "varnel_text/json_escape.hpp"
#include "wire_json/routing.hpp"

namespace wire_json {
namespace {

// The first fault found while reading one text. Readers stop reading once it is set: every later call
// returns an empty value, so that the fault reported is the first one, and the text is read no further.
// `undecided`: the tree could not decide a value, and the text is to be read again from the exact parse.
struct Fault {
  std::optional<DecodeError> error;
  bool undecided = false;

  [[nodiscard]] bool failed() const noexcept { return error.has_value() || undecided; }
  void set(std::string message) {
    if (!failed()) {
      error = DecodeError{.kind = DecodeErrorKind::Member, .message = std::move(message)};
    }
  }
  void undecide() noexcept {
    if (!failed()) {
      undecided = true;
    }
  }
};

using detail::Number;
using detail::ValueKind;

// Which members of one object were asked for, by their place in the object.
class MemberMarks {
 public:
  void mark(std::size_t index) {
    if (index < kInline) {
      inline_ |= std::uint64_t{1} << index;
      return;
    }
    if (more_.size() <= index - kInline) {
      more_.resize(index - kInline + 1);
    }
    more_[index - kInline] = true;
  }

  [[nodiscard]] bool marked(std::size_t index) const noexcept {
    if (index < kInline) {
      return (inline_ & (std::uint64_t{1} << index)) != 0;
    }
    return index - kInline < more_.size() && more_[index - kInline];
  }

 private:
  // The records have far fewer members: only an object that fails has more.
  static constexpr std::size_t kInline = 64;
  std::uint64_t inline_ = 0;
  std::vector<bool> more_;
};

// One JSON object of the text, read member by member from a Tree (tree.hpp). Every member asked for is
// remembered, so that finish() can reject the members that no record has. Paths are built only when
// something fails.
template <class Tree>
class ObjectReader {
 public:
  using Value = typename Tree::Value;

  // `object` is an object of `tree`, or nothing for a reader that has no members (after a fault).
  // REQUIRES: `tree`, `parent` when given, and `fault` outlive this reader.
  ObjectReader(const Tree& tree, std::optional<Value> object, const ObjectReader* parent, std::string_view key,
               Fault& fault) noexcept
      : tree_(tree), object_(object), parent_(parent), key_(key), fault_(fault) {
    if (object_) {
      tree_.for_each_member(*object_, [&](std::string_view name, Value value) {
        if (held_ == kHeld) {
          held_ = kTooMany;
          return false;
        }
        names_[held_] = name;
        values_[held_] = value;
        ++held_;
        return true;
      });
    }
  }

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

  // Fails with `message` as it is, for a fault of the object as a whole.
  void fail_whole(std::string message) const { fault_.set(std::move(message)); }

  [[nodiscard]] bool failed() const noexcept { return fault_.failed(); }

  // The member `key`, or nothing when it is missing or null (or reading has stopped).
  [[nodiscard]] std::optional<Value> member(std::string_view key) {
    if (fault_.failed()) {
      return std::nullopt;
    }
    std::size_t index = 0;
    const std::optional<Value> found = find(key, index);
    if (!found) {
      return std::nullopt;
    }
    if (!marks_.marked(index)) {
      marks_.mark(index);
      ++asked_;
    }
    hint_ = index + 1;
    return tree_.kind(*found) == ValueKind::Null ? std::nullopt : found;
  }

  [[nodiscard]] std::string required_string(std::string_view key) {
    const std::optional<Value> value = member(key);
    if (!value) {
      fail(key, "missing, expected a string");
      return {};
    }
    return string_at(key, *value);
  }

  [[nodiscard]] std::optional<std::string> optional_string(std::string_view key) {
    const std::optional<Value> value = member(key);
    if (!value) {
      return std::nullopt;
    }
    return string_at(key, *value);
  }

  // A flag: false when missing or null.
  [[nodiscard]] bool flag(std::string_view key) { return optional_flag(key).value_or(false); }

  [[nodiscard]] std::optional<bool> optional_flag(std::string_view key) {
    const std::optional<Value> value = member(key);
    if (!value) {
      return std::nullopt;
    }
    if (tree_.kind(*value) != ValueKind::Boolean) {
      fail(key, "expected a boolean");
      return std::nullopt;
    }
    return tree_.boolean(*value);
  }

  [[nodiscard]] std::int64_t required_int64(std::string_view key) {
    const std::optional<Value> value = member(key);
    if (!value) {
      fail(key, "missing, expected a signed 64-bit integer");
      return 0;
    }
    if (tree_.kind(*value) != ValueKind::Number) {
      fail(key, "expected a signed 64-bit integer");
      return 0;
    }
    const Number number = tree_.number(*value);
    switch (number.kind) {
      case Number::Kind::Unsigned:
        if (number.magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return static_cast<std::int64_t>(number.magnitude);
        }
        break;
      case Number::Kind::Signed: return number.value;
      case Number::Kind::Undecided: return 0;  // a zero, which either sign leaves 0
      case Number::Kind::Other: break;
    }
    fail(key, "out of range or not whole, expected a signed 64-bit integer");
    return 0;
  }

  [[nodiscard]] std::optional<std::uint64_t> optional_uint64(std::string_view key) {
    const std::optional<Value> value = member(key);
    if (!value) {
      return std::nullopt;
    }
    if (tree_.kind(*value) != ValueKind::Number) {
      fail(key, "expected an unsigned 64-bit integer");
      return std::nullopt;
    }
    const Number number = tree_.number(*value);
    if (number.kind == Number::Kind::Unsigned) {
      return number.magnitude;
    }
    if (number.kind == Number::Kind::Undecided) {
      fault_.undecide();  // 0 is taken, -0 is not
      return std::nullopt;
    }
    fail(key, "out of range or not whole, expected an unsigned 64-bit integer");
    return std::nullopt;
  }

  [[nodiscard]] std::optional<std::uint32_t> optional_uint32(std::string_view key) {
    const std::optional<Value> value = member(key);
    if (!value) {
      return std::nullopt;
    }
    if (tree_.kind(*value) != ValueKind::Number) {
      fail(key, "expected an unsigned 32-bit integer");
      return std::nullopt;
    }
    const Number number = tree_.number(*value);
    if (number.kind == Number::Kind::Unsigned && number.magnitude <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(number.magnitude);
    }
    if (number.kind == Number::Kind::Undecided) {
      fault_.undecide();  // 0 is taken, -0 is not
      return std::nullopt;
    }
    fail(key, "out of range or not whole, expected an unsigned 32-bit integer");
    return std::nullopt;
  }

  // A list of texts: empty when missing or null.
  [[nodiscard]] std::vector<std::string> string_list(std::string_view key) {
    const std::optional<Value> value = member(key);
    std::vector<std::string> list;
    if (!value) {
      return list;
    }
    if (tree_.kind(*value) != ValueKind::Array) {
      fail(key, "expected an array of strings");
      return list;
    }
    list.reserve(tree_.size_hint(*value));
    tree_.for_each_element(*value, [&](Value element) {
      if (tree_.kind(element) != ValueKind::String) {
        fault_.set(path_of(key) + "[" + std::to_string(list.size()) + "]: expected a string");
        return false;
      }
      list.emplace_back(tree_.string(element));
      return true;
    });
    if (fault_.failed()) {
      return {};
    }
    return list;
  }

  // The member `key` as an object, which must be present.
  [[nodiscard]] ObjectReader required_object(std::string_view key) {
    const std::optional<Value> value = member(key);
    if (!value) {
      fail(key, "missing, expected an object");
      return {tree_, std::nullopt, this, key, fault_};
    }
    return object_at(key, *value);
  }

  // The member `key` as an object, or nothing when it is missing or null.
  [[nodiscard]] std::optional<ObjectReader> optional_object(std::string_view key) {
    const std::optional<Value> value = member(key);
    if (!value) {
      return std::nullopt;
    }
    return object_at(key, *value);
  }

  // Whether the member `key` is there and not null; does not count as asking for it.
  [[nodiscard]] bool has(std::string_view key) const {
    std::size_t index = 0;
    const std::optional<Value> found = find(key, index);
    return found && tree_.kind(*found) != ValueKind::Null;
  }

  // Fails on the first member (in name order) that was never asked for.
  void finish() const {
    if (fault_.failed() || !object_ || (held_ != kTooMany && asked_ == held_)) {
      return;
    }
    std::optional<std::string_view> unknown;
    std::size_t index = 0;
    tree_.for_each_member(*object_, [&](std::string_view name, Value /*value*/) {
      if (!marks_.marked(index) && (!unknown || name < *unknown)) {
        unknown = name;
      }
      ++index;
      return true;
    });
    if (unknown) {
      fail(*unknown, "unknown field");
    }
  }

 private:
  // The member `key` and its place among the members; nothing when it is missing.
  [[nodiscard]] std::optional<Value> find(std::string_view key, std::size_t& index) const {
    std::optional<Value> found;
    if (!object_) {
      return found;
    }
    if (held_ != kTooMany) {
      // Members are mostly asked for in the order they are written: the search starts after the last.
      for (std::size_t step = 0, at = hint_; step < held_; ++step, ++at) {
        if (at >= held_) {
          at -= held_;
        }
        if (names_[at] == key) {
          index = at;
          return values_[at];
        }
      }
      return found;
    }
    tree_.for_each_member(*object_, [&](std::string_view name, Value value) {
      if (name == key) {
        found = value;
        return false;
      }
      ++index;
      return true;
    });
    return found;
  }

  [[nodiscard]] std::string string_at(std::string_view key, Value value) const {
    if (tree_.kind(value) != ValueKind::String) {
      fail(key, "expected a string");
      return {};
    }
    return std::string(tree_.string(value));
  }

  [[nodiscard]] ObjectReader object_at(std::string_view key, Value value) const {
    if (tree_.kind(value) != ValueKind::Object) {
      fail(key, "expected an object");
      return {tree_, std::nullopt, this, key, fault_};
    }
    return {tree_, value, this, key, fault_};
  }

  // The members of an object of up to kHeld members are held here, in text order, for the lookups;
  // a larger object is searched in the tree (held_ is kTooMany).
  static constexpr std::size_t kHeld = 16;
  static constexpr std::size_t kTooMany = kHeld + 1;

  const Tree& tree_;
  std::optional<Value> object_;
  const ObjectReader* parent_;
  std::string_view key_;
  Fault& fault_;
  MemberMarks marks_;
  std::size_t asked_ = 0;  // members marked
  std::size_t hint_ = 0;   // where the next search starts
  std::size_t held_ = 0;
  std::array<std::string_view, kHeld> names_{};
  std::array<Value, kHeld> values_{};
};

template <class Tree>
backend_relay::BridgeContext read_context(ObjectReader<Tree>& in) {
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

template <class Tree>
void read_fields(ObjectReader<Tree>& in, wire_contract::CreateWorkspace& payload) {
  payload.name = in.required_string("name");
  payload.slug = in.optional_string("slug");
}

template <class Tree>
void read_fields(ObjectReader<Tree>& in, wire_contract::CreatePage& payload) {
  payload.title = in.required_string("title");
  payload.parent_page_id = in.optional_string("parent_page_id");
  payload.position = in.optional_string("position");
}

template <class Tree>
void read_fields(ObjectReader<Tree>& in, wire_contract::SavePageContent& payload) {
  payload.page_id = in.required_string("page_id");
  payload.workspace_id = in.optional_string("workspace_id");
  payload.revision = in.optional_uint64("revision");
  payload.content_json = in.required_string("content_json");
  payload.conflict_detection_key = in.optional_string("conflict_detection_key");
}

template <class Tree>
void read_fields(ObjectReader<Tree>& in, wire_contract::UpdatePageTitle& payload) {
  payload.page_id = in.required_string("page_id");
  payload.title = in.required_string("title");
}

template <class Tree>
void read_fields(ObjectReader<Tree>& in, wire_contract::UpdatePageStats& payload) {
  payload.page_id = in.required_string("page_id");
  payload.word_count = in.required_int64("word_count");
  payload.character_count = in.required_int64("character_count");
  payload.block_count = in.required_int64("block_count");
  payload.todo_total = in.required_int64("todo_total");
  payload.todo_done = in.required_int64("todo_done");
}

template <class Tree>
void read_fields(ObjectReader<Tree>& in, wire_contract::UpdatePageOptions& payload) {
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

template <class Tree>
void read_fields(ObjectReader<Tree>& in, wire_contract::GetPage& payload) {
  payload.page_id = in.required_string("page_id");
}

// GetPageMeta and GetPageContent: a page and the workspace that holds it.
template <class Tree, class Payload>
  requires std::same_as<Payload, wire_contract::GetPageMeta> || std::same_as<Payload, wire_contract::GetPageContent>
void read_fields(ObjectReader<Tree>& in, Payload& payload) {
  payload.page_id = in.required_string("page_id");
  payload.workspace_id = in.optional_string("workspace_id");
}

template <class Tree>
void read_fields(ObjectReader<Tree>& in, InsertBlock& payload) {
  payload.page_id = in.required_string("page_id");
  payload.parent_block_id = in.optional_string("parent_block_id");
  payload.after_block_id = in.optional_string("after_block_id");
  payload.block_type = in.required_string("block_type");
  payload.content_json = in.required_string("content_json");
}

template <class Tree>
void read_fields(ObjectReader<Tree>& in, UpdateBlock& payload) {
  payload.block_id = in.required_string("block_id");
  payload.block_type = in.optional_string("block_type");
  payload.content_json = in.optional_string("content_json");
}

template <class Tree>
void read_fields(ObjectReader<Tree>& in, MoveBlock& payload) {
  payload.block_id = in.required_string("block_id");
  payload.parent_block_id = in.optional_string("parent_block_id");
  payload.after_block_id = in.optional_string("after_block_id");
}

template <class Tree>
void read_fields(ObjectReader<Tree>& in, DeleteBlock& payload) {
  payload.block_id = in.required_string("block_id");
}

template <class Tree>
void read_fields(ObjectReader<Tree>& in, ListPageBlocks& payload) {
  payload.page_id = in.required_string("page_id");
}

template <class Tree>
void read_fields(ObjectReader<Tree>& in, SearchPages& payload) {
  payload.text = in.required_string("text");
  payload.limit = in.optional_uint32("limit");
}

template <class Tree>
void read_fields(ObjectReader<Tree>& in, SearchBlocks& payload) {
  payload.text = in.required_string("text");
  payload.page_id = in.optional_string("page_id");
  payload.limit = in.optional_uint32("limit");
}

using CommandPayload =
    std::variant<NoPayload, wire_contract::CreateWorkspace, wire_contract::CreatePage, wire_contract::SavePageContent,
                 wire_contract::UpdatePageTitle, wire_contract::UpdatePageStats, wire_contract::UpdatePageOptions,
                 InsertBlock, UpdateBlock, MoveBlock, DeleteBlock>;
using QueryPayload = std::variant<NoPayload, wire_contract::GetPage, wire_contract::GetPageMeta,
                                  wire_contract::GetPageContent, ListPageBlocks, SearchPages, SearchBlocks>;

// A payload record that a "type" names, and how to read it.
template <class Variant, class Tree>
struct PayloadKind {
  std::string_view type;
  Variant (*read)(ObjectReader<Tree>&);
};

template <class Variant, class Tree, class Payload>
Variant read_as(ObjectReader<Tree>& in) {
  Payload payload;
  read_fields(in, payload);
  return payload;
}

template <class Variant, class Tree, class Payload>
constexpr PayloadKind<Variant, Tree> kind_of() {
  return {detail::kPayloadType<Payload>, &read_as<Variant, Tree, Payload>};
}

template <class Tree>
constexpr std::array<PayloadKind<CommandPayload, Tree>, 10> kCommandPayloads{{
    kind_of<CommandPayload, Tree, wire_contract::CreateWorkspace>(),
    kind_of<CommandPayload, Tree, wire_contract::CreatePage>(),
    kind_of<CommandPayload, Tree, wire_contract::SavePageContent>(),
    kind_of<CommandPayload, Tree, wire_contract::UpdatePageTitle>(),
    kind_of<CommandPayload, Tree, wire_contract::UpdatePageStats>(),
    kind_of<CommandPayload, Tree, wire_contract::UpdatePageOptions>(),
    kind_of<CommandPayload, Tree, InsertBlock>(),
    kind_of<CommandPayload, Tree, UpdateBlock>(),
    kind_of<CommandPayload, Tree, MoveBlock>(),
    kind_of<CommandPayload, Tree, DeleteBlock>(),
}};

template <class Tree>
constexpr std::array<PayloadKind<QueryPayload, Tree>, 6> kQueryPayloads{{
    kind_of<QueryPayload, Tree, wire_contract::GetPage>(),
    kind_of<QueryPayload, Tree, wire_contract::GetPageMeta>(),
    kind_of<QueryPayload, Tree, wire_contract::GetPageContent>(),
    kind_of<QueryPayload, Tree, ListPageBlocks>(),
    kind_of<QueryPayload, Tree, SearchPages>(),
    kind_of<QueryPayload, Tree, SearchBlocks>(),
}};

// The envelope's "payload": NoPayload when missing or null, else the record its "type" names.
template <class Variant, class Tree, std::size_t N>
Variant read_payload(ObjectReader<Tree>& envelope, const std::array<PayloadKind<Variant, Tree>, N>& kinds) {
  std::optional<ObjectReader<Tree>> payload = envelope.optional_object("payload");
  if (!payload || payload->failed()) {
    return NoPayload{};
  }
  const std::string type = payload->required_string("type");
  if (payload->failed()) {
    return NoPayload{};
  }
  for (const PayloadKind<Variant, Tree>& kind : kinds) {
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

template <class Tree, class Payload>
void read_envelope(ObjectReader<Tree>& in, CommandEnvelope<Payload>& command) {
  command.name = in.required_string("name");
  command.command_id = in.required_string("command_id");
  command.idempotency_key = in.optional_string("idempotency_key");
  ObjectReader<Tree> actor = in.required_object("actor");
  command.actor.actor_type = actor.required_string("actor_type");
  command.actor.actor_id = actor.required_string("actor_id");
  command.actor.session_id = actor.optional_string("session_id");
  actor.finish();
  ObjectReader<Tree> source = in.required_object("source");
  command.source.channel = source.required_string("channel");
  command.source.client = source.required_string("client");
  source.finish();
  if (std::optional<ObjectReader<Tree>> target = in.optional_object("target")) {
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

template <class Tree, class Payload>
void read_envelope(ObjectReader<Tree>& in, QueryEnvelope<Payload>& query) {
  query.name = in.required_string("name");
  in.finish();
}

// Reads the payload first, since its type decides the envelope's; then the envelope's other members.
template <class Any, template <class> class Envelope, class Variant, class Tree, std::size_t N>
Any read_any(ObjectReader<Tree>& in, const std::array<PayloadKind<Variant, Tree>, N>& kinds) {
  return std::visit(
      [&](auto&& payload) -> Any {
        Envelope<std::decay_t<decltype(payload)>> envelope;
        envelope.payload = std::forward<decltype(payload)>(payload);
        read_envelope(in, envelope);
        return envelope;
      },
      read_payload(in, kinds));
}

template <class Tree>
AnyCommand read_command(ObjectReader<Tree>& in) {
  return read_any<AnyCommand, CommandEnvelope>(in, kCommandPayloads<Tree>);
}

template <class Tree>
AnyQuery read_query(ObjectReader<Tree>& in) {
  return read_any<AnyQuery, QueryEnvelope>(in, kQueryPayloads<Tree>);
}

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

// Reads the top-level object `root` of `tree` with `read`, which returns the record; `not_an_object` is
// the message for a text whose value is no object. Nothing when the tree could not decide a value.
template <class Tree, class Read>
auto read_root(const Tree& tree, typename Tree::Value root, std::string_view not_an_object, Read& read)
    -> std::optional<std::expected<decltype(read(std::declval<ObjectReader<Tree>&>())), DecodeError>> {
  if (tree.kind(root) != ValueKind::Object) {
    return std::unexpected(DecodeError{.kind = DecodeErrorKind::Member, .message = std::string(not_an_object)});
  }
  Fault fault;
  ObjectReader<Tree> in(tree, root, nullptr, "", fault);
  auto record = read(in);
  if (fault.undecided) {
    return std::nullopt;
  }
  if (fault.error) {
    return std::unexpected(std::move(*fault.error));
  }
  return record;
}

// Decodes `text` with `read` (a generic callable taking an ObjectReader of either tree): from the fast
// parse when `fast` is given and it decides the text, else from the exact parse, so that both give one
// result for every text.
template <class Read>
auto decode_object(detail::FastParser* fast, std::string_view text, const DecodeOptions& options,
                   std::string_view not_an_object, Read read)
    -> std::expected<decltype(read(std::declval<ObjectReader<detail::JsonTree>&>())), DecodeError> {
  if (fast != nullptr) {
    // The exact parse checks the bytes first (parse_document); the fast parser refuses ill-formed UTF-8
    // itself, and is given no text it could read otherwise than the exact parse.
    std::optional<simdjson::dom::element> root = fast->parse(text, options.max_depth);
    if (root) {
      const detail::DomTree tree{.text = text};
      auto decided = read_root(tree, *root, not_an_object, read);
      fast->trim();
      if (decided) {
        return std::move(*decided);
      }
    } else {
      fast->trim();
    }
  }
  std::expected<nlohmann::json, DecodeError> root = detail::parse_document(text, options.max_depth);
  if (!root) {
    return std::unexpected(std::move(root.error()));
  }
  auto exact = read_root(detail::JsonTree{}, &*root, not_an_object, read);
  if (!exact) {
    // Never: the exact tree decides every value.
    return std::unexpected(DecodeError{.kind = DecodeErrorKind::Syntax, .message = "not valid JSON"});
  }
  return std::move(*exact);
}

std::expected<AnyCommand, DecodeError> command_from(detail::FastParser* fast, std::string_view json,
                                                    const DecodeOptions& options) {
  auto command = decode_object(fast, json, options, "expected an object, a command envelope",
                               [](auto& in) { return read_command(in); });
  if (!command) {
    return command;
  }
  return checked(std::move(*command), options, "");
}

std::expected<AnyQuery, DecodeError> query_from(detail::FastParser* fast, std::string_view json,
                                                const DecodeOptions& options) {
  auto query = decode_object(fast, json, options, "expected an object, a query envelope",
                             [](auto& in) { return read_query(in); });
  if (!query) {
    return query;
  }
  return checked(std::move(*query), options, "");
}

std::expected<backend_relay::BridgeContext, DecodeError> context_from(detail::FastParser* fast, std::string_view json,
                                                                      const DecodeOptions& options) {
  return decode_object(fast, json, options, "expected an object, a context", [](auto& in) { return read_context(in); });
}

// The request on its line, `line` its top-level object.
template <class Tree>
Request read_request(ObjectReader<Tree>& line) {
  // Whether the text holds a command; decided before the members are read, so that a text with both or
  // neither gets that message first.
  const bool has_command = line.has("command");
  const bool has_query = line.has("query");
  if (has_command == has_query) {
    line.fail_whole(has_command ? "command, query: expected exactly one of the two, not both"
                                : "command, query: missing, expected exactly one of the two");
    return CommandRequest{};
  }
  ObjectReader<Tree> context_in = line.required_object("context");
  backend_relay::BridgeContext context = read_context(context_in);
  if (has_command) {
    ObjectReader<Tree> command_in = line.required_object("command");
    AnyCommand command = read_command(command_in);
    static_cast<void>(line.member("query"));  // a null "query" beside the command means none
    line.finish();
    return CommandRequest{.context = std::move(context), .command = std::move(command)};
  }
  ObjectReader<Tree> query_in = line.required_object("query");
  AnyQuery query = read_query(query_in);
  static_cast<void>(line.member("command"));
  line.finish();
  return QueryRequest{.context = std::move(context), .query = std::move(query)};
}

std::expected<Request, DecodeError> request_from(detail::FastParser* fast, std::string_view json,
                                                 const DecodeOptions& options) {
  auto request =
      decode_object(fast, json, options, R"(expected an object with "context" and one of "command" or "query")",
                    [](auto& line) { return read_request(line); });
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

// ---- the free functions: a parser for the one call -----------------------------------------------------

std::expected<AnyCommand, DecodeError> decode_command(std::string_view json, const DecodeOptions& options) {
  detail::FastParser fast;
  return command_from(&fast, json, options);
}

std::expected<AnyQuery, DecodeError> decode_query(std::string_view json, const DecodeOptions& options) {
  detail::FastParser fast;
  return query_from(&fast, json, options);
}

std::expected<backend_relay::BridgeContext, DecodeError> decode_context(std::string_view json,
                                                                        const DecodeOptions& options) {
  detail::FastParser fast;
  return context_from(&fast, json, options);
}

std::expected<Request, DecodeError> decode_request(std::string_view json, const DecodeOptions& options) {
  detail::FastParser fast;
  return request_from(&fast, json, options);
}

std::expected<Request, DecodeError> detail::decode_request_exact(std::string_view json, const DecodeOptions& options) {
  return request_from(nullptr, json, options);
}

// ---- Decoder: one parser for many calls ---------------------------------------------------------------

struct Decoder::State {
  detail::FastParser fast;
};

Decoder::Decoder() : state_(std::make_unique<State>()) {}
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

detail::FastParser& Decoder::parser() {
  if (!state_) {
    state_ = std::make_unique<State>();  // moved from, and used again
  }
  return state_->fast;
}

std::expected<AnyCommand, DecodeError> Decoder::decode_command(std::string_view json, const DecodeOptions& options) {
  return command_from(&parser(), json, options);
}

std::expected<AnyQuery, DecodeError> Decoder::decode_query(std::string_view json, const DecodeOptions& options) {
  return query_from(&parser(), json, options);
}

std::expected<backend_relay::BridgeContext, DecodeError> Decoder::decode_context(std::string_view json,
                                                                                 const DecodeOptions& options) {
  return context_from(&parser(), json, options);
}

std::expected<Request, DecodeError> Decoder::decode_request(std::string_view json, const DecodeOptions& options) {
  return request_from(&parser(), json, options);
}

}  // namespace wire_json
