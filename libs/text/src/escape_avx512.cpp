// The AVX-512 escaper: up to 32 bytes per step with masked loads (which read only the text's bytes), one
// class lookup, mask registers, and one byte expansion that inserts every reverse solidus of the step at
// once. Only a text that is not well-formed UTF-8, or holds a control character written \u00XX, goes on
// to the scalar escaper.
//
// Each function of this file is compiled for the kernel's instruction sets by a target attribute, not
// by options for the whole file: options would let the compiler use those instructions in the inline
// functions of shared headers compiled here, and the linker may keep this file's copy of those for every
// other unit. The code is built on x86-64 with GCC or Clang, unless VARNEL_TEXT_NO_AVX512 is defined;
// elsewhere supported() is false.
#include <array>
#include <bit>
#include <cstdint>

#include "kernel_list.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(VARNEL_TEXT_NO_AVX512)
#include <immintrin.h>

namespace varnel::text::avx512 {
namespace {

// The attribute every function of the kernel carries; supported() checks each of these features.
#define VARNEL_AVX512_TARGET [[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")]]

// For each control character, the letter of its short escape, or zero; indexed by the byte.
alignas(64) constexpr std::array<char, 64> kControlLetters = [] {
  std::array<char, 64> letters{};
  for (std::size_t byte = 0; byte < 0x20; ++byte) {
    letters[byte] = short_escape_letter(static_cast<unsigned char>(byte));
  }
  return letters;
}();

// What the kernel needs to know of a byte, looked up by its low seven bits: entry k holds the bits of the
// ASCII byte k and of the non-ASCII byte 0x80 + k, which never apply to the same lane. Derived from
// kJsonBytes.
enum Class : std::uint8_t {
  kEscape = 1U << 0U,      // ASCII: ShortEscape or UnicodeEscape
  kControl = 1U << 1U,     // ASCII: a control character
  kLead = 1U << 2U,        // non-ASCII: C0..FF
  kLead3 = 1U << 3U,       // non-ASCII: E0..FF
  kUnusual = 1U << 4U,     // non-ASCII: C0, C1, E0, ED, F0..FF
  kLongEscape = 1U << 5U,  // ASCII: UnicodeEscape
};

alignas(64) constexpr std::array<std::uint8_t, 128> kClasses = [] {
  std::array<std::uint8_t, 128> classes{};
  for (unsigned k = 0; k < 128; ++k) {
    unsigned bits = 0;
    const JsonByte low = kJsonBytes[k];
    if (low == JsonByte::ShortEscape || low == JsonByte::UnicodeEscape) {
      bits |= kEscape;
    }
    if (k < 0x20) {
      bits |= kControl;
    }
    if (low == JsonByte::UnicodeEscape) {
      bits |= kLongEscape;
    }
    const unsigned high = 0x80 + k;
    if (high >= 0xC0) {
      bits |= kLead;
    }
    if (high >= 0xE0) {
      bits |= kLead3;
    }
    if (high == 0xC0 || high == 0xC1 || high == 0xE0 || high == 0xED || high >= 0xF0) {
      bits |= kUnusual;
    }
    classes[k] = static_cast<std::uint8_t>(bits);
  }
  return classes;
}();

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

// Among the non-ASCII bytes, the lanes of those from `threshold` up.
VARNEL_AVX512_TARGET [[gnu::always_inline]] inline std::uint64_t lanes_from(__m512i bytes, std::uint64_t non_ascii,
                                                                            unsigned char threshold) noexcept {
  return _mm512_mask_cmpge_epu8_mask(non_ascii, bytes, _mm512_set1_epi8(static_cast<char>(threshold)));
}

VARNEL_AVX512_TARGET [[gnu::always_inline]] inline std::uint64_t lanes_equal(__m512i bytes,
                                                                             unsigned char byte) noexcept {
  return _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(static_cast<char>(byte)));
}

VARNEL_AVX512_TARGET [[gnu::always_inline]] inline Utf8Lanes utf8_lanes(__m512i bytes,
                                                                        std::uint64_t non_ascii) noexcept {
  const std::uint64_t lead = lanes_from(bytes, non_ascii, 0xC0);
  return {.lead = lead,
          .lead3 = lanes_from(bytes, non_ascii, 0xE0),
          .lead4 = lanes_from(bytes, non_ascii, 0xF0),
          .never = (lead & ~lanes_from(bytes, non_ascii, 0xC2)) | lanes_from(bytes, non_ascii, 0xF5),
          .below_a0 = non_ascii & ~lanes_from(bytes, non_ascii, 0xA0),
          .below_90 = non_ascii & ~lanes_from(bytes, non_ascii, 0x90),
          .e0 = lanes_equal(bytes, 0xE0),
          .ed = lanes_equal(bytes, 0xED),
          .f0 = lanes_equal(bytes, 0xF0),
          .f4 = lanes_equal(bytes, 0xF4)};
}

// The lanes of `mask` whose class has `bit`.
VARNEL_AVX512_TARGET [[gnu::always_inline]] inline std::uint64_t class_lanes(std::uint64_t mask, __m512i classes,
                                                                             Class bit) noexcept {
  return _mm512_mask_test_epi8_mask(mask, classes, _mm512_set1_epi8(static_cast<char>(bit)));
}

// The classes of the chunk's bytes, looked up in kClasses.
VARNEL_AVX512_TARGET [[gnu::always_inline]] inline __m512i classes_of(__m512i bytes) noexcept {
  return _mm512_permutex2var_epi8(_mm512_load_si512(kClasses.data()), bytes, _mm512_load_si512(kClasses.data() + 64));
}

// What write_chunk wrote, and whether the chunk holds a control character written \u00XX, which it does
// not write.
struct Chunk {
  char* end = nullptr;
  bool needs_long_escape = false;
};

// Writes a chunk of `size` bytes (at most 32), whose ASCII bytes to escape `escape` flags, to `out`: all
// 64 bytes stored, the chunk's bytes at their places. Each byte gets two slots, the first a reverse
// solidus that only escaped bytes keep, and the bytes (control characters turned into their letters)
// are expanded into the slots kept.
VARNEL_AVX512_TARGET [[gnu::always_inline]] inline Chunk write_chunk(char* out, __m512i bytes, __m512i classes,
                                                                     std::uint64_t escape, unsigned size) noexcept {
  if (escape == 0) {
    _mm512_storeu_si512(out, bytes);
    return {.end = out + size, .needs_long_escape = false};
  }
  constexpr std::uint64_t kEvenSlots = 0x5555555555555555ULL;
  constexpr std::uint64_t kOddSlots = 0xAAAAAAAAAAAAAAAAULL;
  const std::uint64_t control = class_lanes(escape, classes, kControl);
  const __m512i written =
      _mm512_mask_permutexvar_epi8(bytes, control, bytes, _mm512_load_si512(kControlLetters.data()));
  const unsigned slot_count = 2 * size;
  const std::uint64_t slots = _pdep_u64(escape, kEvenSlots) | (kOddSlots & _bzhi_u64(~std::uint64_t{0}, slot_count));
  _mm512_storeu_si512(out, _mm512_mask_expand_epi8(_mm512_set1_epi8('\\'), _pext_u64(kOddSlots, slots), written));
  return {.end = out + size + static_cast<unsigned>(std::popcount(escape)),
          .needs_long_escape = class_lanes(escape, classes, kLongEscape) != 0};
}

// What the kernel wrote, and whether it is done: false when the text needs the scalar escaper after all.
struct Written {
  char* end = nullptr;
  bool done = false;
};

// A text of at most 32 bytes, in one chunk and without carrying anything to a next one; `done` is false
// also when the text holds a byte C0, C1, E0, ED or F0..FF, which the general loop checks.
// REQUIRES: size <= 32
VARNEL_AVX512_TARGET [[gnu::always_inline]] inline Written write_short(char* out, const char* data,
                                                                       unsigned size) noexcept {
  const std::uint64_t in_chunk = _bzhi_u64(~std::uint64_t{0}, size);
  const __m512i bytes = _mm512_maskz_loadu_epi8(in_chunk, data);
  const __m512i classes = classes_of(bytes);
  const std::uint64_t non_ascii = _mm512_movepi8_mask(bytes);
  const std::uint64_t escape = class_lanes(in_chunk & ~non_ascii, classes, kEscape);
  bool done = true;
  if (non_ascii != 0) {
    // Every continuation byte owed by the lead before it, every owed byte one, none owed past the end.
    const std::uint64_t lead = class_lanes(non_ascii, classes, kLead);
    const std::uint64_t lead3 = class_lanes(non_ascii, classes, kLead3);
    done = class_lanes(non_ascii, classes, kUnusual) == 0 && ((lead << 1U) | (lead3 << 2U)) == (non_ascii & ~lead);
  }
  const Chunk written = write_chunk(out, bytes, classes, escape, size);
  return {.end = written.end, .done = done && !written.needs_long_escape};
}

// Any text, chunk by chunk, its UTF-8 checked on the chunks' lanes (Utf8LaneCheck).
VARNEL_AVX512_TARGET [[gnu::always_inline]] inline Written write_long(char* out, const char* data,
                                                                      std::size_t left) noexcept {
  Utf8LaneCheck check;
  bool long_escapes = false;
  while (left != 0) {
    const auto size = static_cast<unsigned>(left < 32 ? left : 32);
    const std::uint64_t in_chunk = _bzhi_u64(~std::uint64_t{0}, size);
    const __m512i bytes = _mm512_maskz_loadu_epi8(in_chunk, data);
    const __m512i classes = classes_of(bytes);
    const std::uint64_t non_ascii = _mm512_movepi8_mask(bytes);
    const std::uint64_t escape = class_lanes(in_chunk & ~non_ascii, classes, kEscape);
    if (non_ascii == 0) {
      check.add_ascii();
    } else if (const std::uint64_t unusual = class_lanes(non_ascii, classes, kUnusual); !check.needs_exact(unusual)) {
      check.add(size, non_ascii, class_lanes(non_ascii, classes, kLead), class_lanes(non_ascii, classes, kLead3));
    } else {
      check.add_exact(size, non_ascii, utf8_lanes(bytes, non_ascii));
    }
    const Chunk written = write_chunk(out, bytes, classes, escape, size);
    out = written.end;
    long_escapes = long_escapes || written.needs_long_escape;
    data += size;
    left -= size;
  }
  return {.end = out, .done = check.well_formed() && !long_escapes};
}

// The texts write_short leaves: those of more than 32 bytes and those with an unusual byte, and those
// that are not well-formed or need a \u00XX escape, which go on to the scalar escaper.
VARNEL_AVX512_TARGET [[gnu::noinline]] EscapedWrite write_rest(char* out, const char* data, std::size_t size) noexcept {
  if (const Written written = write_long(out, data, size); written.done) [[likely]] {
    return {.end = written.end, .well_formed = true};
  }
  return escape_json_scalar(out, std::string_view(data, size));
}

// The common case, a text of up to 32 bytes written in one chunk, needs no stack frame: every other
// text goes on to write_rest.
VARNEL_AVX512_TARGET [[gnu::noinline]] EscapedWrite write(char* out, const char* data, std::size_t size) noexcept {
  if (size <= 32) {
    if (const Written written = write_short(out, data, static_cast<unsigned>(size)); written.done) [[likely]] {
      return {.end = written.end, .well_formed = true};
    }
  }
  return write_rest(out, data, size);
}

#undef VARNEL_AVX512_TARGET

}  // namespace

bool supported() noexcept {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
         __builtin_cpu_supports("popcnt");
}

EscapedWrite escape(char* out, std::string_view text) noexcept { return write(out, text.data(), text.size()); }

}  // namespace varnel::text::avx512

#else

namespace varnel::text::avx512 {

bool supported() noexcept { return false; }

EscapedWrite escape(char* out, std::string_view text) noexcept { return escape_json_scalar(out, text); }

}  // namespace varnel::text::avx512

#endif
