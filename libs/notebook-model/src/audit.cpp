#include "notebook_model/audit.hpp"

#include <array>

namespace notebook_model {
namespace {

// Variant names, indexed like the alternatives of RefLink.
constexpr std::array<std::string_view, std::variant_size_v<RefLink>> kKindNames = {"Page",         "Block", "Asset",
                                                                                   "AssetVersion", "Task",  "External"};

}  // namespace

// A link left valueless by a failed assignment names no kind and carries no text.

std::string_view kind_of(const RefLink& link) noexcept {
  return link.valueless_by_exception() ? std::string_view{} : kKindNames[link.index()];
}

// std::visit throws only for a valueless link, which returns before it.
// NOLINTNEXTLINE(bugprone-exception-escape)
std::string_view text_of(const RefLink& link) noexcept {
  if (link.valueless_by_exception()) {
    return {};
  }
  return std::visit([](const auto& value) noexcept -> std::string_view { return value.value; }, link);
}

std::string to_string(const RefLink& link) {
  const std::string_view kind = kind_of(link);
  const std::string_view text = text_of(link);
  std::string out;
  out.reserve(kind.size() + text.size() + 2);
  out.append(kind).append(1, '(').append(text).append(1, ')');
  return out;
}

std::ostream& operator<<(std::ostream& out, const RefLink& link) { return out << to_string(link); }

}  // namespace notebook_model
