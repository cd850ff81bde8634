// SPDX-License-Identifier: MIT
// Queries: the envelope and the three payload records.
//
//   wire_contract::QueryEnvelope<wire_contract::GetPage> query{
//       .name = "get_page",
//       .payload = {.page_id = "page_1"},
//   };
//
// A query is a name and a payload record. Who asks, and in which workspace, travels in the request
// context beside it. The storage bridge reads only the name; the payload travels unread.
#pragma once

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

}  // namespace wire_contract
