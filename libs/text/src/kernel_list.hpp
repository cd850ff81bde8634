// The kernels of escape_kernels.cpp's table, each defined in a file of its own. Internal to the module.
#pragma once

#include <string_view>

#include "varnel_text/json_escape.hpp"

namespace varnel::text::avx512 {

// Whether the machine has every feature escape_avx512.cpp's code is compiled for; false in a build
// without that code.
[[nodiscard]] bool supported() noexcept;

// The AVX-512 escaper; in a build without it, escape_json_scalar.
[[nodiscard]] EscapedWrite escape(char* out, std::string_view text) noexcept;

}  // namespace varnel::text::avx512
