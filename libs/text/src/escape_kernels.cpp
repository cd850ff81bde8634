/*
 * Keeps the table of JSON escapers and picks one that the running machine supports. The scalar
 * entry stands first and is the fallback. Choosing and finding by name hand out references and
 * pointers into this static table, so they stay valid afterwards.
 */
#include "varnel_text/escape_kernels.hpp"

#include <array>

#include "kernel_list.hpp"

namespace varnel::text {
namespace {

bool always() noexcept { return true; }

constexpr std::array<EscapeKernel, 2> kKernels = {{
    {.name = "scalar", .supported = &always, .escape = &escape_json_scalar},
    {.name = "avx512", .supported = &avx512::supported, .escape = &avx512::escape},
}};

}  // namespace

const EscapeKernel& detail::choose_escape_kernel() noexcept {
  // The scan leaves out the scalar entry, which would match at once; among the rest, the earlier
  // entry wins.
  for (const EscapeKernel& kernel : std::span(kKernels).subspan(1)) {
    if (kernel.supported()) {
      return kernel;
    }
  }
  return kKernels.front();
}

std::span<const EscapeKernel> escape_kernels() noexcept { return kKernels; }

EscapedWrite escape_json(char* out, std::string_view text) noexcept { return active_escape_kernel().escape(out, text); }

const EscapeKernel* find_escape_kernel(std::string_view name) noexcept {
  for (const EscapeKernel& kernel : kKernels) {
    if (kernel.name == name) {
      return &kernel;
    }
  }
  return nullptr;
}

}  // namespace varnel::text
