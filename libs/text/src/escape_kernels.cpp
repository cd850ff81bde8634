#include "varnel_text/escape_kernels.hpp"

#include <array>

#include "kernel_list.hpp"

namespace varnel::text {
namespace {

bool always() noexcept { return true; }

EscapedWrite scalar(char* out, std::string_view text) noexcept { return escape_json_scalar(out, text); }

constexpr std::array<EscapeKernel, 2> kKernels = {{
    {.name = "scalar", .supported = &always, .escape = &scalar},
    {.name = "avx512", .supported = &avx512::supported, .escape = &avx512::escape},
}};

const EscapeKernel& choose() noexcept {
  for (const EscapeKernel& kernel : std::span(kKernels).subspan(1)) {
    if (kernel.supported()) {
      return kernel;
    }
  }
  return kKernels.front();
}

}  // namespace

std::span<const EscapeKernel> escape_kernels() noexcept { return kKernels; }

const EscapeKernel* find_escape_kernel(std::string_view name) noexcept {
  for (const EscapeKernel& kernel : kKernels) {
    if (kernel.name == name) {
      return &kernel;
    }
  }
  return nullptr;
}

const EscapeKernel& active_escape_kernel() noexcept {
  static const EscapeKernel& chosen = choose();
  return chosen;
}

EscapedWrite escape_json(char* out, std::string_view text) noexcept { return active_escape_kernel().escape(out, text); }

}  // namespace varnel::text
