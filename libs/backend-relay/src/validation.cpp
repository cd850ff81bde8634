/*
 * Decides whether a command or a query may become a request. The request builders call
 * validate_command or validate_query first, which reject blank required texts, and then render the
 * payload. Only when that render, or unrendered_texts_well_formed for a write, reports an
 * ill-formed text do they call require_utf8, which walks the path's table of texts to name the
 * culprit. Every failure is a Validation error made of a label and a complaint, and the first one
 * in order wins.
 */
#include "backend_relay/validation.hpp"

#include <array>
#include <initializer_list>
#include <string_view>

#include "checks.hpp"
#include "json.hpp"
#include "varnel_text/utf8.hpp"
#include "wire_contract/common.hpp"

namespace backend_relay::detail {
namespace {

// The leading space parts the complaint from the label it follows: "request_id" gives "request_id
// 不能为空".
constexpr std::string_view kBlank = " 不能为空";
constexpr std::string_view kNotUtf8 = " 不是有效的 UTF-8";

// A value that must not be blank, with the label its error names.
struct Required {
  std::string_view label;
  // Borrowed from the caller's context or fields, which outlive the first_blank call that reads
  // it.
  std::string_view value;
};

// Joins both views into a new string, so the error owns its message and depends on neither
// argument afterwards.
std::unexpected<BridgeError> failure(std::string_view label, std::string_view complaint) {
  return std::unexpected(BridgeError::validation(concat({label, complaint})));
}

// Absence reads as empty, so the blank check rejects a missing workspace_id just as it rejects an
// empty one. The view borrows from `value`.
std::string_view value_or_empty(const std::optional<std::string>& value) noexcept {
  return value.has_value() ? std::string_view(*value) : std::string_view{};
}

// Keeps absence apart from emptiness, which value_or_empty does not: an absent text is skipped by
// the UTF-8 checks. The view borrows from `value`.
std::optional<std::string_view> text_of(const std::optional<std::string>& value) noexcept {
  if (value.has_value()) {
    return std::string_view(*value);
  }
  return std::nullopt;
}

// Whether `text` starts with printable ASCII other than the space, so that it is not blank: the common
// case, decided here without a call; the blank rule decides every other text.
[[gnu::always_inline]] inline bool starts_visible(std::string_view text) noexcept {
  // One unsigned comparison tests both ends of 0x21 to 0x7E. 'A' (0x41) gives 0x20, below 0x5E,
  // and passes; a space gives -1, which wraps to 0xFF and fails; 0x7F gives 0x5E and fails. A lead
  // byte such as 0xE4 gives 0xC3 and goes to the blank rule. The empty test must come first, since
  // front() needs a character.
  return !text.empty() && static_cast<unsigned char>(text.front() - 0x21) < 0x7F - 0x21;
}

// The first check, in order, whose value is blank decides.
[[gnu::always_inline]] inline std::expected<void, BridgeError> first_blank(std::initializer_list<Required> checks) {
  for (const Required& check : checks) {
    if (!starts_visible(check.value) && wire_contract::is_blank(check.value)) {
      return failure(check.label, kBlank);
    }
  }
  return {};
}

// A text as a row of a list reads it: absent when an optional is.
std::optional<std::string_view> view_of(const std::string& text) noexcept { return text; }
// Together with the overload for plain strings, lets context_field serve both kinds of member; a
// plain string is present even when empty.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) noexcept { return text_of(text); }

// The accessor of a row that reads the context's `Member`, for either path.
template <auto Member>
constexpr auto context_field =
    [](const BridgeContext& context, const auto&) noexcept { return view_of(context.*Member); };

// The texts each path reads, in the order its checks run. `rendered` says whether the payload JSON
// holds the text (payload_json_for_command, payload_json_for_query), so that its render checks it.
constexpr std::array<ReadText<CommandFields>, 16> kWriteTexts = {{
    {.label = "command name",
     .rendered = true,
     .text = [](const BridgeContext&,
                const CommandFields& command) noexcept { return std::optional<std::string_view>(command.name); }},
    {.label = "command_id",
     .rendered = false,
     .text = [](const BridgeContext&,
                const CommandFields& command) noexcept { return std::optional<std::string_view>(command.command_id); }},
    {.label = "command idempotency_key",
     .rendered = false,
     .text = [](const BridgeContext&,
                const CommandFields& command) noexcept { return text_of(command.idempotency_key); }},
    {.label = "target workspace_id",
     .rendered = false,
     .text =
         [](const BridgeContext&, const CommandFields& command) noexcept {
           // Absent both when there is no target and when the target names no workspace. The
           // target must be tested before it is dereferenced.
           return command.target.has_value() ? text_of(command.target->workspace_id) : std::nullopt;
         }},
    {.label = "deployment_id", .rendered = true, .text = context_field<&BridgeContext::deployment_id>},
    {.label = "project_id", .rendered = true, .text = context_field<&BridgeContext::project_id>},
    {.label = "workspace_id", .rendered = true, .text = context_field<&BridgeContext::workspace_id>},
    {.label = "request_id", .rendered = true, .text = context_field<&BridgeContext::request_id>},
    {.label = "trace_id", .rendered = true, .text = context_field<&BridgeContext::trace_id>},
    {.label = "actor_type", .rendered = true, .text = context_field<&BridgeContext::actor_type>},
    {.label = "actor_id", .rendered = true, .text = context_field<&BridgeContext::actor_id>},
    {.label = "session_id", .rendered = true, .text = context_field<&BridgeContext::session_id>},
    {.label = "tenant_id", .rendered = true, .text = context_field<&BridgeContext::tenant_id>},
    {.label = "source_channel", .rendered = true, .text = context_field<&BridgeContext::source_channel>},
    {.label = "source_client", .rendered = true, .text = context_field<&BridgeContext::source_client>},
    {.label = "idempotency_key", .rendered = true, .text = context_field<&BridgeContext::idempotency_key>},
}};

// Every row here is rendered, so a well-formed payload settles the whole list and the read path
// has no separate pass for unrendered texts. A row with `rendered` false would go unchecked by
// build_query_request whenever the payload is well-formed.
constexpr std::array<ReadText<QueryFields>, 10> kReadTexts = {{
    {.label = "query name",
     .rendered = true,
     .text = [](const BridgeContext&,
                const QueryFields& query) noexcept { return std::optional<std::string_view>(query.name); }},
    {.label = "deployment_id", .rendered = true, .text = context_field<&BridgeContext::deployment_id>},
    {.label = "project_id", .rendered = true, .text = context_field<&BridgeContext::project_id>},
    {.label = "workspace_id", .rendered = true, .text = context_field<&BridgeContext::workspace_id>},
    {.label = "request_id", .rendered = true, .text = context_field<&BridgeContext::request_id>},
    {.label = "trace_id", .rendered = true, .text = context_field<&BridgeContext::trace_id>},
    {.label = "actor_id", .rendered = true, .text = context_field<&BridgeContext::actor_id>},
    {.label = "tenant_id", .rendered = true, .text = context_field<&BridgeContext::tenant_id>},
    {.label = "source_channel", .rendered = true, .text = context_field<&BridgeContext::source_channel>},
    {.label = "source_client", .rendered = true, .text = context_field<&BridgeContext::source_client>},
}};

// The first present text of `texts`, in order, that is not well-formed UTF-8 decides.
template <class Fields>
std::expected<void, BridgeError> first_ill_formed(std::span<const ReadText<Fields>> texts, const BridgeContext& context,
                                                  const Fields& fields) {
  for (const ReadText<Fields>& read : texts) {
    // An absent text passes, as there is nothing to check. Row order fixes the error: when both
    // request_id and trace_id are ill-formed, request_id is named.
    if (const auto text = read.text(context, fields); text.has_value() && !varnel::text::is_valid_utf8(*text)) {
      return failure(read.label, kNotUtf8);
    }
  }
  return {};
}

}  // namespace

// The order is visible to callers: a blank name together with a blank request_id reports "command
// name". The workspace_id checked is the context's, required even when the command's target names
// its own; resolved_workspace relies on this when it falls back to the context.
std::expected<void, BridgeError> validate_command(const BridgeContext& context, const CommandFields& command) {
  return first_blank({
      {"command name", command.name},
      {"command_id", command.command_id},
      {"request_id", context.request_id},
      {"trace_id", context.trace_id},
      {"actor_id", context.actor_id},
      {"workspace_id", value_or_empty(context.workspace_id)},
  });
}

// Asks less than validate_command: a query with a blank actor_id or no workspace_id passes.
std::expected<void, BridgeError> validate_query(const BridgeContext& context, const QueryFields& query) {
  return first_blank({
      {"query name", query.name},
      {"request_id", context.request_id},
      {"trace_id", context.trace_id},
  });
}

// The span views a constant array of static storage, so it stays valid for the whole run.
std::span<const ReadText<CommandFields>> texts_read_by_write() noexcept { return kWriteTexts; }

std::span<const ReadText<QueryFields>> texts_read_by_read() noexcept { return kReadTexts; }

// The two overloads give the request builders access to the template above, which is local to this
// file. Success means that every present text is well-formed.
std::expected<void, BridgeError> require_utf8(std::span<const ReadText<CommandFields>> texts,
                                              const BridgeContext& context, const CommandFields& fields) {
  return first_ill_formed(texts, context, fields);
}

std::expected<void, BridgeError> require_utf8(std::span<const ReadText<QueryFields>> texts,
                                              const BridgeContext& context, const QueryFields& fields) {
  return first_ill_formed(texts, context, fields);
}

// Answers for the rows the payload render cannot vouch for: command_id, the command's
// idempotency_key and the target's workspace_id. It gives only yes or no; on false, check_write
// turns to require_utf8 for the label.
bool unrendered_texts_well_formed(std::span<const ReadText<CommandFields>> texts, const BridgeContext& context,
                                  const CommandFields& fields) noexcept {
  for (const ReadText<CommandFields>& read : texts) {
    // The render has already checked this text while copying it, so a second scan would add
    // nothing.
    if (read.rendered) {
      continue;
    }
    if (const auto text = read.text(context, fields); text.has_value() && !varnel::text::is_valid_utf8(*text)) {
      return false;
    }
  }
  return true;
}

}  // namespace backend_relay::detail
