#include "backend_relay/read_path.hpp"

#include <utility>

#include "backend_relay/validation.hpp"
#include "checks.hpp"

namespace backend_relay::detail {

std::expected<ConvexQueryRequest, BridgeError> build_query_request(const BridgeContext& context,
                                                                   const QueryFields& query) {
  if (auto checked = validate_query(context, query); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  // The payload renders every text a query reads, and its render tells whether
  // they were all well-formed (a plain text, the common case, is proved so on the words it is copied
  // from). Only when one was not does the ordered check run, to name the first ill-formed one.
  RenderedJson payload = checked_payload_for_query(context, query.name);
  if (!payload.well_formed) {
    if (auto checked = require_utf8(texts_read_by_read(), context, query); !checked) {
      return std::unexpected(std::move(checked).error());
    }
  }
  // Built in place, members in declaration order, so that no string is moved after it is made but the
  // payload.
  return std::expected<ConvexQueryRequest, BridgeError>(
      std::in_place, std::string(map_query_name_to_convex(query.name)), context.deployment_id, context.project_id,
      context.workspace_id, context.request_id, context.trace_id, context.actor_id, std::move(payload.text));
}

}  // namespace backend_relay::detail
