// The one lookup behind every to_string of an enumeration. Internal.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace varnel::text {

// The name at the enumerator's index in `names` (the enumerators in declaration order, from 0), or ""
// for a value outside the enumeration.
template <class Enum, std::size_t N>
[[nodiscard]] constexpr std::string_view enum_name(Enum value, const std::array<std::string_view, N>& names) noexcept {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view{};
}

}  // namespace varnel::text
