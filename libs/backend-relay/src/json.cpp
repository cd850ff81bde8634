#include "json.hpp"

#include <array>
#include <bit>
#include <cstdint>

#include "wire_contract/detail/utf8.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(VARNEL_PORTABLE_ONLY)
#include <immintrin.h>
// The AVX-512 escaper is compiled for its own target and chosen at run time.
#define VARNEL_WIDE_ESCAPER 1
#endif

namespace backend_relay::detail {
namespace {

// A word loaded from memory as a little-endian number: byte k of memory is byte k of the number.
template <class Word>
constexpr Word little_endian(Word word) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return word;
  } else {
    return std::byteswap(word);
  }
}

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
#if defined(VARNEL_JSON_SSE2)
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
#if defined(VARNEL_JSON_SSE2)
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
#if defined(VARNEL_JSON_SSE2)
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

// ---- blocks of sixteen bytes in two words ----------------------------------------------------------

// Up to sixteen bytes of a text held in two words: byte k of the block is byte k % 8, in little-endian
// order, of `low` (k < 8) or `high` (k >= 8). Bytes past the end of the block are zero.
struct Block {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};

// The block moved down by `count` bytes: byte k of the result is byte k + count of `block`.
// REQUIRES: count < 16
[[gnu::always_inline]] inline Block shift_down(Block block, unsigned count) noexcept {
#if defined(__SIZEOF_INT128__)
  __extension__ using Wide = unsigned __int128;
  const Wide wide = ((Wide{block.high} << 64U) | block.low) >> (8 * count);
  return {.low = static_cast<std::uint64_t>(wide), .high = static_cast<std::uint64_t>(wide >> 64U)};
#else
  if (count >= 8) {
    return {.low = block.high >> (8 * (count - 8)), .high = 0};
  }
  if (count == 0) {
    return block;
  }
  return {.low = (block.low >> (8 * count)) | (block.high << (64 - 8 * count)), .high = block.high >> (8 * count)};
#endif
}

// The sixteen bytes from `data`.
[[gnu::always_inline]] inline Block load_block(const char* data) noexcept {
  return {.low = little_endian(load_u64(data)), .high = little_endian(load_u64(data + 8))};
}

// data[0, size) as a block, read only inside the range.
// REQUIRES: size < 16
[[gnu::always_inline]] inline Block load_short_block(const char* data, std::size_t size) noexcept {
  if (size > 8) {
    // The last eight bytes hold bytes size-8 .. size-1; keep those from byte 8 on.
    return {.low = little_endian(load_u64(data)),
            .high = little_endian(load_u64(data + size - 8)) >> (8 * (16 - size))};
  }
  if (size == 8) {
    return {.low = little_endian(load_u64(data)), .high = 0};
  }
  // Overlapping loads put the same byte at the same place twice, so or-ing them loses nothing.
  const auto byte = [&](std::size_t at) { return std::uint64_t{static_cast<unsigned char>(data[at])} << (8 * at); };
  if (size >= 4) {
    const auto half = [&](std::size_t at) { return std::uint64_t{little_endian(load_u32(data + at))} << (8 * at); };
    return {.low = half(0) | half(size - 4), .high = 0};
  }
  return {.low = size == 0 ? 0 : byte(0) | byte(size / 2) | byte(size - 1), .high = 0};
}

// Writes all sixteen bytes of the block to `out`.
[[gnu::always_inline]] inline void store_block(char* out, Block block) noexcept {
  const std::uint64_t low = little_endian(block.low);
  const std::uint64_t high = little_endian(block.high);
  std::memcpy(out, &low, 8);
  std::memcpy(out + 8, &high, 8);
}

// ---- lanes and the UTF-8 check on them --------------------------------------------------------------

