// SPDX-License-Identifier: MIT
// What the bridge reads of an envelope, gathered by the templates of the public headers so that the
// compiled code never sees a payload type. Internal: not part of the API.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wire_contract/command.hpp"
#include "wire_contract/common.hpp"
#include "wire_contract/query.hpp"

namespace backend_relay::detail {

// The four fields of a command envelope the bridge may read. Borrows from the envelope.
struct CommandFields {
  std::string_view name;
  std::string_view command_id;
  const std::optional<std::string>& idempotency_key;
  const std::optional<wire_contract::TargetRef>& target;
};

// The one field of a query envelope the bridge may read. Borrows from the envelope.
struct QueryFields {
  std::string_view name;
};

template <class Payload>
CommandFields fields_of(const wire_contract::CommandEnvelope<Payload>& command) noexcept {
  return {command.name, command.command_id, command.idempotency_key, command.target};
}

template <class Payload>
QueryFields fields_of(const wire_contract::QueryEnvelope<Payload>& query) noexcept {
  return {query.name};
}

}  // namespace backend_relay::detail
