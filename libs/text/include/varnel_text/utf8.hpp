// UTF-8 decoding, encoding and validation: the one set of UTF-8 rules of every library and tool of the
// project. Internal: not installed, not part of any library's API.
//
//   varnel::text::Utf8Step step = varnel::text::decode_utf8("\xE4\xB8\x80");  // U+4E00, 3 bytes, valid
//   bool ok = varnel::text::is_valid_utf8(text);
//   std::array<char, varnel::text::kMaxUtf8Length> bytes{};
//   std::size_t length = varnel::text::encode_utf8(U'\u00E9', bytes);          // 2: C3 A9
//
// A sequence is well-formed when it is the shortest form of a code point up to U+10FFFF that is not a
// surrogate. An ill-formed sequence is taken as its maximal well-formed prefix (at least one byte), so
// that one U+FFFD stands for each maximal ill-formed subsequence wherever the project replaces bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace varnel::text {

// One step of decoding: the sequence at the start of a text.
struct Utf8Step {
  // The decoded code point; U+FFFD when the sequence is ill-formed.
  char32_t code_point = 0;
  // Bytes taken: the whole sequence when well-formed, otherwise its maximal well-formed prefix (at
  // least one byte).
  std::size_t length = 0;
  // Whether the bytes form a well-formed sequence.
  bool valid = false;
};

// Decodes the sequence at the start of `text`. The reference the faster checks are tested against.
// REQUIRES: !text.empty()
constexpr Utf8Step decode_utf8(std::string_view text) noexcept;

// The most bytes one code point takes in UTF-8.
inline constexpr std::size_t kMaxUtf8Length = 4;

// Whether `code_point` is a Unicode scalar value: at most U+10FFFF and not a surrogate
// (U+D800..U+DFFF), so that UTF-8 can hold it.
[[nodiscard]] constexpr bool is_scalar_value(char32_t code_point) noexcept {
  return code_point <= 0x10FFFF && (code_point < 0xD800 || code_point > 0xDFFF);
}

// Writes the UTF-8 encoding of `code_point` (one to four bytes, the shortest form) to the start of `out`
// and returns the number of bytes written. A code point that is not a scalar value (is_scalar_value) has
// no encoding: nothing is written and the result is 0.
[[nodiscard]] constexpr std::size_t encode_utf8(char32_t code_point, std::span<char, kMaxUtf8Length> out) noexcept;

// Whether `text` is well-formed UTF-8 (the empty text is). ASCII is skipped a word at a time.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// The offset of the first byte of the first ill-formed sequence in `text`, or std::string_view::npos
// when all of it is well-formed.
[[nodiscard]] std::size_t find_invalid_utf8(std::string_view text) noexcept;

// ---- implementation details -------------------------------------------------------------------------

constexpr Utf8Step decode_utf8(std::string_view text) noexcept {
  constexpr char32_t kReplacement = 0xFFFD;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) {
    return {.code_point = lead, .length = 1, .valid = true};
  }
  std::size_t trailing = 0;
  char32_t code_point = 0;
  // The range allowed for the first continuation byte; the others are always 0x80..0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    code_point = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    code_point = lead & 0x0FU;
    low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong three-byte form
    high = lead == 0xED ? 0x9F : 0xBF;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    code_point = lead & 0x07U;
    low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong four-byte form
    high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
  } else {
    return {.code_point = kReplacement, .length = 1, .valid = false};
  }
  for (std::size_t i = 1; i <= trailing; ++i) {
    if (i >= text.size()) {
      return {.code_point = kReplacement, .length = i, .valid = false};
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < low || byte > high) {
      return {.code_point = kReplacement, .length = i, .valid = false};
    }
    code_point = (code_point << 6U) | (byte & 0x3FU);
    low = 0x80;
    high = 0xBF;
  }
  return {.code_point = code_point, .length = trailing + 1, .valid = true};
}

constexpr std::size_t encode_utf8(char32_t code_point, std::span<char, kMaxUtf8Length> out) noexcept {
  if (!is_scalar_value(code_point)) {
    return 0;
  }
  const auto point = static_cast<std::uint32_t>(code_point);
  const auto byte = [](std::uint32_t value) { return static_cast<char>(static_cast<unsigned char>(value)); };
  const auto continuation = [&](unsigned shift) { return byte(0x80U | ((point >> shift) & 0x3FU)); };
  if (point < 0x80U) {
    out[0] = byte(point);
    return 1;
  }
  if (point < 0x800U) {
    out[0] = byte(0xC0U | (point >> 6U));
    out[1] = continuation(0);
    return 2;
  }
  if (point < 0x10000U) {
    out[0] = byte(0xE0U | (point >> 12U));
    out[1] = continuation(6);
    out[2] = continuation(0);
    return 3;
  }
  out[0] = byte(0xF0U | (point >> 18U));
  out[1] = continuation(12);
  out[2] = continuation(6);
  out[3] = continuation(0);
  return 4;
}

}  // namespace varnel::text
