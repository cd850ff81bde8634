// SPDX-License-Identifier: MIT
// Timestamp: a point in time written as text.
//
//   notebook_model::Timestamp created("2026-04-11T00:00:00Z");
//
// The type neither parses nor checks its text: any text is kept exactly as given, including text that
// is not a time at all.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace notebook_model {

// A point in time as text, conventionally UTC to the second with a trailing "Z".
struct Timestamp {
  // The text, verbatim.
  std::string value;

  // The empty timestamp.
  Timestamp() = default;

  // Holds `text` exactly as given: an owned string is moved in, a borrowed one copied.
  explicit Timestamp(std::string text) noexcept : value(std::move(text)) {}
  explicit Timestamp(std::string_view text) : value(text) {}
  explicit Timestamp(const char* text) : value(text) {}

  friend bool operator==(const Timestamp&, const Timestamp&) = default;

  // Writes the text alone, as held.
  friend std::ostream& operator<<(std::ostream& out, const Timestamp& time) { return out << time.value; }
};

}  // namespace notebook_model