// The lanes of a chunk of text that UTF-8 decoding looks at, bit k for byte k of the chunk.
struct Utf8Lanes {
  std::uint64_t lead = 0;      // C0..FF: starts a sequence of at least two bytes (or is never valid)
  std::uint64_t lead3 = 0;     // E0..FF: of at least three
  std::uint64_t lead4 = 0;     // F0..FF: of four
  std::uint64_t never = 0;     // C0, C1, F5..FF: in no well-formed sequence
  std::uint64_t below_a0 = 0;  // 80..9F
  std::uint64_t below_90 = 0;  // 80..8F
  std::uint64_t e0 = 0;        // E0: 80..9F may not follow (overlong form)
  std::uint64_t ed = 0;        // ED: A0..BF may not follow (surrogate)
  std::uint64_t f0 = 0;        // F0: 80..8F may not follow (overlong form)
  std::uint64_t f4 = 0;        // F4: 90..BF may not follow (above U+10FFFF)
};

// The Utf8Lanes of a chunk whose bytes from 0x80 up `non_ascii` flags, from `from(threshold)`, the lanes
// of its non-ASCII bytes from `threshold` up, and `equal_to(byte)`, the lanes of its bytes equal to `byte`.
template <class From, class EqualTo>
[[gnu::always_inline]] constexpr Utf8Lanes utf8_lanes_with(std::uint64_t non_ascii, const From& from,
                                                           const EqualTo& equal_to) noexcept {
  const std::uint64_t lead = from(0xC0);
  return {.lead = lead,
          .lead3 = from(0xE0),
          .lead4 = from(0xF0),
          .never = (lead & ~from(0xC2)) | from(0xF5),
          .below_a0 = non_ascii & ~from(0xA0),
          .below_90 = non_ascii & ~from(0x90),
          .e0 = equal_to(0xE0),
          .ed = equal_to(0xED),
          .f0 = equal_to(0xF0),
          .f4 = equal_to(0xF4)};
}

// Checks the UTF-8 of a text chunk by chunk on lane masks: every continuation byte (80..BF) must be owed
// by the lead before it and every owed byte must be one, no byte may be one that never occurs, and the
// second byte of a sequence led by E0, ED, F0 or F4 must be in its narrower range. Most text needs only
// the first rule: a chunk whose leads are all C2..DF, E1..EC or EE..EF, and that follows no E0, ED, F0 or
// F4, is checked on its `lead` and `lead3` lanes alone.
class Utf8LaneCheck {
 public:
  // Takes the next chunk when it holds only ASCII bytes.
  [[gnu::always_inline]] void add_ascii() noexcept {
    // No continuation byte here, so none may be owed.
    well_formed_ = well_formed_ && owed_ == 0;
    owed_ = 0;
    last_ = 0;
  }

  // Whether the next chunk, whose bytes C0, C1, E0, ED and F0..FF `unusual` flags, must be taken by
  // add_exact: when it holds such a byte or follows one.
  [[nodiscard, gnu::always_inline]] bool needs_exact(std::uint64_t unusual) const noexcept {
    return (unusual | last_) != 0;
  }

  // Takes the next chunk, of `size` bytes (at most 32; only the last chunk may be shorter than the
  // others), when it holds a non-ASCII byte and needs_exact is false: `non_ascii` flags its bytes from
  // 0x80 up, `lead` and `lead3` are as in Utf8Lanes.
  [[gnu::always_inline]] void add(unsigned size, std::uint64_t non_ascii, std::uint64_t lead,
                                  std::uint64_t lead3) noexcept {
    take(size, non_ascii & ~lead, (lead << 1U) | (lead3 << 2U) | owed_);
  }

