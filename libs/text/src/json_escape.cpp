#include "varnel_text/json_escape.hpp"

#include <bit>

#include "varnel_text/escape_kernels.hpp"
#include "varnel_text/utf8.hpp"

namespace varnel::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The offset of the first flagged byte of a non-zero non_plain_bytes mask of a word loaded from memory.
// On a big-endian machine, where the order of the flags does not follow memory, it is 0, which is never
// past the first flagged byte.
constexpr std::size_t first_flagged(std::uint64_t mask) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
  } else {
    return 0;
  }
}

// The offset of the first byte at or after `i` that is not Plain, or `size`: whole words are skipped,
// then single bytes. Reads only inside data[0, size).
[[gnu::always_inline]] inline std::size_t next_non_plain(const char* data, std::size_t i, std::size_t size) noexcept {
  for (; i + 8 <= size; i += 8) {
    if (const std::uint64_t flags = non_plain_bytes(load_u64(data + i)); flags != 0) {
      i += first_flagged(flags);
      break;
    }
  }
  while (i < size && kJsonBytes[static_cast<unsigned char>(data[i])] == JsonByte::Plain) {
    ++i;
  }
  return i;
}

// The offset just past the well-formed three-byte sequences with a lead byte E1..EC or EE..EF (whose
// continuation bytes may be any of 0x80..0xBF) that follow one another from `i`, each checked with one
// load and a mask compare: most CJK text is made of them. Other sequences are left to decode_utf8.
// Reads only inside data[0, size).
[[gnu::always_inline]] inline std::size_t skip_three_byte_run(const char* data, std::size_t i,
                                                              std::size_t size) noexcept {
  while (i + 3 <= size) {
    std::uint32_t word = 0;
    if (i + 4 <= size) {
      word = little_endian(load_u32(data + i));
    } else {
      const auto byte = [&](std::size_t at) { return std::uint32_t{static_cast<unsigned char>(data[at])}; };
      word = byte(i) | (byte(i + 1) << 8U) | (byte(i + 2) << 16U);
    }
    // Lead 1110xxxx, then two 10xxxxxx; E0 (overlong forms) and ED (surrogates) need a range check.
    const std::uint32_t lead = word & 0xFFU;
    if ((word & 0x00C0C0F0U) != 0x008080E0U || lead == 0xE0U || lead == 0xEDU) {
      break;
    }
    i += 3;
  }
  return i;
}

// Writes the escape of a byte of class ShortEscape or UnicodeEscape.
[[gnu::always_inline]] inline char* write_escape(char* out, unsigned char byte) noexcept {
  *out++ = '\\';
  if (const char letter = short_escape_letter(byte); letter != 0) {
    *out++ = letter;
    return out;
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  const std::array<char, 5> escaped = {'u', '0', '0', kHex[byte >> 4U], kHex[byte & 0xFU]};
  return copy_text(out, std::string_view(escaped.data(), escaped.size()));
}

// `text` escaped between two copies of `quote`, appended to `out` in one growth: the room the escape can
// need and a kernel's padding are reserved, and the string is cut back to what was written.
void append_escaped(std::string& out, std::string_view text, std::string_view quote) {
  const std::size_t old_size = out.size();
  const std::size_t room = 2 * quote.size() + kMaxEscapedGrowth * text.size() + kEscapePadding;
  out.resize_and_overwrite(old_size + room, [&](char* buffer, std::size_t) noexcept {
    char* cursor = copy_text(buffer + old_size, quote);
    cursor = is_plain_json(text) ? copy_text(cursor, text) : escape_json(cursor, text).end;
    cursor = copy_text(cursor, quote);
    return static_cast<std::size_t>(cursor - buffer);
  });
}

}  // namespace

EscapedWrite escape_json_scalar(char* out, std::string_view text) noexcept {
  const char* const data = text.data();
  const std::size_t size = text.size();
  bool well_formed = true;
  // Runs of bytes copied unchanged end only where an escape or a replacement starts, so that clean text,
  // multi-byte characters included, is copied in one piece.
  std::size_t run_start = 0;
  std::size_t i = 0;
  while ((i = next_non_plain(data, i, size)) < size) {
    const auto byte = static_cast<unsigned char>(data[i]);
    if (kJsonBytes[byte] == JsonByte::NonAscii) {
      i = skip_three_byte_run(data, i, size);
      if (i < size && kJsonBytes[static_cast<unsigned char>(data[i])] == JsonByte::NonAscii) {
        const Utf8Step step = decode_utf8(text.substr(i));
        if (!step.valid) {
          out = copy_text(out, text.substr(run_start, i - run_start));
          out = copy_text(out, kReplacement);
          well_formed = false;
          run_start = i + step.length;
        }
        i += step.length;
      }
      continue;
    }
    out = copy_text(out, text.substr(run_start, i - run_start));
    out = write_escape(out, byte);
    run_start = ++i;
  }
  out = copy_text(out, text.substr(run_start));
  return {.end = out, .well_formed = well_formed};
}

void append_json_escaped(std::string& out, std::string_view text) { append_escaped(out, text, ""); }

void append_json_string(std::string& out, std::string_view text) { append_escaped(out, text, "\""); }

}  // namespace varnel::text
