#include "wire_contract/common.hpp"

#include "varnel_text/utf8.hpp"

namespace wire_contract {
namespace {

// Whether the code point has the Unicode White_Space property.
constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// Trimming white space from both ends leaves nothing exactly when every character is white space, so
// one forward pass decides; it stops at the first character that is not.
bool is_blank(std::string_view text) noexcept {
  while (!text.empty()) {
    const varnel::text::Utf8Step step = varnel::text::decode_utf8(text);
    if (!step.valid || !is_white_space(step.code_point)) {
      return false;
    }
    text.remove_prefix(step.length);
  }
  return true;
}

}  // namespace wire_contract