  // Takes the next chunk, of `size` bytes as for add, on all its lanes.
  [[gnu::always_inline]] void add_exact(unsigned size, std::uint64_t non_ascii, const Utf8Lanes& lanes) noexcept {
    const std::uint64_t continuation = non_ascii & ~lanes.lead;
    // Each lead's flag moved to the byte after it, the last byte of the chunk before coming in at 0.
    const auto after = [&](std::uint64_t leads, unsigned bit) { return (leads << 1U) | ((last_ >> bit) & 1U); };
    const std::uint64_t out_of_range = (after(lanes.e0, 0) & lanes.below_a0) | (after(lanes.ed, 1) & ~lanes.below_a0) |
                                       (after(lanes.f0, 2) & lanes.below_90) | (after(lanes.f4, 3) & ~lanes.below_90);
    well_formed_ = well_formed_ && lanes.never == 0 && (out_of_range & continuation) == 0;
    const std::uint64_t owed = (lanes.lead << 1U) | (lanes.lead3 << 2U) | (lanes.lead4 << 3U) | owed_;
    const auto last = [&](std::uint64_t leads, unsigned bit) { return ((leads >> (size - 1)) & 1U) << bit; };
    last_ = last(lanes.e0, 0) | last(lanes.ed, 1) | last(lanes.f0, 2) | last(lanes.f4, 3);
    take(size, continuation, owed);
  }

  // Whether the chunks taken so far form well-formed UTF-8, no sequence left unfinished.
  [[nodiscard]] bool well_formed() const noexcept { return well_formed_ && owed_ == 0; }

 private:
  // Every continuation byte of the chunk must be owed, and every owed byte inside it a continuation.
  [[gnu::always_inline]] void take(unsigned size, std::uint64_t continuation, std::uint64_t owed) noexcept {
    const std::uint64_t in_chunk = (std::uint64_t{1} << size) - 1;
    well_formed_ = well_formed_ && (owed & in_chunk) == continuation;
    owed_ = owed >> size;
  }

  std::uint64_t owed_ = 0;  // continuation bytes owed at the start of the next chunk, bit 0 first
  std::uint64_t last_ = 0;  // bits 0..3: the chunk before ended with E0, ED, F0 or F4
  bool well_formed_ = true;
};

// The two bytes each ASCII byte that is written with a short escape becomes; zero for the control
// characters written \u00XX.
constexpr std::array<std::array<char, 2>, 0x60> kShortEscapes = [] {
  std::array<std::array<char, 2>, 0x60> table{};
  for (std::size_t byte = 0; byte < table.size(); ++byte) {
    if (const char letter = short_escape(static_cast<unsigned char>(byte)); letter != 0) {
      table[byte] = {'\\', letter};
    }
  }
  return table;
}();

// ---- sixteen bytes at a time, on any machine --------------------------------------------------------

// One bit per byte of a block, bit k for byte k.
struct Lanes {
  unsigned escape = 0;     // `"`, `\` and control characters: written as escapes
  unsigned control = 0;    // control characters alone
  unsigned non_ascii = 0;  // bytes from 0x80 up
};

// The lanes of a block's non-ASCII bytes that most UTF-8 text is checked on (see Utf8LaneCheck).
struct LeadLanes {
  unsigned lead = 0;
  unsigned lead3 = 0;
  unsigned unusual = 0;
};

#if defined(VARNEL_JSON_SSE2)
[[gnu::always_inline]] inline __m128i to_vector(Block block) noexcept {
  return _mm_set_epi64x(static_cast<long long>(block.high), static_cast<long long>(block.low));
}

[[gnu::always_inline]] inline unsigned lanes_of(__m128i flags) noexcept {
  return static_cast<unsigned>(_mm_movemask_epi8(flags));
}

[[gnu::always_inline]] inline __m128i equal(__m128i bytes, unsigned char byte) noexcept {
  return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(byte)));
}

// Bytes from 0x80 up are negative as signed bytes, in their unsigned order, and ASCII bytes are above
// every one of them: among the non-ASCII bytes, this flags those from `threshold` (at least 0x81) up.
[[gnu::always_inline]] inline __m128i at_least(__m128i bytes, unsigned char threshold) noexcept {
  return _mm_cmpgt_epi8(bytes, _mm_set1_epi8(static_cast<char>(threshold - 1)));
}

