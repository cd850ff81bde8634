// SPDX-License-Identifier: MIT
// Revision: the version counter of a domain object.
//
//   notebook_model::Revision first = notebook_model::Revision::initial();   // value 1
//
// Revisions count from 1; the type itself accepts any value.
#pragma once

#include <compare>
#include <cstdint>
#include <ostream>

namespace notebook_model {

// A revision number.
struct Revision {
  // The number, verbatim.
  std::uint64_t value = 0;

  // The first revision of an object: 1.
  static constexpr Revision initial() noexcept { return Revision{1}; }

  friend bool operator==(const Revision&, const Revision&) = default;
  friend std::strong_ordering operator<=>(const Revision&, const Revision&) = default;

  // Writes the number.
  friend std::ostream& operator<<(std::ostream& out, const Revision& revision) { return out << revision.value; }
};

}  // namespace notebook_model
