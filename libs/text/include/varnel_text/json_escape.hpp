// JSON string escaping: the one definition of which bytes a JSON string cannot hold as they are, the
// scalar escaper that is the reference for every faster one, and the helpers that append an escaped
// text to a std::string. Internal: not installed, not part of any library's API.
//
//   std::string out = "{\"title\":";
//   varnel::text::append_json_string(out, "say \"hi\"\n");  // {"title":"say \"hi\"\n"
//
// The rules: `"` and `\` and the control characters U+0000..U+001F are escaped (\b \f \n \r \t, any other
// control character as \u00XX in lower-case hex); every other byte is copied, except that each maximal
// ill-formed UTF-8 subsequence is written as U+FFFD, so that the output is always valid JSON text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "varnel_text/words.hpp"

namespace varnel::text {

// How a byte is written inside a JSON string.
enum class JsonByte : std::uint8_t {
  Plain,          // printable ASCII other than `"` and `\`: copied as it is
  ShortEscape,    // `"`, `\`, backspace, form feed, line feed, carriage return, tab: `\` and a letter
  UnicodeEscape,  // every other control character: \u00XX
  NonAscii,       // 0x80 and up: copied within a well-formed sequence, otherwise replaced
};

// The letter of a byte's short escape, or 0 when the byte has none.
[[nodiscard]] constexpr char short_escape_letter(unsigned char byte) noexcept {
  switch (byte) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

// The class of every byte: the one table every escaper and every faster check is derived from and
// tested against.
inline constexpr std::array<JsonByte, 256> kJsonBytes = [] {
  std::array<JsonByte, 256> table{};
  for (std::size_t byte = 0; byte < table.size(); ++byte) {
    if (byte >= 0x80) {
      table[byte] = JsonByte::NonAscii;
    } else if (short_escape_letter(static_cast<unsigned char>(byte)) != 0) {
      table[byte] = JsonByte::ShortEscape;
    } else if (byte < 0x20) {
      table[byte] = JsonByte::UnicodeEscape;
    } else {
      table[byte] = JsonByte::Plain;
    }
  }
  return table;
}();

// The most bytes one input byte can become: six, for a control character's \u00XX (an ill-formed byte's
// U+FFFD takes three).
inline constexpr std::size_t kMaxEscapedGrowth = 6;

// What an escaper wrote: the end of its output, and whether the text was well-formed UTF-8 (when it
// was not, each ill-formed subsequence was written as U+FFFD).
struct EscapedWrite {
  char* end = nullptr;
  bool well_formed = true;
};

// Non-zero exactly when some byte of `word` is not Plain in kJsonBytes. In memory order the first
// flagged byte is the first such byte (later bytes may be flagged falsely).
[[nodiscard]] constexpr std::uint64_t non_plain_bytes(std::uint64_t word) noexcept {
  // Bit 7 of a byte set when the byte of `v` is zero; exact for the first zero byte.
  const auto zero_bytes = [](std::uint64_t v) { return (v - kByteOnes) & ~v & kByteHighs; };
  const std::uint64_t below_space = (word - kByteOnes * 0x20U) & ~word;
  return ((word | below_space) & kByteHighs) | zero_bytes(word ^ (kByteOnes * '"')) |
         zero_bytes(word ^ (kByteOnes * '\\'));
}

// Whether the two words hold only Plain bytes. Written with the compiler's generic vectors, which
// become one sixteen-byte compare on machines that have one and word code on the others, the same for
// every unit that includes this header.
[[nodiscard, gnu::always_inline]] inline bool are_plain_words(std::uint64_t low, std::uint64_t high) noexcept {
  using Bytes = signed char __attribute__((vector_size(16)));
  using Words = std::uint64_t __attribute__((vector_size(16)));
  const Words words = {low, high};
  Bytes bytes;
  std::memcpy(&bytes, &words, sizeof bytes);
  // As signed bytes, control characters and every byte from 0x80 up are below 0x20.
  const Bytes flagged = (0x20 > bytes) | (bytes == '"') | (bytes == '\\');
  Words lanes;
  std::memcpy(&lanes, &flagged, sizeof lanes);
  return (lanes[0] | lanes[1]) == 0;
}

// Whether every byte of `text` is Plain, so that it is written as it is. Sixteen bytes at a time, the
// last sixteen overlapping the ones before, reading only inside the text.
[[nodiscard, gnu::always_inline]] inline bool is_plain_json(std::string_view text) noexcept {
  const char* const data = text.data();
  const std::size_t size = text.size();
  if (size < 8) {
    return are_plain_words(load_short(data, size, 'a'), kByteOnes * 'a');
  }
  if (size <= 16) {
    return are_plain_words(load_u64(data), load_u64(data + size - 8));
  }
  for (std::size_t i = 0; i + 16 < size; i += 16) {
    if (!are_plain_words(load_u64(data + i), load_u64(data + i + 8))) {
      return false;
    }
  }
  return are_plain_words(load_u64(data + size - 16), load_u64(data + size - 8));
}

// Writes `text` escaped for the inside of a JSON string (without quotation marks) to `out`, exactly as
// the rules above say, and writes nothing past the returned end. The reference escaper.
// REQUIRES: `out` has room for kMaxEscapedGrowth * text.size() bytes.
[[nodiscard]] EscapedWrite escape_json_scalar(char* out, std::string_view text) noexcept;

// Appends `text` escaped for the inside of a JSON string to `out`, growing it at most once.
void append_json_escaped(std::string& out, std::string_view text);

// Appends `text` as a JSON string, between quotation marks, to `out`, growing it at most once.
void append_json_string(std::string& out, std::string_view text);

}  // namespace varnel::text