[[gnu::always_inline]] inline Lanes lanes_of(Block block) noexcept {
  const __m128i bytes = to_vector(block);
  // Unsigned byte <= 0x1F: the minimum with 0x1F is the byte itself.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
  const __m128i escape = _mm_or_si128(_mm_or_si128(equal(bytes, '"'), equal(bytes, '\\')), control);
  return {.escape = lanes_of(escape), .control = lanes_of(control), .non_ascii = lanes_of(bytes)};
}

[[gnu::always_inline]] inline LeadLanes lead_lanes_of(Block block, unsigned non_ascii) noexcept {
  const __m128i bytes = to_vector(block);
  const __m128i unusual =
      _mm_or_si128(_mm_or_si128(equal(bytes, 0xC0), equal(bytes, 0xC1)),
                   _mm_or_si128(_mm_or_si128(equal(bytes, 0xE0), equal(bytes, 0xED)), at_least(bytes, 0xF0)));
  return {.lead = lanes_of(at_least(bytes, 0xC0)) & non_ascii,
          .lead3 = lanes_of(at_least(bytes, 0xE0)) & non_ascii,
          .unusual = lanes_of(unusual) & non_ascii};
}

[[gnu::always_inline]] inline Utf8Lanes utf8_lanes_of(Block block, unsigned non_ascii) noexcept {
  const __m128i bytes = to_vector(block);
  return utf8_lanes_with(
      non_ascii,
      [&](unsigned char threshold) -> std::uint64_t { return lanes_of(at_least(bytes, threshold)) & non_ascii; },
      [&](unsigned char byte) -> std::uint64_t { return lanes_of(equal(bytes, byte)); });
}
#else
// Bit k set for each byte k whose bit 7 is set in `flags` (of one word), gathered by one multiplication.
constexpr unsigned word_lanes(std::uint64_t flags) noexcept {
  return static_cast<unsigned>((((flags >> 7U) & kByteOnes) * 0x0102040810204080ULL) >> 56U);
}

constexpr unsigned block_lanes(Block block, auto flags_of_word) noexcept {
  return word_lanes(flags_of_word(block.low)) | (word_lanes(flags_of_word(block.high)) << 8U);
}

// Among the non-ASCII bytes, the lanes of those from `threshold` (at least 0x81) up, compared on their
// low seven bits.
constexpr unsigned lanes_from(Block block, unsigned char threshold, unsigned non_ascii) noexcept {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  const auto below = [&](std::uint64_t word) { return bytes_below(word & kLow7, threshold - 0x80U); };
  return ~block_lanes(block, below) & non_ascii;
}

constexpr unsigned lanes_equal(Block block, unsigned char byte) noexcept {
  return block_lanes(block, [&](std::uint64_t word) { return bytes_equal(word, byte); });
}

constexpr Lanes lanes_of(Block block) noexcept {
  const auto control = [](std::uint64_t word) { return bytes_below(word, 0x20); };
  const unsigned control_lanes = block_lanes(block, control);
  return {.escape = control_lanes | lanes_equal(block, '"') | lanes_equal(block, '\\'),
          .control = control_lanes,
          .non_ascii = block_lanes(block, [](std::uint64_t word) { return word; })};
}

constexpr LeadLanes lead_lanes_of(Block block, unsigned non_ascii) noexcept {
  const unsigned unusual = lanes_equal(block, 0xC0) | lanes_equal(block, 0xC1) | lanes_equal(block, 0xE0) |
                           lanes_equal(block, 0xED) | lanes_from(block, 0xF0, non_ascii);
  return {.lead = lanes_from(block, 0xC0, non_ascii), .lead3 = lanes_from(block, 0xE0, non_ascii), .unusual = unusual};
}

