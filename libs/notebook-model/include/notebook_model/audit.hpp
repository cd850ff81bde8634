// SPDX-License-Identifier: MIT
// RefLink: how an audit record points at a domain object, or at anything else.
//
//   notebook_model::RefLink page = notebook_model::PageId{"page_1"};
//   notebook_model::RefLink workspace = notebook_model::External{"workspace:ws_1"};
//   notebook_model::kind_of(workspace);   // "External"
//   notebook_model::text_of(workspace);   // "workspace:ws_1"
//   notebook_model::to_string(workspace); // "External(workspace:ws_1)"
//
// A workspace has no link variant of its own: audit records point at one with an External link.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "notebook_model/ids.hpp"

namespace notebook_model {

// A reference to something that has no identifier type of its own, as free text.
struct External {
  // The text, verbatim.
  std::string value;

  friend bool operator==(const External&, const External&) = default;
};

// A reference link. Alternatives in order: Page, Block, Asset, AssetVersion, Task, External; each
// carries exactly one value.
using RefLink = std::variant<PageId, BlockId, AssetId, AssetVersionId, TaskId, External>;

// The name of the link's variant: "Page", "Block", "Asset", "AssetVersion", "Task" or "External".
[[nodiscard]] std::string_view kind_of(const RefLink& link) noexcept;

// The text the link carries, unchanged.
[[nodiscard]] std::string_view text_of(const RefLink& link) noexcept;

// A diagnostic form: the variant name and the text in parentheses, as in "Page(page_1)".
[[nodiscard]] std::string to_string(const RefLink& link);

// Writes to_string(link).
std::ostream& operator<<(std::ostream& out, const RefLink& link);

}  // namespace notebook_model
