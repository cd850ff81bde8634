// SPDX-License-Identifier: MIT
// The payload records of the block commands and of the list and search queries, which the protocol
// library leaves to its callers: the records this codec decodes, encodes and sends under those names.
//
//   wire_json::CommandEnvelope<wire_json::InsertBlock> command{
//       .name = "insert_block",
//       .command_id = "cmd_7",
//       .payload = {.page_id = "page_1", .block_type = "paragraph", .content_json = R"({"text":"你好"})"},
//   };
//   wire_json::QueryEnvelope<wire_json::SearchPages> query{.name = "search_pages", .payload = {.text = "周报", .limit =
//   20}};
//
// Plain records like those of wire_contract: every field public, optionals absent by default. In JSON
// each is {"type":"<record name>",<its fields in declaration order>}, as the other payload records are
// (wire_json/decode.hpp, wire_json/encode.hpp). The strict routing check pairs each with one name
// (wire_json/routing.hpp): InsertBlock with "insert_block", UpdateBlock with "update_block", MoveBlock
// with "move_block", DeleteBlock with "delete_block", ListPageBlocks with "list_page_blocks",
// SearchPages with "search_pages" and SearchBlocks with "search_blocks".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wire_json {

// Payload of "insert_block": a new block in a page.
struct InsertBlock {
  // The page that gets the block, for example "page_1".
  std::string page_id;
  // The block under which it goes; absent: at the top level of the page.
  std::optional<std::string> parent_block_id = std::nullopt;
  // The sibling after which it goes; absent: first among its siblings.
  std::optional<std::string> after_block_id = std::nullopt;
  // The kind of block, for example "paragraph" or "todo".
  std::string block_type;
  // The block's content as a JSON text; never parsed here.
  std::string content_json;

  friend bool operator==(const InsertBlock&, const InsertBlock&) = default;
};

// Payload of "update_block": a block's kind or content changes.
struct UpdateBlock {
  // The block that changes.
  std::string block_id;
  // Its new kind; absent: unchanged.
  std::optional<std::string> block_type = std::nullopt;
  // Its new content as a JSON text; absent: unchanged.
  std::optional<std::string> content_json = std::nullopt;

  friend bool operator==(const UpdateBlock&, const UpdateBlock&) = default;
};

// Payload of "move_block": a block gets another place in its page.
struct MoveBlock {
  // The block that moves.
  std::string block_id;
  // The block under which it goes; absent: at the top level of the page.
  std::optional<std::string> parent_block_id = std::nullopt;
  // The sibling after which it goes; absent: first among its siblings.
  std::optional<std::string> after_block_id = std::nullopt;

  friend bool operator==(const MoveBlock&, const MoveBlock&) = default;
};

// Payload of "delete_block".
struct DeleteBlock {
  // The block that goes.
  std::string block_id;

  friend bool operator==(const DeleteBlock&, const DeleteBlock&) = default;
};

// Payload of "list_page_blocks": every block of a page.
struct ListPageBlocks {
  // The page whose blocks are listed.
  std::string page_id;

  friend bool operator==(const ListPageBlocks&, const ListPageBlocks&) = default;
};

// Payload of "search_pages": the pages whose text matches.
struct SearchPages {
  // What to look for, as the user typed it.
  std::string text;
  // The most pages to return; absent: the backend's default.
  std::optional<std::uint32_t> limit = std::nullopt;

  friend bool operator==(const SearchPages&, const SearchPages&) = default;
};

// Payload of "search_blocks": the blocks whose text matches.
struct SearchBlocks {
  // What to look for, as the user typed it.
  std::string text;
  // Only the blocks of this page; absent: of every page.
  std::optional<std::string> page_id = std::nullopt;
  // The most blocks to return; absent: the backend's default.
  std::optional<std::uint32_t> limit = std::nullopt;

  friend bool operator==(const SearchBlocks&, const SearchBlocks&) = default;
};

}  // namespace wire_json
