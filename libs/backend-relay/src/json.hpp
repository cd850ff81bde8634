// JSON text rendering for the bridge: the text module's writer (varnel_text/json_writer.hpp) under the
// names the bridge's renderers use, and the joining of plain pieces. Internal to the library.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "varnel_text/json_writer.hpp"
#include "varnel_text/words.hpp"

namespace backend_relay::detail {

using varnel::text::render_json;
using varnel::text::render_json_checked;
using varnel::text::RenderedJson;

// The pieces joined as they are, allocated once at the exact size.
[[nodiscard]] inline std::string concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const std::string_view piece : pieces) {
    size += piece.size();
  }
  std::string out;
  out.resize_and_overwrite(size, [&](char* data, std::size_t) noexcept {
    char* cursor = data;
    for (const std::string_view piece : pieces) {
      cursor = varnel::text::copy_text(cursor, piece);
    }
    return static_cast<std::size_t>(cursor - data);
  });
  return out;
}

}  // namespace backend_relay::detail