constexpr Utf8Lanes utf8_lanes_of(Block block, unsigned non_ascii) noexcept {
  return utf8_lanes_with(
      non_ascii, [&](unsigned char threshold) -> std::uint64_t { return lanes_from(block, threshold, non_ascii); },
      [&](unsigned char byte) -> std::uint64_t { return lanes_equal(block, byte); });
}
#endif

// Writes the block's `size` bytes to `out`, each byte flagged in `escape` as its short escape, and
// returns the end of what it wrote. `bytes` are the block's bytes in memory. Each escape and the bytes
// up to it are written at places counted from `out` (the k-th escape moves what follows by k bytes), so
// that no store waits for the one before; each run is one store of the block moved down to it, and up to
// sixteen bytes past the returned end are overwritten.
// REQUIRES: every flagged byte has a short escape.
[[gnu::always_inline]] inline char* write_block(char* out, Block block, const char* bytes, unsigned size,
                                                unsigned escape) noexcept {
  unsigned from = 0;
  unsigned moved = 0;
  while (escape != 0) {
    const auto at = static_cast<unsigned>(std::countr_zero(escape));
    escape &= escape - 1;
    store_block(out + from + moved, shift_down(block, from));
    std::memcpy(out + at + moved, kShortEscapes[static_cast<unsigned char>(bytes[at])].data(), 2);
    from = at + 1;
    ++moved;
  }
  if (from < size) {
    store_block(out + from + moved, shift_down(block, from));
  }
  return out + size + moved;
}

// Whether every control character flagged in `control` has a short escape (\b \t \n \f \r).
[[gnu::always_inline]] inline bool all_short(const char* bytes, unsigned control) noexcept {
  bool all = true;
  for (; control != 0; control &= control - 1) {
    all = all && kShortEscapes[static_cast<unsigned char>(bytes[std::countr_zero(control)])][0] != 0;
  }
  return all;
}

// write_escaped_padded on sixteen-byte blocks in general-purpose registers and SSE2 (or word) lanes.
EscapedWrite write_escaped_blocks(char* out, std::string_view text) noexcept {
  const char* const data = text.data();
  const std::size_t size = text.size();
  char* const start = out;
  Utf8LaneCheck check;
  bool short_escapes = true;
  const auto take = [&](Block block, const char* bytes, unsigned block_size) {
    const Lanes lanes = lanes_of(block);
    const unsigned in_block = (1U << block_size) - 1;
    if (lanes.non_ascii == 0) {
      check.add_ascii();
    } else if (const LeadLanes leads = lead_lanes_of(block, lanes.non_ascii); !check.needs_exact(leads.unusual)) {
      check.add(block_size, lanes.non_ascii, leads.lead, leads.lead3);
    } else {
      check.add_exact(block_size, lanes.non_ascii, utf8_lanes_of(block, lanes.non_ascii));
    }
    const unsigned control = lanes.control & in_block;
    short_escapes = short_escapes && (control == 0 || all_short(bytes, control));
    out = write_block(out, block, bytes, block_size, lanes.escape & in_block);
  };
  std::size_t base = 0;
  for (; base + 16 <= size; base += 16) {
    take(load_block(data + base), data + base, 16);
  }
  if (const auto rest = static_cast<unsigned>(size - base); rest != 0) {
    // The last sixteen bytes moved down past those already taken, or the whole of a shorter text.
    take(size >= 16 ? shift_down(load_block(data + size - 16), 16 - rest) : load_short_block(data, size), data + base,
         rest);
  }
  if (!check.well_formed() || !short_escapes) [[unlikely]] {
    return write_escaped_checked(start, text);
  }
  return {.end = out, .well_formed = true};
}

// ---- thirty-two bytes at a time, with AVX-512 -------------------------------------------------------

#if defined(VARNEL_WIDE_ESCAPER)
#define VARNEL_WIDE_TARGET [[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")]]

