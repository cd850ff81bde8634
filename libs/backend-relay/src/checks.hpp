// The checks of the request builders. Internal to the library.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "backend_relay/context.hpp"
#include "backend_relay/detail/envelope.hpp"
#include "backend_relay/types.hpp"
#include "json.hpp"

namespace backend_relay::detail {

// A text a request builder reads and checks for UTF-8: the label its error names, whether the payload
// JSON renders it (so that the render's own check covers it), and where it is (absent when an optional
// is). Each path has one list of these, in the order its checks run: the envelope's texts, then the
// context's fields in declaration order, the auth token never among them.
template <class Fields>
struct ReadText {
  std::string_view label;
  bool rendered = false;
  std::optional<std::string_view> (*text)(const BridgeContext&, const Fields&) noexcept = nullptr;
};

// The texts a write request reads: its command's name, command_id, idempotency key and target
// workspace, then the context's fields.
[[nodiscard]] std::span<const ReadText<CommandFields>> texts_read_by_write() noexcept;

// The texts a query request reads: its name, then the context's fields the read path reads.
[[nodiscard]] std::span<const ReadText<QueryFields>> texts_read_by_read() noexcept;

// Fails with "<label> 不是有效的 UTF-8" for the first text of `texts` that is present and not
// well-formed UTF-8.
[[nodiscard]] std::expected<void, BridgeError> require_utf8(std::span<const ReadText<CommandFields>> texts,
                                                            const BridgeContext& context, const CommandFields& fields);
[[nodiscard]] std::expected<void, BridgeError> require_utf8(std::span<const ReadText<QueryFields>> texts,
                                                            const BridgeContext& context, const QueryFields& fields);

// Whether every text of `texts` that the payload does not render is absent or well-formed UTF-8.
[[nodiscard]] bool unrendered_texts_well_formed(std::span<const ReadText<CommandFields>> texts,
                                                const BridgeContext& context, const CommandFields& fields) noexcept;

// payload_json_for_command, and whether every text it renders was well-formed UTF-8.
[[nodiscard]] RenderedJson checked_payload_for_command(const BridgeContext& context, std::string_view command_name);

// payload_json_for_query, and whether every text it renders was well-formed UTF-8.
[[nodiscard]] RenderedJson checked_payload_for_query(const BridgeContext& context, std::string_view query_name);

}  // namespace backend_relay::detail
