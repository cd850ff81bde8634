// SPDX-License-Identifier: MIT
// The JSON layout of each payload record: the name its "type" member gives it and its members after
// "type", in order, each with the field it is read into and written from. The decoder and the encoder
// both read these lists, so that a record's members are said once. Internal to the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "wire_contract/command.hpp"
#include "wire_contract/query.hpp"
#include "wire_json/envelopes.hpp"
#include "wire_json/payloads.hpp"

namespace wire_json::detail {

// The types a payload field can have; the type says how its member is read and written:
//   std::string                  a string, required
//   std::optional<std::string>   a string, or null when absent
//   std::int64_t                 a whole number, required, in the signed 64-bit range
//   std::optional<std::uint64_t> a whole number, or null; in the unsigned 64-bit range
//   std::optional<std::uint32_t> the same, in the unsigned 32-bit range
//   std::optional<bool>          a boolean, or null when absent
template <class Member>
concept PayloadField =
    std::is_same_v<Member, std::string> || std::is_same_v<Member, std::optional<std::string>> ||
    std::is_same_v<Member, std::int64_t> || std::is_same_v<Member, std::optional<std::uint64_t>> ||
    std::is_same_v<Member, std::optional<std::uint32_t>> || std::is_same_v<Member, std::optional<bool>>;

// One member of a record's JSON: its name and the field that holds its value.
template <class Record, PayloadField Member>
struct Field {
  std::string_view name;
  Member Record::* member;
};

template <class Record, PayloadField Member>
[[nodiscard]] constexpr Field<Record, Member> field(std::string_view name, Member Record::* member) noexcept {
  return {.name = name, .member = member};
}

// A record's JSON: {"type":"<type>",<fields in order>}.
template <class Record, class... Members>
struct Layout {
  std::string_view type;
  std::tuple<Field<Record, Members>...> fields;
};

template <class Record, class... Members>
[[nodiscard]] constexpr Layout<Record, Members...> layout(std::string_view type,
                                                          Field<Record, Members>... fields) noexcept {
  return {.type = type, .fields = {fields...}};
}

// LayoutOf<Record>::value is the layout of a payload record; there is one for every record of
// CommandPayloads and QueryPayloads (wire_json/envelopes.hpp).
template <class Record>
struct LayoutOf;

template <>
struct LayoutOf<wire_contract::CreateWorkspace> {
  using R = wire_contract::CreateWorkspace;
  static constexpr auto value = layout("CreateWorkspace", field("name", &R::name), field("slug", &R::slug));
};

template <>
struct LayoutOf<wire_contract::CreatePage> {
  using R = wire_contract::CreatePage;
  static constexpr auto value = layout("CreatePage", field("title", &R::title),
                                       field("parent_page_id", &R::parent_page_id), field("position", &R::position));
};

template <>
struct LayoutOf<wire_contract::SavePageContent> {
  using R = wire_contract::SavePageContent;
  static constexpr auto value =
      layout("SavePageContent", field("page_id", &R::page_id), field("workspace_id", &R::workspace_id),
             field("revision", &R::revision), field("content_json", &R::content_json),
             field("conflict_detection_key", &R::conflict_detection_key));
};

template <>
struct LayoutOf<wire_contract::UpdatePageTitle> {
  using R = wire_contract::UpdatePageTitle;
  static constexpr auto value = layout("UpdatePageTitle", field("page_id", &R::page_id), field("title", &R::title));
};

template <>
struct LayoutOf<wire_contract::UpdatePageStats> {
  using R = wire_contract::UpdatePageStats;
  static constexpr auto value =
      layout("UpdatePageStats", field("page_id", &R::page_id), field("word_count", &R::word_count),
             field("character_count", &R::character_count), field("block_count", &R::block_count),
             field("todo_total", &R::todo_total), field("todo_done", &R::todo_done));
};

template <>
struct LayoutOf<wire_contract::UpdatePageOptions> {
  using R = wire_contract::UpdatePageOptions;
  static constexpr auto value =
      layout("UpdatePageOptions", field("page_id", &R::page_id), field("wide_layout", &R::wide_layout),
             field("small_text", &R::small_text), field("show_heading_numbers", &R::show_heading_numbers),
             field("show_toc", &R::show_toc), field("show_structure", &R::show_structure),
             field("protect_editing", &R::protect_editing), field("show_word_count", &R::show_word_count),
             field("collapse_backlinks", &R::collapse_backlinks), field("page_font", &R::page_font),
             field("layout_density", &R::layout_density), field("hide_child_pages", &R::hide_child_pages),
             field("show_block_ref_count", &R::show_block_ref_count),
             field("embed_default_block_id", &R::embed_default_block_id));
};

template <>
struct LayoutOf<InsertBlock> {
  using R = InsertBlock;
  static constexpr auto value =
      layout("InsertBlock", field("page_id", &R::page_id), field("parent_block_id", &R::parent_block_id),
             field("after_block_id", &R::after_block_id), field("block_type", &R::block_type),
             field("content_json", &R::content_json));
};

template <>
struct LayoutOf<UpdateBlock> {
  using R = UpdateBlock;
  static constexpr auto value = layout("UpdateBlock", field("block_id", &R::block_id),
                                       field("block_type", &R::block_type), field("content_json", &R::content_json));
};

template <>
struct LayoutOf<MoveBlock> {
  using R = MoveBlock;
  static constexpr auto value =
      layout("MoveBlock", field("block_id", &R::block_id), field("parent_block_id", &R::parent_block_id),
             field("after_block_id", &R::after_block_id));
};

template <>
struct LayoutOf<DeleteBlock> {
  using R = DeleteBlock;
  static constexpr auto value = layout("DeleteBlock", field("block_id", &R::block_id));
};

template <>
struct LayoutOf<wire_contract::GetPage> {
  using R = wire_contract::GetPage;
  static constexpr auto value = layout("GetPage", field("page_id", &R::page_id));
};

template <>
struct LayoutOf<wire_contract::GetPageMeta> {
  using R = wire_contract::GetPageMeta;
  static constexpr auto value =
      layout("GetPageMeta", field("page_id", &R::page_id), field("workspace_id", &R::workspace_id));
};

template <>
struct LayoutOf<wire_contract::GetPageContent> {
  using R = wire_contract::GetPageContent;
  static constexpr auto value =
      layout("GetPageContent", field("page_id", &R::page_id), field("workspace_id", &R::workspace_id));
};

template <>
struct LayoutOf<ListPageBlocks> {
  using R = ListPageBlocks;
  static constexpr auto value = layout("ListPageBlocks", field("page_id", &R::page_id));
};

template <>
struct LayoutOf<SearchPages> {
  using R = SearchPages;
  static constexpr auto value = layout("SearchPages", field("text", &R::text), field("limit", &R::limit));
};

template <>
struct LayoutOf<SearchBlocks> {
  using R = SearchBlocks;
  static constexpr auto value =
      layout("SearchBlocks", field("text", &R::text), field("page_id", &R::page_id), field("limit", &R::limit));
};

// The "type" of a payload record; "" for NoPayload.
template <class Payload>
[[nodiscard]] constexpr std::string_view type_of() noexcept {
  if constexpr (std::is_same_v<Payload, NoPayload>) {
    return {};
  } else {
    return LayoutOf<Payload>::value.type;
  }
}

// Calls `visit(record, field)` for each field of `record`'s layout, in order; `Record` may be const.
template <class Record, class Visit>
constexpr void for_each_field(Record& record, Visit&& visit) {
  std::apply([&](const auto&... fields) { (visit(record.*fields.member, fields.name), ...); },
             LayoutOf<std::remove_const_t<Record>>::value.fields);
}

}  // namespace wire_json::detail
