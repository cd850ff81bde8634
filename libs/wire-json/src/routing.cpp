// SPDX-License-Identifier: MIT
#include "wire_json/routing.hpp"

#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "backend_relay/mapping.hpp"
#include "payload_names.hpp"

namespace wire_json {
namespace {

// A name of a routing table and the payload record it is used with.
struct NamePayload {
  std::string_view name;
  std::string_view payload;
};

// Every name of the bridge's command table (backend_relay::map_command_name_to_convex routes exactly
// these), with its record.
constexpr std::array<NamePayload, 10> kCommandPayloads{{
    {"create_workspace", detail::kPayloadType<wire_contract::CreateWorkspace>},
    {"create_page", detail::kPayloadType<wire_contract::CreatePage>},
    {"documents.save", detail::kPayloadType<wire_contract::SavePageContent>},
    {"documents.title.update", detail::kPayloadType<wire_contract::UpdatePageTitle>},
    {"documents.stats.update", detail::kPayloadType<wire_contract::UpdatePageStats>},
    {"documents.options.update", detail::kPayloadType<wire_contract::UpdatePageOptions>},
    {"insert_block", detail::kPayloadType<InsertBlock>},
    {"update_block", detail::kPayloadType<UpdateBlock>},
    {"move_block", detail::kPayloadType<MoveBlock>},
    {"delete_block", detail::kPayloadType<DeleteBlock>},
}};

// The same for the query table.
constexpr std::array<NamePayload, 6> kQueryPayloads{{
    {"documents.meta.get", detail::kPayloadType<wire_contract::GetPageMeta>},
    {"documents.content.get", detail::kPayloadType<wire_contract::GetPageContent>},
    {"get_page", detail::kPayloadType<wire_contract::GetPage>},
    {"list_page_blocks", detail::kPayloadType<ListPageBlocks>},
    {"search_pages", detail::kPayloadType<SearchPages>},
    {"search_blocks", detail::kPayloadType<SearchBlocks>},
}};

DecodeError routing_error(std::string message) {
  return DecodeError{.kind = DecodeErrorKind::Routing, .message = std::move(message)};
}

template <std::size_t N>
std::expected<void, DecodeError> check(const std::array<NamePayload, N>& table, std::string_view kind,
                                       std::string_view name, std::string_view payload) {
  for (const NamePayload& row : table) {
    if (row.name != name) {
      continue;
    }
    if (payload.empty() || payload == row.payload) {
      return {};
    }
    std::string message = "payload: ";
    message += row.name;
    const bool vowel = std::string_view("AEIOU").find(row.payload.front()) != std::string_view::npos;
    message += vowel ? " takes an " : " takes a ";
    message += row.payload;
    message += " payload, not ";
    message += payload;
    return std::unexpected(routing_error(std::move(message)));
  }
  return std::unexpected(routing_error("name: not a " + std::string(kind) + " name of the routing table"));
}

}  // namespace

std::expected<void, DecodeError> check_routing(const AnyCommand& command) {
  return std::visit(
      [](const auto& envelope) {
        return check(kCommandPayloads, "command", envelope.name, detail::payload_type_of(envelope));
      },
      command);
}

std::expected<void, DecodeError> check_routing(const AnyQuery& query) {
  return std::visit(
      [](const auto& envelope) {
        return check(kQueryPayloads, "query", envelope.name, detail::payload_type_of(envelope));
      },
      query);
}

}  // namespace wire_json
