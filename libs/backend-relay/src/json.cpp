#include "json.hpp"

#include <array>
#include <bit>
#include <cstdint>

#include "wire_contract/detail/utf8.hpp"

namespace backend_relay::detail {
namespace {

using wire_contract::detail::decode_utf8;

// What a byte needs inside a JSON string.
enum ByteClass : std::uint8_t {
  kPlain,   // printable ASCII copied as it is
  kEscape,  // quotation mark, reverse solidus or control character
  kLead,    // starts (or continues) a multi-byte sequence: decode to tell well-formed from not
};

constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (std::size_t byte = 0; byte < 0x20; ++byte) {
    table[byte] = kEscape;
  }
  table['"'] = kEscape;
  table['\\'] = kEscape;
  for (std::size_t byte = 0x80; byte < 0x100; ++byte) {
    table[byte] = kLead;
  }
  return table;
}();

// The short escapes; other control characters are written \u00XX.
constexpr char short_escape(unsigned char byte) noexcept {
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

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Walks `text` and reports it to `visitor` as runs to copy unchanged (`run`), bytes to escape
// (`escape`) and ill-formed sequences to replace (`invalid`). Runs end only where an escape or a
// replacement starts, so that clean text, multi-byte characters included, is copied in one piece.
// Whole words without a special byte are skipped at once, and a word with one is entered at its first
// special byte. Every read stays inside `text`.
// With `WellFormed` the text is known to be well-formed UTF-8: bytes from 0x80 up are then plain and are
// not decoded.
template <bool WellFormed, class Visitor>
void scan(std::string_view text, Visitor& visitor) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i < size) {
    if (i + 8 <= size) {
      const std::uint64_t word = load_u64(data + i);
      const std::uint64_t flags = WellFormed ? escape_bytes(word) : special_bytes(word);
      if (flags == 0) {
        i += 8;
        continue;
      }
      i += first_flagged(flags);
    }
    const auto byte = static_cast<unsigned char>(data[i]);
    switch (kByteClass[byte]) {
      case kPlain: ++i; break;
      case kLead: {
        if (WellFormed) {
          ++i;
          break;
        }
        const auto step = decode_utf8(text.substr(i));
        if (!step.valid) {
          visitor.run(text.substr(run_start, i - run_start));
          visitor.invalid();
          run_start = i + step.length;
        }
        i += step.length;
        break;
      }
      default:
        visitor.run(text.substr(run_start, i - run_start));
        visitor.escape(byte);
        run_start = ++i;
        break;
    }
  }
  visitor.run(text.substr(run_start));
}

struct Measurer {
  EscapedSize result;
  void run(std::string_view piece) noexcept { result.size += piece.size(); }
  void escape(unsigned char byte) noexcept {
    result.size += short_escape(byte) != 0 ? std::size_t{2} : std::size_t{6};
    result.verbatim = false;
  }
  void invalid() noexcept {
    result.size += kReplacement.size();
    result.verbatim = false;
  }
};

struct Writer {
  char* cursor;
  bool well_formed = true;
  void run(std::string_view piece) noexcept { cursor = copy_text(cursor, piece); }
  void escape(unsigned char byte) noexcept {
    *cursor++ = '\\';
    if (const char letter = short_escape(byte); letter != 0) {
      *cursor++ = letter;
      return;
    }
    constexpr std::string_view kHex = "0123456789abcdef";
    const std::array<char, 5> escaped = {'u', '0', '0', kHex[byte >> 4U], kHex[byte & 0xFU]};
    cursor = copy_text(cursor, std::string_view(escaped.data(), escaped.size()));
  }
  void invalid() noexcept {
    cursor = copy_text(cursor, kReplacement);
    well_formed = false;
  }
};

// Bit 7 set in each byte of `word` that is below `limit` (at most 0x80); no other bit set. Exact for
// every byte, unlike the first-byte masks used for searching.
constexpr std::uint64_t bytes_below(std::uint64_t word, unsigned limit) noexcept {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  return ~(((word & kLow7) + kByteOnes * (0x80U - limit)) | word) & kByteHighs;
}