// Among the non-ASCII bytes, the lanes of those from `threshold` up.
VARNEL_WIDE_TARGET [[gnu::always_inline]] inline std::uint64_t wide_from(__m512i bytes, std::uint64_t non_ascii,
                                                                         unsigned char threshold) noexcept {
  return _mm512_mask_cmpge_epu8_mask(non_ascii, bytes, _mm512_set1_epi8(static_cast<char>(threshold)));
}

VARNEL_WIDE_TARGET [[gnu::always_inline]] inline std::uint64_t wide_equal(__m512i bytes, unsigned char byte) noexcept {
  return _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(static_cast<char>(byte)));
}

VARNEL_WIDE_TARGET [[gnu::always_inline]] inline Utf8Lanes wide_utf8_lanes(__m512i bytes,
                                                                           std::uint64_t non_ascii) noexcept {
  const std::uint64_t lead = wide_from(bytes, non_ascii, 0xC0);
  return {.lead = lead,
          .lead3 = wide_from(bytes, non_ascii, 0xE0),
          .lead4 = wide_from(bytes, non_ascii, 0xF0),
          .never = (lead & ~wide_from(bytes, non_ascii, 0xC2)) | wide_from(bytes, non_ascii, 0xF5),
          .below_a0 = non_ascii & ~wide_from(bytes, non_ascii, 0xA0),
          .below_90 = non_ascii & ~wide_from(bytes, non_ascii, 0x90),
          .e0 = wide_equal(bytes, 0xE0),
          .ed = wide_equal(bytes, 0xED),
          .f0 = wide_equal(bytes, 0xF0),
          .f4 = wide_equal(bytes, 0xF4)};
}

// For each control character, the letter of its short escape, or zero; indexed by the byte.
alignas(64) constexpr std::array<char, 64> kControlLetters = [] {
  std::array<char, 64> letters{};
  for (std::size_t byte = 0; byte < 0x20; ++byte) {
    letters[byte] = kShortEscapes[byte][1];
  }
  return letters;
}();

// What the wide escaper needs to know of a byte, looked up by its low seven bits: entry k holds the bits
// of the ASCII byte k and of the non-ASCII byte 0x80 + k, which never apply to the same lane.
enum WideClass : std::uint8_t {
  kWideEscape = 1U << 0U,   // ASCII: `"`, `\` or a control character
  kWideControl = 1U << 1U,  // ASCII: a control character
  kWideLead = 1U << 2U,     // non-ASCII: C0..FF
  kWideLead3 = 1U << 3U,    // non-ASCII: E0..FF
  kWideUnusual = 1U << 4U,  // non-ASCII: C0, C1, E0, ED, F0..FF
  kWideLong = 1U << 5U,     // ASCII: a control character written \u00XX
};

alignas(64) constexpr std::array<std::uint8_t, 128> kWideClasses = [] {
  std::array<std::uint8_t, 128> classes{};
  for (unsigned k = 0; k < 128; ++k) {
    unsigned bits = 0;
    if (k < 0x20) {
      bits |=
          kWideEscape | kWideControl | (short_escape(static_cast<unsigned char>(k)) == 0 ? unsigned{kWideLong} : 0U);
    }
    if (k == '"' || k == '\\') {
      bits |= kWideEscape;
    }
    const unsigned high = 0x80 + k;
    if (high >= 0xC0) {
      bits |= kWideLead;
    }
    if (high >= 0xE0) {
      bits |= kWideLead3;
    }
    if (high == 0xC0 || high == 0xC1 || high == 0xE0 || high == 0xED || high >= 0xF0) {
      bits |= kWideUnusual;
    }
    classes[k] = static_cast<std::uint8_t>(bits);
  }
  return classes;
}();

// The lanes of `mask` whose class has `bit`.
VARNEL_WIDE_TARGET [[gnu::always_inline]] inline std::uint64_t wide_class(std::uint64_t mask, __m512i classes,
                                                                          WideClass bit) noexcept {
  return _mm512_mask_test_epi8_mask(mask, classes, _mm512_set1_epi8(static_cast<char>(bit)));
}

