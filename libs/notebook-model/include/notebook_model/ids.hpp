// SPDX-License-Identifier: MIT
// Identifiers of the domain objects: workspaces, pages, blocks, assets, asset versions and tasks.
//
// Each kind of object has an identifier type of its own, so that one kind cannot be passed where
// another is expected:
//
//   notebook_model::WorkspaceId workspace("ws_1");
//   notebook_model::PageId page{"page_1"};
//   workspace.as_str();                              // "ws_1"
//   // notebook_model::WorkspaceId other = page;     // does not compile
//
// An identifier holds its text exactly as given: nothing is trimmed, checked or normalised, and any
// text is accepted, the empty one included. Deciding whether an identifier is usable is the storage
// bridge's business, not the domain's.
#pragma once

#include <compare>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace notebook_model {

// The identifier of one kind of domain object, the kind being named by `Tag`. Code uses the six
// aliases below; distinct tags make distinct, mutually unconvertible types.
template <class Tag>
struct Identifier {
  // The identifier's text, verbatim.
  std::string value;

  // The empty identifier.
  Identifier() = default;

  // Holds `text` exactly as given: an owned string is moved in, a borrowed one copied.
  explicit Identifier(std::string text) noexcept : value(std::move(text)) {}
  explicit Identifier(std::string_view text) : value(text) {}
  explicit Identifier(const char* text) : value(text) {}

  // The held text, unchanged.
  [[nodiscard]] std::string_view as_str() const noexcept { return value; }

  friend bool operator==(const Identifier&, const Identifier&) = default;
  friend std::strong_ordering operator<=>(const Identifier&, const Identifier&) = default;

  // Writes the text alone, as held.
  friend std::ostream& operator<<(std::ostream& out, const Identifier& id) { return out << id.value; }
};

namespace detail {
struct WorkspaceTag;
struct PageTag;
struct BlockTag;
struct AssetTag;
struct AssetVersionTag;
struct TaskTag;
}  // namespace detail

// Identifies a workspace.
using WorkspaceId = Identifier<detail::WorkspaceTag>;
// Identifies a page.
using PageId = Identifier<detail::PageTag>;
// Identifies a block inside a page.
using BlockId = Identifier<detail::BlockTag>;
// Identifies an asset.
using AssetId = Identifier<detail::AssetTag>;
// Identifies one version of an asset.
using AssetVersionId = Identifier<detail::AssetVersionTag>;
// Identifies a task.
using TaskId = Identifier<detail::TaskTag>;

}  // namespace notebook_model