// Bit 7 set in each byte of `word` equal to `byte`; no other bit set. Exact for every byte.
constexpr std::uint64_t bytes_equal(std::uint64_t word, unsigned char byte) noexcept {
  return bytes_below(word ^ (kByteOnes * byte), 1);
}

// How many bytes of a bytes_below or bytes_equal mask are flagged: the flags moved to bit 0 of their
// bytes, summed into the top byte by one multiplication (without a popcount instruction to rely on).
constexpr std::size_t flagged_count(std::uint64_t mask) noexcept {
  return static_cast<std::size_t>(((mask >> 7U) * kByteOnes) >> 56U);
}

// How many bytes escaping adds for the bytes of `word`, of well-formed UTF-8: one for each quotation
// mark, reverse solidus and control character with a short escape, five for every other control
// character.
constexpr std::size_t escape_growth(std::uint64_t word) noexcept {
  const std::uint64_t control = bytes_below(word, 0x20);
  // \b \t \n \f \r are 8, 9, 10, 12 and 13.
  const std::uint64_t short_control = bytes_below(word, 14) & ~bytes_below(word, 8) & ~bytes_equal(word, 11);
  const std::uint64_t two_bytes = bytes_equal(word, '"') | bytes_equal(word, '\\') | short_control;
  return flagged_count(two_bytes) + 5 * flagged_count(control & ~short_control);
}

// The escaped size of well-formed UTF-8 text, counted a word at a time without walking the escapes.
// Words are read in memory order as little-endian numbers; the last partial word is read as the
// final eight bytes with the bytes already counted masked off, or assembled byte by byte in a text
// shorter than a word. Every read stays inside `text`.
std::size_t escaped_size_of_well_formed(std::string_view text) noexcept {
  const char* const data = text.data();
  const std::size_t size = text.size();
  const auto little_endian = [](std::uint64_t word) {
    return std::endian::native == std::endian::little ? word : std::byteswap(word);
  };
  std::size_t growth = 0;
  if (size < 8) {
    std::uint64_t word = kByteOnes * 'a';
    for (std::size_t i = 0; i < size; ++i) {
      word &= ~(std::uint64_t{0xFF} << (8 * i));
      word |= std::uint64_t{static_cast<unsigned char>(data[i])} << (8 * i);
    }
    return size + escape_growth(word);
  }
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    growth += escape_growth(little_endian(load_u64(data + i)));
  }
  if (const std::size_t counted = 8 - (size - i); i < size) {
    // The last eight bytes; the low `counted` of them were in the previous word.
    const std::uint64_t last = little_endian(load_u64(data + size - 8));
    const std::uint64_t fresh = ~std::uint64_t{0} << (8 * counted);
    growth += escape_growth((last & fresh) | (kByteOnes * 'a' & ~fresh));
  }
  return size + growth;
}

}  // namespace

EscapedSize measure_escaped(std::string_view text) noexcept {
  if (wire_contract::detail::is_valid_utf8(text)) {
    const std::size_t size = escaped_size_of_well_formed(text);
    return EscapedSize{.size = size, .verbatim = size == text.size(), .well_formed = true};
  }
  Measurer measurer;
  scan<false>(text, measurer);
  measurer.result.well_formed = false;
  return measurer.result;
}

char* write_escaped(char* out, std::string_view text) noexcept { return write_escaped_checked(out, text).end; }

EscapedWrite write_escaped_checked(char* out, std::string_view text) noexcept {
  Writer writer{.cursor = out, .well_formed = true};
  scan<false>(text, writer);
  return {.end = writer.cursor, .well_formed = writer.well_formed};
}

char* write_escaped_well_formed(char* out, std::string_view text) noexcept {
  Writer writer{.cursor = out, .well_formed = true};
  scan<true>(text, writer);
  return writer.cursor;
}

}  // namespace backend_relay::detail
