// SPDX-License-Identifier: MIT
// Queries: the envelope and the six payload records.
//
//   wire_contract::QueryEnvelope<wire_contract::GetPage> query{
//       .name = "get_page",
//       .payload = {.page_id = "page_1"},
//   };
//
// A query is a name and a payload record. Who asks, and in which workspace, travels in the request
// context beside it. The storage bridge reads only the name; the payload travels unread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wire_contract {

// One query: a named request to read data, with the payload record `Payload`.
template <class Payload>
struct QueryEnvelope {
  // The protocol query name, for example "get_page" or "documents.meta.get". It selects the backend
  // function. The bridge requires it to be non-blank.
  std::string name;
  // The payload record: which object is read.
  Payload payload{};

  friend bool operator==(const QueryEnvelope&, const QueryEnvelope&) = default;
};

// Payload of "get_page".
struct GetPage {
  // The page to read, for example "page_1".
  std::string page_id;

  friend bool operator==(const GetPage&, const GetPage&) = default;
};

// Payload of "documents.meta.get": a page's metadata.
struct GetPageMeta {
  // The page to read.
  std::string page_id;
  // The workspace that holds it.
  std::optional<std::string> workspace_id = std::nullopt;

  friend bool operator==(const GetPageMeta&, const GetPageMeta&) = default;
};

// Payload of "documents.content.get": a page's content.
struct GetPageContent {
  // The page to read.
  std::string page_id;
  // The workspace that holds it.
  std::optional<std::string> workspace_id = std::nullopt;

  friend bool operator==(const GetPageContent&, const GetPageContent&) = default;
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

}  // namespace wire_contract
