// SPDX-License-Identifier: MIT
#include "wire_json/routing.hpp"

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "backend_relay/mapping.hpp"
#include "layouts.hpp"

namespace wire_json {
namespace {

// The row of `routes` named `name` exactly; nullptr when there is none.
const backend_relay::Route* row_of(std::span<const backend_relay::Route> routes, std::string_view name) noexcept {
  for (const backend_relay::Route& row : routes) {
    if (row.name == name) {
      return &row;
    }
  }
  return nullptr;
}

DecodeError routing_error(std::string message) {
  return DecodeError{.kind = DecodeErrorKind::Routing, .message = std::move(message)};
}

// `payload` is the "type" of the envelope's payload record, "" for none.
std::expected<void, DecodeError> check(std::span<const backend_relay::Route> routes, std::string_view kind,
                                       std::string_view name, std::string_view payload) {
  const backend_relay::Route* row = row_of(routes, name);
  if (row == nullptr) {
    return std::unexpected(routing_error("name: not a " + std::string(kind) + " name of the routing table"));
  }
  if (payload.empty() || payload == row->payload) {
    return {};
  }
  std::string message = "payload: ";
  message += row->name;
  const bool vowel =
      !row->payload.empty() && std::string_view("AEIOU").find(row->payload.front()) != std::string_view::npos;
  message += vowel ? " takes an " : " takes a ";
  message += row->payload;
  message += " payload, not ";
  message += payload;
  return std::unexpected(routing_error(std::move(message)));
}

template <class Envelope>
std::string_view payload_type_of(const Envelope& /*envelope*/) noexcept {
  return detail::type_of<decltype(Envelope::payload)>();
}

std::string_view payload_of(std::span<const backend_relay::Route> routes, std::string_view name) noexcept {
  const backend_relay::Route* row = row_of(routes, name);
  return row == nullptr ? std::string_view() : row->payload;
}

}  // namespace

std::expected<void, DecodeError> check_routing(const AnyCommand& command) {
  return std::visit(
      [](const auto& envelope) {
        return check(backend_relay::command_routes(), "command", envelope.name, payload_type_of(envelope));
      },
      command);
}

std::expected<void, DecodeError> check_routing(const AnyQuery& query) {
  return std::visit(
      [](const auto& envelope) {
        return check(backend_relay::query_routes(), "query", envelope.name, payload_type_of(envelope));
      },
      query);
}

std::string_view command_payload_record(std::string_view name) noexcept {
  return payload_of(backend_relay::command_routes(), name);
}

std::string_view query_payload_record(std::string_view name) noexcept {
  return payload_of(backend_relay::query_routes(), name);
}

}  // namespace wire_json
