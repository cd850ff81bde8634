#include "backend_relay/validation.hpp"

#include <initializer_list>
#include <string_view>

#include "checks.hpp"
#include "json.hpp"
#include "wire_contract/common.hpp"
#include "wire_contract/detail/utf8.hpp"

namespace backend_relay::detail {
namespace {

constexpr std::string_view kBlank = " 不能为空";
constexpr std::string_view kNotUtf8 = " 不是有效的 UTF-8";

// A value that must not be blank, with the label its error names.
struct Required {
  std::string_view label;
  std::string_view value;
};

// A text a request reads, with the label its error names; `text` is empty when an optional is absent.
struct Read {
  std::string_view label;
  std::optional<std::string_view> text;
};

std::unexpected<BridgeError> failure(std::string_view label, std::string_view complaint) {
  return std::unexpected(BridgeError::validation(concat({label, complaint})));
}

std::string_view value_or_empty(const std::optional<std::string>& value) noexcept {
  return value.has_value() ? std::string_view(*value) : std::string_view{};
}

std::optional<std::string_view> text_of(const std::optional<std::string>& value) noexcept {
  if (value.has_value()) {
    return std::string_view(*value);
  }
  return std::nullopt;
}

// Whether `text` starts with printable ASCII other than the space, so that it is not blank: the common
// case, decided here without a call; the blank rule decides every other text.
[[gnu::always_inline]] inline bool starts_visible(std::string_view text) noexcept {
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

// The first present text, in order, that is not well-formed UTF-8 decides.
std::expected<void, BridgeError> first_ill_formed(std::initializer_list<Read> reads) {
  for (const Read& read : reads) {
    if (read.text.has_value() && !wire_contract::detail::is_valid_utf8(*read.text)) {
      return failure(read.label, kNotUtf8);
    }
  }
  return {};
}

}  // namespace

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

std::expected<void, BridgeError> validate_query(const BridgeContext& context, const QueryFields& query) {
  return first_blank({
      {"query name", query.name},
      {"request_id", context.request_id},
      {"trace_id", context.trace_id},
  });
}

std::expected<void, BridgeError> require_utf8_for_write(const BridgeContext& context, const CommandFields& command) {
  const bool has_target_workspace = command.target.has_value() && command.target->workspace_id.has_value();
  return first_ill_formed({
      {"command name", command.name},
      {"command_id", command.command_id},
      {"command idempotency_key", text_of(command.idempotency_key)},
      {"target workspace_id", has_target_workspace ? text_of(command.target->workspace_id) : std::nullopt},
      {"deployment_id", text_of(context.deployment_id)},
      {"project_id", text_of(context.project_id)},
      {"workspace_id", text_of(context.workspace_id)},
      {"request_id", context.request_id},
      {"trace_id", context.trace_id},
      {"actor_type", context.actor_type},
      {"actor_id", context.actor_id},
      {"session_id", text_of(context.session_id)},
      {"tenant_id", text_of(context.tenant_id)},
      {"source_channel", context.source_channel},
      {"source_client", context.source_client},
      {"idempotency_key", text_of(context.idempotency_key)},
  });
}

std::expected<void, BridgeError> require_utf8_for_read(const BridgeContext& context, const QueryFields& query) {
  return first_ill_formed({
      {"query name", query.name},
      {"deployment_id", text_of(context.deployment_id)},
      {"project_id", text_of(context.project_id)},
      {"workspace_id", text_of(context.workspace_id)},
      {"request_id", context.request_id},
      {"trace_id", context.trace_id},
      {"actor_id", context.actor_id},
      {"tenant_id", text_of(context.tenant_id)},
      {"source_channel", context.source_channel},
      {"source_client", context.source_client},
  });
}

}  // namespace backend_relay::detail
