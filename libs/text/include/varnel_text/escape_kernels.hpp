// The JSON escapers, each a kernel for a kind of machine, in one table: the active one is chosen once,
// on first use, as the fastest the machine supports; tests and benchmarks reach every one by name.
// Internal: not installed, not part of any library's API.
//
//   for (const varnel::text::EscapeKernel& kernel : varnel::text::escape_kernels()) {
//     if (kernel.supported()) { /* kernel.escape(out, text) */ }
//   }
//
// Every kernel writes the same bytes as escape_json_scalar (json_escape.hpp) for every input; a faster
// kernel may store up to kEscapePadding bytes past the end of what it writes.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "varnel_text/json_escape.hpp"

namespace varnel::text {

// The bytes past the end of its output that a kernel may overwrite.
inline constexpr std::size_t kEscapePadding = 64;

// One escaper.
struct EscapeKernel {
  // Its name: "scalar" (any machine) or "avx512" (x86-64 with AVX-512 F, BW, VL, VBMI and VBMI2, BMI1,
  // BMI2 and POPCNT).
  std::string_view name;
  // Whether this machine runs it: every feature its code is compiled for is present.
  bool (*supported)() noexcept = nullptr;
  // Writes the text escaped as escape_json_scalar does.
  // REQUIRES: supported(); `out` has room for kMaxEscapedGrowth * text.size() + kEscapePadding bytes.
  EscapedWrite (*escape)(char* out, std::string_view text) noexcept = nullptr;
};

// Every kernel the build has, the scalar one first, the others in the order they are preferred in.
[[nodiscard]] std::span<const EscapeKernel> escape_kernels() noexcept;

// The kernel called `name`, or null when the build has none of that name.
[[nodiscard]] const EscapeKernel* find_escape_kernel(std::string_view name) noexcept;

namespace detail {
// The first supported kernel of escape_kernels() after the scalar one, or the scalar one.
[[nodiscard]] const EscapeKernel& choose_escape_kernel() noexcept;
}  // namespace detail

// The kernel escape_json uses: the first supported one of escape_kernels() after the scalar one, or the
// scalar one. Chosen on the first call; thread-safe. Inline, so that a call costs one test of the
// choice having been made.
[[nodiscard]] inline const EscapeKernel& active_escape_kernel() noexcept {
  static const EscapeKernel& chosen = detail::choose_escape_kernel();
  return chosen;
}

// Writes `text` escaped with the active kernel. Out of line, so that a renderer that calls it for many
// texts holds no kernel of its own.
// REQUIRES: `out` has room for kMaxEscapedGrowth * text.size() + kEscapePadding bytes.
[[nodiscard]] EscapedWrite escape_json(char* out, std::string_view text) noexcept;

}  // namespace varnel::text
