// SPDX-License-Identifier: MIT
#include "wire_json/routing.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "backend_relay/mapping.hpp"
#include "layouts.hpp"
#include "varnel_text/enum_names.hpp"

namespace wire_json {
namespace {

// The row of `routes` named `name` exactly; nullptr when there is none.
const backend_relay::Route* row_of(std::span<const backend_relay::Route> routes, std::string_view name) noexcept {
  // The scan goes in table order, so the first of two rows with one name would win. The pointer
  // returned points into `routes` and is good only as long as that table's storage.
  for (const backend_relay::Route& row : routes) {
    if (row.name == name) {
      return &row;
    }
  }
  return nullptr;
}

// Gives the errors of this file the kind Routing, which tells them apart from the Member faults an
// object reader sets.
DecodeError routing_error(std::string message) {
  return DecodeError{.kind = DecodeErrorKind::Routing, .message = std::move(message)};
}

// `payload` is the "type" of the envelope's payload record, "" for none.
std::expected<void, DecodeError> check(std::span<const backend_relay::Route> routes, std::string_view kind,
                                       std::string_view name, std::string_view payload) {
  // The name is looked up first, so an unknown name is reported even when a payload came with it.
  const backend_relay::Route* row = row_of(routes, name);
  if (row == nullptr) {
    return std::unexpected(routing_error("name: not a " + std::string(kind) + " name of the routing table"));
  }
  // An envelope without a payload passes for every name in the table, also where the row names a
  // record; a payload that is there must match the row exactly, case included.
  if (payload.empty() || payload == row->payload) {
    return {};
  }
  std::string message = "payload: ";
  message += row->name;
  // Picks the article by the first letter: a row for UpdatePageTitle given CreatePage ends in
  // "takes an UpdatePageTitle payload, not CreatePage". The empty test must come first, since
  // front() on an empty view is undefined.
  const bool vowel =
      !row->payload.empty() && std::string_view("AEIOU").find(row->payload.front()) != std::string_view::npos;
  message += vowel ? " takes an " : " takes a ";
  message += row->payload;
  message += " payload, not ";
  message += payload;
  return std::unexpected(routing_error(std::move(message)));
}

// The text depends on the envelope's static type alone, so a caller holding a variant has to visit
// it first.
template <class Envelope>
std::string_view payload_type_of(const Envelope& /*envelope*/) noexcept {
  return detail::type_of<decltype(Envelope::payload)>();
}

// An empty result has two meanings, an unknown name or a row with no payload; callers cannot tell
// them apart.
std::string_view payload_of(std::span<const backend_relay::Route> routes, std::string_view name) noexcept {
  const backend_relay::Route* row = row_of(routes, name);
  return row == nullptr ? std::string_view() : row->payload;
}

// The member a field of a layout is written as: its type says how.
template <class Record, class Member>
constexpr PayloadMember member_of(const detail::Field<Record, Member>& field) noexcept {
  // Nullable follows std::optional, and the signed 64-bit, unsigned 64-bit and unsigned 32-bit
  // fields all become Integer, so the width and sign of a number are not told here.
  if constexpr (std::is_same_v<Member, std::string>) {
    return {.name = field.name, .type = MemberType::String, .nullable = false};
  } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
    return {.name = field.name, .type = MemberType::String, .nullable = true};
  } else if constexpr (std::is_same_v<Member, std::int64_t>) {
    return {.name = field.name, .type = MemberType::Integer, .nullable = false};
  } else if constexpr (std::is_same_v<Member, std::optional<bool>>) {
    return {.name = field.name, .type = MemberType::Boolean, .nullable = true};
  } else {
    // A field of any other type stops the build here instead of being listed as an integer.
    static_assert(std::is_same_v<Member, std::optional<std::uint64_t>> ||
                  std::is_same_v<Member, std::optional<std::uint32_t>>);
    return {.name = field.name, .type = MemberType::Integer, .nullable = true};
  }
}

// The members of a record, from the layout the codec reads and writes it by.
template <class Record>
inline constexpr auto kMembersOf =
    std::apply([](const auto&... fields) { return std::array<PayloadMember, sizeof...(fields)>{member_of(fields)...}; },
               detail::LayoutOf<Record>::value.fields);

// `members` does not own its elements: it views the kMembersOf array of the record, which has
// static storage, so the rows and copies of the span stay valid for the whole run.
struct RecordMembers {
  std::string_view type;
  std::span<const PayloadMember> members;
};

// The argument serves only to deduce the list of records; the rows come out in the order of that
// list, one for each record.
template <class... Records>
constexpr auto record_table(PayloadRecords<Records...> /*records*/) noexcept {
  return std::array<RecordMembers, sizeof...(Records)>{
      RecordMembers{.type = detail::LayoutOf<Records>::value.type, .members = kMembersOf<Records>}...};
}

constexpr auto kCommandRecords = record_table(CommandPayloads{});
constexpr auto kQueryRecords = record_table(QueryPayloads{});

}  // namespace

std::string_view to_string(MemberType type) noexcept {
  static constexpr std::array<std::string_view, 3> kNames = {"String", "Integer", "Boolean"};
  return varnel::text::enum_name(type, kNames);
}

std::ostream& operator<<(std::ostream& out, MemberType type) { return out << to_string(type); }

// Commands are searched before queries. An unknown record gives an empty span, the same as a
// record with no fields would.
std::span<const PayloadMember> payload_members(std::string_view record) noexcept {
  for (const std::span<const RecordMembers> table :
       {std::span<const RecordMembers>(kCommandRecords), std::span<const RecordMembers>(kQueryRecords)}) {
    for (const RecordMembers& row : table) {
      if (row.type == record) {
        return row.members;
      }
    }
  }
  return {};
}

// The lambda is instantiated for each envelope type of the variant, which is how the payload's
// type is known when its text is taken.
std::expected<void, DecodeError> check_routing(const AnyCommand& command) {
  return std::visit(
      [](const auto& envelope) {
        return check(backend_relay::command_routes(), "command", envelope.name, payload_type_of(envelope));
      },
      command);
}

// Looks only in the query table, so a command's name in a query is refused unless that table has
// it too.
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
