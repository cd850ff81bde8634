// SPDX-License-Identifier: MIT
// UTF-8 decoding shared by the blank rule and the storage bridge. Internal: not part of the API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace wire_contract::detail {

// One step of decoding: the sequence at the start of a text.
struct Utf8Step {
  // The decoded code point; U+FFFD when the sequence is ill-formed.
  char32_t code_point;
  // Bytes taken: the whole sequence when well-formed, otherwise its maximal well-formed prefix (at
  // least one byte), so that one replacement character stands for each ill-formed sequence.
  std::size_t length;
  // Whether the bytes form a well-formed sequence (no overlong form, no surrogate, at most U+10FFFF).
  bool valid;
};

// Decodes the sequence at the start of `text`.
// REQUIRES: !text.empty()
constexpr Utf8Step decode_utf8(std::string_view text) noexcept {
  constexpr char32_t kReplacement = 0xFFFD;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) {
    return {lead, 1, true};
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
    return {kReplacement, 1, false};
  }
  for (std::size_t i = 1; i <= trailing; ++i) {
    if (i >= text.size()) {
      return {kReplacement, i, false};
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < low || byte > high) {
      return {kReplacement, i, false};
    }
    code_point = (code_point << 6U) | (byte & 0x3FU);
    low = 0x80;
    high = 0xBF;
  }
  return {code_point, trailing + 1, true};
}

// Eight bytes of `data`, read without alignment requirements.
// REQUIRES: `data` points at eight readable bytes.
inline std::uint64_t load_word(const char* data) noexcept {
  std::uint64_t word = 0;
  std::memcpy(&word, data, sizeof word);
  return word;
}

// Whether every byte of the word is below 0x80.
constexpr bool is_ascii_word(std::uint64_t word) noexcept { return (word & 0x8080808080808080ULL) == 0; }

// Four bytes of `data`, read without alignment requirements.
// REQUIRES: `data` points at four readable bytes.
inline std::uint32_t load_half_word(const char* data) noexcept {
  std::uint32_t word = 0;
  std::memcpy(&word, data, sizeof word);
  return word;
}

// Whether every byte of a text of fewer than eight bytes is below 0x80, reading only inside it: two
// overlapping four-byte loads from four bytes on, bytes 0, size/2 and size-1 below.
// REQUIRES: size < 8
inline bool is_short_ascii(const char* data, std::size_t size) noexcept {
  if (size >= 4) {
    return ((load_half_word(data) | load_half_word(data + size - 4)) & 0x80808080U) == 0;
  }
  if (size == 0) {
    return true;
  }
  const auto byte = [data](std::size_t at) { return unsigned{static_cast<unsigned char>(data[at])}; };
  return ((byte(0) | byte(size / 2) | byte(size - 1)) & 0x80U) == 0;
}

// Whether `text` is well-formed UTF-8.
constexpr bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!std::is_constant_evaluated()) {
      while (i + 8 <= text.size() && is_ascii_word(load_word(text.data() + i))) {
        i += 8;
      }
      // An ASCII tail shorter than a word, the end of the text included, is well-formed.
      if (text.size() - i < 8 && is_short_ascii(text.data() + i, text.size() - i)) {
        break;
      }
    }
    const Utf8Step step = decode_utf8(text.substr(i));
    if (!step.valid) {
      return false;
    }
    i += step.length;
  }
  return true;
}

}  // namespace wire_contract::detail