// What the wide escaper wrote, and whether the text needs the byte-wise escaper after all (it is not
// well-formed UTF-8, or holds a control character written \u00XX).
struct WideWrite {
  char* end = nullptr;
  bool done = false;
};

// What write_wide_chunk wrote, and whether the chunk holds a control character written \u00XX, which it
// does not write.
struct WideChunk {
  char* end = nullptr;
  bool needs_long_escape = false;
};

// Writes a chunk of `size` bytes (at most 32), whose ASCII bytes to escape `escape` flags, to `out`:
// all 64 bytes stored, the chunk's bytes at their places. Each byte gets two slots, the first a reverse
// solidus that only escaped bytes keep, and the bytes (control characters turned into their letters)
// are expanded into the slots kept.
VARNEL_WIDE_TARGET [[gnu::always_inline]] inline WideChunk write_wide_chunk(char* out, __m512i bytes, __m512i classes,
                                                                            std::uint64_t escape,
                                                                            unsigned size) noexcept {
  if (escape == 0) {
    _mm512_storeu_si512(out, bytes);
    return {.end = out + size, .needs_long_escape = false};
  }
  constexpr std::uint64_t kEvenSlots = 0x5555555555555555ULL;
  constexpr std::uint64_t kOddSlots = 0xAAAAAAAAAAAAAAAAULL;
  const std::uint64_t control = wide_class(escape, classes, kWideControl);
  const __m512i written =
      _mm512_mask_permutexvar_epi8(bytes, control, bytes, _mm512_load_si512(kControlLetters.data()));
  const unsigned slot_count = 2 * size;
  const std::uint64_t slots = _pdep_u64(escape, kEvenSlots) | (kOddSlots & _bzhi_u64(~std::uint64_t{0}, slot_count));
  _mm512_storeu_si512(out, _mm512_mask_expand_epi8(_mm512_set1_epi8('\\'), _pext_u64(kOddSlots, slots), written));
  return {.end = out + size + static_cast<unsigned>(std::popcount(escape)),
          .needs_long_escape = wide_class(escape, classes, kWideLong) != 0};
}

// write_escaped_wide_impl for a text of at most 32 bytes, in one chunk and without carrying anything to
// a next one; `done` is false also when the text holds a byte C0, C1, E0, ED or F0..FF, which the
// general loop checks.
// REQUIRES: size <= 32
VARNEL_WIDE_TARGET [[gnu::always_inline]] inline WideWrite write_short_wide(char* out, const char* data,
                                                                            unsigned size) noexcept {
  const std::uint64_t in_chunk = _bzhi_u64(~std::uint64_t{0}, size);
  const __m512i bytes = _mm512_maskz_loadu_epi8(in_chunk, data);
  const __m512i classes = _mm512_permutex2var_epi8(_mm512_load_si512(kWideClasses.data()), bytes,
                                                   _mm512_load_si512(kWideClasses.data() + 64));
  const std::uint64_t non_ascii = _mm512_movepi8_mask(bytes);
  const std::uint64_t escape = wide_class(in_chunk & ~non_ascii, classes, kWideEscape);
  bool done = true;
  if (non_ascii != 0) {
    // Every continuation byte owed by the lead before it, every owed byte one, none owed past the end.
    const std::uint64_t lead = wide_class(non_ascii, classes, kWideLead);
    const std::uint64_t lead3 = wide_class(non_ascii, classes, kWideLead3);
    done = wide_class(non_ascii, classes, kWideUnusual) == 0 && ((lead << 1U) | (lead3 << 2U)) == (non_ascii & ~lead);
  }
  const WideChunk written = write_wide_chunk(out, bytes, classes, escape, size);
  return {.end = written.end, .done = done && !written.needs_long_escape};
}

