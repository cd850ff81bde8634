// Turns a fuzzer's bytes into the inputs of the bridge and of the access gate.
//
//   fuzz::FuzzInput input(data, size);
//   backend_relay::BridgeContext context = fuzz::take_context(input);
//   auto command = fuzz::take_command(input);
//
// The format is as simple as the fuzzer's mutations: a text is one length byte followed by that many
// bytes (fewer when the input ends early); an optional text or a flag is one byte whose lowest bit says
// present (then the text follows) or true. Fields are read in declaration order. An exhausted input reads
// as empty texts, absent optionals and false flags, so every byte string decodes to some input, and every
// byte value can reach every field: invalid UTF-8, NUL, control characters, any code point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend_relay/context.hpp"
#include "wire_contract/command.hpp"
#include "wire_contract/governance.hpp"
#include "wire_contract/query.hpp"

namespace fuzz {

// The start of every auth token the decoder builds; no output may ever contain it.
inline constexpr std::string_view kTokenMarker = "SECRET-TOKEN-MARKER";

// A cursor over the fuzzer's bytes.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}

  // The next byte, or 0 once the input is exhausted.
  std::uint8_t byte() noexcept { return at_ < size_ ? data_[at_++] : std::uint8_t{0}; }

  // A length byte, then up to that many bytes.
  std::string text() {
    const std::size_t wanted = byte();
    const std::size_t length = wanted < size_ - at_ ? wanted : size_ - at_;
    std::string out(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return out;
  }

  // A flag byte; when its lowest bit is set, a text follows.
  std::optional<std::string> optional_text() {
    if (!flag()) {
      return std::nullopt;
    }
    return text();
  }

  // A byte's lowest bit.
  bool flag() noexcept { return (byte() & 1U) != 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Every field of a context. A present auth token is kTokenMarker followed by fuzz bytes.
inline backend_relay::BridgeContext take_context(FuzzInput& input) {
  backend_relay::BridgeContext context;
  context.deployment_id = input.optional_text();
  context.project_id = input.optional_text();
  context.workspace_id = input.optional_text();
  context.request_id = input.text();
  context.trace_id = input.text();
  context.actor_type = input.text();
  context.actor_id = input.text();
  context.session_id = input.optional_text();
  context.tenant_id = input.optional_text();
  if (auto token = input.optional_text()) {
    context.auth_token = std::string(kTokenMarker) + *token;
  }
  context.source_channel = input.text();
  context.source_client = input.text();
  context.idempotency_key = input.optional_text();
  context.validate_only = input.flag();
  context.dry_run = input.flag();
  return context;
}

// Every field of a command envelope, payload and carried fields included (up to three refs).
inline wire_contract::CommandEnvelope<wire_contract::CreatePage> take_command(FuzzInput& input) {
  wire_contract::CommandEnvelope<wire_contract::CreatePage> command;
  command.name = input.text();
  command.command_id = input.text();
  command.idempotency_key = input.optional_text();
  command.actor.actor_type = input.text();
  command.actor.actor_id = input.text();
  command.actor.session_id = input.optional_text();
  command.source.channel = input.text();
  command.source.client = input.text();
  if (input.flag()) {
    wire_contract::TargetRef target;
    target.workspace_id = input.optional_text();
    target.page_id = input.optional_text();
    target.block_id = input.optional_text();
    command.target = std::move(target);
  }
  command.payload.title = input.text();
  command.payload.parent_page_id = input.optional_text();
  command.payload.position = input.optional_text();
  command.reason = input.optional_text();
  const std::size_t refs = input.byte() % 4U;
  for (std::size_t i = 0; i < refs; ++i) {
    command.refs.push_back(input.text());
  }
  command.dry_run = input.flag();
  command.validate_only = input.flag();
  return command;
}

// A query envelope: its name and a payload with a page and a workspace of its own.
inline wire_contract::QueryEnvelope<wire_contract::GetPageMeta> take_query(FuzzInput& input) {
  wire_contract::QueryEnvelope<wire_contract::GetPageMeta> query;
  query.name = input.text();
  query.payload.page_id = input.text();
  query.payload.workspace_id = input.optional_text();
  return query;
}

// Every field of an access context.
inline wire_contract::AccessContext take_access_context(FuzzInput& input) {
  wire_contract::AccessContext context;
  context.tenant_id = input.optional_text();
  context.workspace_id = input.text();
  context.actor_id = input.text();
  context.actor_type = input.text();
  context.source = input.text();
  return context;
}

}  // namespace fuzz
