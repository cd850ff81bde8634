#include "varnel_text/utf8.hpp"

#include "varnel_text/words.hpp"

namespace varnel::text {
namespace {

// Whether every byte of the word is below 0x80.
constexpr bool is_ascii_word(std::uint64_t word) noexcept { return (word & kByteHighs) == 0; }

}  // namespace

std::size_t find_invalid_utf8(std::string_view text) noexcept {
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    while (i + 8 <= size && is_ascii_word(load_u64(data + i))) {
      i += 8;
    }
    // An ASCII tail shorter than a word, the end of the text included, is well-formed.
    if (size - i < 8 && is_ascii_word(load_short(data + i, size - i, 'a'))) {
      return std::string_view::npos;
    }
    if (static_cast<unsigned char>(data[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = decode_utf8(text.substr(i));
    if (!step.valid) {
      return i;
    }
    i += step.length;
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view text) noexcept { return find_invalid_utf8(text) == std::string_view::npos; }

}  // namespace varnel::text
