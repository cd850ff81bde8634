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

// Bit i set when byte i of `bytes` may need a change: a quotation mark, a reverse solidus, a control
// character, and with `!WellFormed` also a byte from 0x80 up (which must be decoded). Exact per byte.
#if defined(__SSE2__)
template <bool WellFormed>
[[gnu::always_inline]] inline unsigned special_lanes(__m128i bytes) noexcept {
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i reverse_solidus = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  __m128i special = _mm_or_si128(quote, reverse_solidus);
  if constexpr (WellFormed) {
    // Unsigned byte <= 0x1F: the minimum with 0x1F is the byte itself.
    special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes));
  } else {
    // Signed byte <= 0x1F: control characters and every byte from 0x80 up.
    special = _mm_or_si128(special, _mm_cmpgt_epi8(_mm_set1_epi8(0x20), bytes));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

// Whether `byte` may need a change, as special_lanes flags it.
template <bool WellFormed>
[[gnu::always_inline]] inline bool is_special_byte(unsigned char byte) noexcept {
  return WellFormed ? kByteClass[byte] == kEscape : kByteClass[byte] != kPlain;
}

// Finds the bytes of a text that may need a change (special_lanes), in order. SSE2 looks at sixteen bytes
// at a time (the last sixteen overlapping the ones before, and a text of eight to sixteen bytes as its
// first and last eight) and keeps the flags of the block it looked at last, so that the next special
// byte in the same block is found without loading it again; elsewhere whole words are skipped. Every
// read stays inside data[0, size).
template <bool WellFormed>
class SpecialFinder {
 public:
  SpecialFinder(const char* data, std::size_t size) noexcept : data_(data), size_(size) {}

  // The offset of the first special byte at or after `i`, or the size of the text.
  // REQUIRES: `i` is at least every offset passed before.
  [[gnu::always_inline]] std::size_t next(std::size_t i) noexcept {
#if defined(__SSE2__)
    if (i < limit_) {
      if (const unsigned lanes = lanes_ >> (i - base_); lanes != 0) {
        return i + static_cast<std::size_t>(std::countr_zero(lanes));
      }
      i = limit_;
    }
    for (; i + 16 <= size_; i += 16) {
      if (const unsigned lanes = block(i); lanes != 0) {
        return i + static_cast<std::size_t>(std::countr_zero(lanes));
      }
    }
    if (i == size_) {
      return size_;
    }
    if (size_ >= 16) {
      // block() sets base_ first, in a statement of its own.
      const unsigned block_lanes = block(size_ - 16);
      const unsigned lanes = block_lanes >> (i - base_);
      return lanes != 0 ? i + static_cast<std::size_t>(std::countr_zero(lanes)) : size_;
    }
    if (size_ >= 8) {
      // The first eight bytes in the low lanes, the last eight in the high ones, placed at their offsets.
      const std::uint64_t head = load_u64(data_);
      const std::uint64_t tail = load_u64(data_ + size_ - 8);
      const unsigned both =
          special_lanes<WellFormed>(_mm_set_epi64x(static_cast<long long>(tail), static_cast<long long>(head)));
      base_ = 0;
      limit_ = size_;
      lanes_ = (both & 0xFFU) | ((both >> 8U) << (size_ - 8));
      const unsigned lanes = lanes_ >> i;
      return lanes != 0 ? i + static_cast<std::size_t>(std::countr_zero(lanes)) : size_;
    }
#else
    for (; i + 8 <= size_; i += 8) {
      const std::uint64_t word = load_u64(data_ + i);
      if (const std::uint64_t flags = WellFormed ? escape_bytes(word) : special_bytes(word); flags != 0) {
        i += first_flagged(flags);
        break;
      }
    }
#endif
    while (i < size_ && !is_special_byte<WellFormed>(static_cast<unsigned char>(data_[i]))) {
      ++i;
    }
    return i;
  }

 private:
#if defined(__SSE2__)
  // Flags the sixteen bytes from `base` and keeps them.
  [[gnu::always_inline]] unsigned block(std::size_t base) noexcept {
    base_ = base;
    limit_ = base + 16;
    lanes_ = special_lanes<WellFormed>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data_ + base)));
    return lanes_;
  }

  // Bit k of lanes_ flags byte base_ + k, for the bytes before limit_.
  std::size_t base_ = 0;
  std::size_t limit_ = 0;
  unsigned lanes_ = 0;
#endif
  const char* data_;
  std::size_t size_;
};

// The offset just past the well-formed three-byte sequences with a lead byte E1..EC or EE..EF (whose
// continuation bytes may be any of 0x80..0xBF) that follow one another from `i`: each is checked with one
// four-byte load and a mask compare. Other sequences are left to decode_utf8. Reads only inside
// data[0, size).
[[gnu::always_inline]] inline std::size_t skip_three_byte_run(const char* data, std::size_t i,
                                                              std::size_t size) noexcept {
  while (i + 3 <= size) {
    std::uint32_t word = 0;
    if (i + 4 <= size) {
      word = load_u32(data + i);
      if constexpr (std::endian::native == std::endian::big) {
        word = std::byteswap(word);
      }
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

// Walks `text` and reports it to `visitor` as runs to copy unchanged (`run`), bytes to escape
// (`escape`) and ill-formed sequences to replace (`invalid`). Runs end only where an escape or a
// replacement starts, so that clean text, multi-byte characters included, is copied in one piece.
// Bytes that need no look are skipped by SpecialFinder, runs of common three-byte characters by
// skip_three_byte_run, and every other non-ASCII sequence is decoded. Every read stays inside `text`.
// With `WellFormed` the text is known to be well-formed UTF-8: bytes from 0x80 up are then plain and are
// not decoded.
template <bool WellFormed, class Visitor>
void scan(std::string_view text, Visitor& visitor) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t run_start = 0;
  std::size_t i = 0;
  SpecialFinder<WellFormed> finder(data, size);
  while ((i = finder.next(i)) < size) {
    const auto byte = static_cast<unsigned char>(data[i]);
    if (!WellFormed && byte >= 0x80) {
      i = skip_three_byte_run(data, i, size);
      if (i < size && static_cast<unsigned char>(data[i]) >= 0x80) {
        const auto step = decode_utf8(std::string_view(data + i, size - i));
        if (!step.valid) {
          visitor.run(std::string_view(data + run_start, i - run_start));
          visitor.invalid();
          run_start = i + step.length;
        }
        i += step.length;
      }
      continue;
    }
    visitor.run(std::string_view(data + run_start, i - run_start));
    visitor.escape(byte);
    run_start = ++i;
  }
  visitor.run(std::string_view(data + run_start, size - run_start));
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
