// The checks of the request builders. Internal to the library.
#pragma once

#include <expected>
#include <string_view>

#include "backend_relay/context.hpp"
#include "backend_relay/detail/envelope.hpp"
#include "backend_relay/types.hpp"
#include "json.hpp"

namespace backend_relay::detail {

// Fails with "<label> 不是有效的 UTF-8" for the first text a write request reads that is not
// well-formed UTF-8: the command's name, command_id, idempotency key and target workspace (those
// present), then the context's fields in declaration order, its auth token excepted.
[[nodiscard]] std::expected<void, BridgeError> require_utf8_for_write(const BridgeContext& context,
                                                                      const CommandFields& command);

// The same for a query request: its name, then the context fields the read path reads.
[[nodiscard]] std::expected<void, BridgeError> require_utf8_for_read(const BridgeContext& context,
                                                                     const QueryFields& query);

// payload_json_for_command, and whether every text it renders was well-formed UTF-8: the command's name
// and every context field that require_utf8_for_write checks. The command's command_id, idempotency key
// and target workspace are not rendered, so their check is not covered.
[[nodiscard]] RenderedJson checked_payload_for_command(const BridgeContext& context, std::string_view command_name);

// payload_json_for_query, and whether every text it renders was well-formed UTF-8: exactly the texts
// that require_utf8_for_read checks.
[[nodiscard]] RenderedJson checked_payload_for_query(const BridgeContext& context, std::string_view query_name);

}  // namespace backend_relay::detail