// write_escaped_padded with masked loads (which read only the text's bytes), one class lookup and mask
// registers, and one byte expansion per chunk of up to 32 bytes (write_wide_chunk).
VARNEL_WIDE_TARGET [[gnu::noinline]] WideWrite write_escaped_wide_impl(char* out, const char* data,
                                                                       std::size_t left) noexcept {
  const __m512i classes_low = _mm512_load_si512(kWideClasses.data());
  const __m512i classes_high = _mm512_load_si512(kWideClasses.data() + 64);
  Utf8LaneCheck check;
  bool long_escapes = false;
  while (left != 0) {
    const auto size = static_cast<unsigned>(left < 32 ? left : 32);
    const std::uint64_t in_chunk = _bzhi_u64(~std::uint64_t{0}, size);
    const __m512i bytes = _mm512_maskz_loadu_epi8(in_chunk, data);
    const __m512i classes = _mm512_permutex2var_epi8(classes_low, bytes, classes_high);
    const std::uint64_t non_ascii = _mm512_movepi8_mask(bytes);
    const std::uint64_t escape = wide_class(in_chunk & ~non_ascii, classes, kWideEscape);
    if (non_ascii == 0) {
      check.add_ascii();
    } else if (const std::uint64_t unusual = wide_class(non_ascii, classes, kWideUnusual);
               !check.needs_exact(unusual)) {
      check.add(size, non_ascii, wide_class(non_ascii, classes, kWideLead), wide_class(non_ascii, classes, kWideLead3));
    } else {
      check.add_exact(size, non_ascii, wide_utf8_lanes(bytes, non_ascii));
    }
    const WideChunk written = write_wide_chunk(out, bytes, classes, escape, size);
    out = written.end;
    long_escapes = long_escapes || written.needs_long_escape;
    data += size;
    left -= size;
  }
  return {.end = out, .done = check.well_formed() && !long_escapes};
}

// The texts write_short_wide leaves: those of more than 32 bytes and those with an unusual byte in the
// loop, and those that are not well-formed or need a \u00XX escape by the byte-wise escaper.
VARNEL_WIDE_TARGET [[gnu::noinline]] EscapedWrite write_long_wide(char* out, const char* data,
                                                                  std::size_t size) noexcept {
  if (const WideWrite written = write_escaped_wide_impl(out, data, size); written.done) [[likely]] {
    return {.end = written.end, .well_formed = true};
  }
  return write_escaped_checked(out, std::string_view(data, size));
}

// write_escaped_wide. The common case, a text of up to 32 bytes written in one chunk, needs no stack;
// every other text goes on to write_long_wide.
VARNEL_WIDE_TARGET [[gnu::noinline]] EscapedWrite write_wide(char* out, const char* data, std::size_t size) noexcept {
  if (size <= 32) {
    if (const WideWrite written = write_short_wide(out, data, static_cast<unsigned>(size)); written.done) [[likely]] {
      return {.end = written.end, .well_formed = true};
    }
  }
  return write_long_wide(out, data, size);
}
#undef VARNEL_WIDE_TARGET
#endif

}  // namespace

bool has_wide_escaper() noexcept {
#if defined(VARNEL_WIDE_ESCAPER)
  return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
         __builtin_cpu_supports("bmi2");
#else
  return false;
#endif
}

EscapedWrite write_escaped_wide(char* out, std::string_view text) noexcept {
#if defined(VARNEL_WIDE_ESCAPER)
  return write_wide(out, text.data(), text.size());
#else
  return write_escaped_blocks(out, text);
#endif
}

EscapedWrite write_escaped_narrow(char* out, std::string_view text) noexcept { return write_escaped_blocks(out, text); }

EscapedWrite write_escaped_padded(char* out, std::string_view text) noexcept {
#if defined(VARNEL_WIDE_ESCAPER)
  if (has_wide_escaper()) {
    return write_wide(out, text.data(), text.size());
  }
#endif
  return write_escaped_blocks(out, text);
}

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
