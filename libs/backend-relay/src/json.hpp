// JSON text rendering for the bridge: the one string escaper, in its three forms, and the renderer
// built on it. Internal to the library.
//
// A renderer is a function object taking a sink and calling, in order:
//   sink.raw(text)      text written as it is (keys, punctuation, already-rendered JSON)
//   sink.escaped(text)  text written escaped for the inside of a JSON string, without quotation marks
// render_json runs it once with a JsonScratchWriter into a buffer on the stack and copies the result
// into a string of its exact size. A text too large for that buffer is measured (JsonBound, JsonMeasure)
// and written straight into a string allocated at its exact size (JsonWriter). Either way every output is
// allocated once. A plain escaped text (printable ASCII other than `"` and `\`), the common case, is
// checked a word or a vector at a time and copied in one piece; any other goes through an escaper that
// handles sixteen or thirty-two bytes at a time, and only a text that is not well-formed UTF-8 or needs
// a \u00XX escape through the byte-wise one.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The renderer uses SSE2 where the compiler targets it (every x86-64 machine) and an AVX-512 escaper
// chosen at run time (json.cpp); elsewhere it works a word at a time. Building with
// VARNEL_PORTABLE_ONLY leaves out both, so that the word-at-a-time code is built and tested on x86-64
// too.
#if defined(__SSE2__) && !defined(VARNEL_PORTABLE_ONLY)
#define VARNEL_JSON_SSE2 1
#include <emmintrin.h>
#endif

namespace backend_relay::detail {

// ---- word-at-a-time helpers ------------------------------------------------------------------------

inline constexpr std::uint64_t kByteOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kByteHighs = 0x8080808080808080ULL;

// Non-zero exactly when some byte of `word` may need a change inside a JSON string: a byte outside
// printable ASCII, a quotation mark or a reverse solidus. In memory order the first flagged byte is the
// first such byte (later ones may be flagged falsely).
constexpr std::uint64_t special_bytes(std::uint64_t word) noexcept {
  // Bit 7 of a byte set when the byte of `v` is zero; exact for the first zero byte.
  const auto zero_bytes = [](std::uint64_t v) { return (v - kByteOnes) & ~v & kByteHighs; };
  const std::uint64_t below_space = (word - kByteOnes * 0x20U) & ~word;
  return ((word | below_space) & kByteHighs) | zero_bytes(word ^ (kByteOnes * '"')) |
         zero_bytes(word ^ (kByteOnes * '\\'));
}

// Like special_bytes, but bytes from 0x80 up count as plain: for text known to be well-formed UTF-8,
// where only quotation marks, reverse solidi and control characters change.
constexpr std::uint64_t escape_bytes(std::uint64_t word) noexcept {
  const auto zero_bytes = [](std::uint64_t v) { return (v - kByteOnes) & ~v & kByteHighs; };
  return ((word - kByteOnes * 0x20U) & ~word & kByteHighs) | zero_bytes(word ^ (kByteOnes * '"')) |
         zero_bytes(word ^ (kByteOnes * '\\'));
}

// The offset of the first flagged byte of a non-zero special_bytes mask of a word loaded from memory.
// On a big-endian machine, where the order of the flags does not follow memory, it is 0, which is never
// past the first special byte.
constexpr std::size_t first_flagged(std::uint64_t mask) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
  } else {
    return 0;
  }
}

// Eight bytes read from `data` without alignment requirements.
// REQUIRES: `data` points at eight readable bytes.
inline std::uint64_t load_u64(const char* data) noexcept {
  std::uint64_t word = 0;
  std::memcpy(&word, data, sizeof word);
  return word;
}

inline std::uint32_t load_u32(const char* data) noexcept {
  std::uint32_t word = 0;
  std::memcpy(&word, data, sizeof word);
  return word;
}

// A word holding every byte of data[0, size) at least once, the other bytes plain ('a'), so that
// special_bytes of it is zero exactly when none of those bytes is special. Reads only inside the range.
// REQUIRES: size < 8
[[gnu::always_inline]] inline std::uint64_t load_short(const char* data, std::size_t size) noexcept {
  if (size >= 4) {
    // Two overlapping halves cover bytes 0..size-1.
    return load_u32(data) | (std::uint64_t{load_u32(data + size - 4)} << 32U);
  }
  constexpr std::uint64_t kPlain = kByteOnes * 'a';
  if (size == 0) {
    return kPlain;
  }
  // Bytes 0, size/2 and size-1 cover a text of one to three bytes.
  const auto byte = [&](std::size_t at) { return std::uint64_t{static_cast<unsigned char>(data[at])}; };
  return (kPlain & ~std::uint64_t{0xFFFFFF}) | byte(0) | (byte(size / 2) << 8U) | (byte(size - 1) << 16U);
}

#if defined(VARNEL_JSON_SSE2)
// Bit i set exactly when byte i of `bytes` is plain: printable ASCII (0x20 up to 0x7F, the signed
// comparison leaving out every byte from 0x80 up) other than `"` and `\`.
[[gnu::always_inline]] inline unsigned plain_lanes(__m128i bytes) noexcept {
  const __m128i printable = _mm_cmpgt_epi8(bytes, _mm_set1_epi8(0x1F));
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i reverse_solidus = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(_mm_or_si128(quote, reverse_solidus), printable)));
}

// Whether the two words hold only plain bytes.
[[gnu::always_inline]] inline bool are_plain_words(std::uint64_t low, std::uint64_t high) noexcept {
  return plain_lanes(_mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low))) == 0xFFFFU;
}

// Whether the word holds only plain bytes.
[[gnu::always_inline]] inline bool is_plain_word(std::uint64_t word) noexcept {
  return (plain_lanes(_mm_cvtsi64_si128(static_cast<long long>(word))) & 0xFFU) == 0xFFU;
}
#else
[[gnu::always_inline]] inline bool are_plain_words(std::uint64_t low, std::uint64_t high) noexcept {
  return (special_bytes(low) | special_bytes(high)) == 0;
}

[[gnu::always_inline]] inline bool is_plain_word(std::uint64_t word) noexcept { return special_bytes(word) == 0; }
#endif

// Whether every byte of `text` is printable ASCII other than `"` and `\`, so that it is written as it is.
[[gnu::always_inline]] inline bool is_plain_text(std::string_view text) noexcept {
  const char* const data = text.data();
  const std::size_t size = text.size();
  if (size < 8) {
    return is_plain_word(load_short(data, size));
  }
#if defined(VARNEL_JSON_SSE2)
  if (size >= 16) {
    // Sixteen bytes at a time, the last sixteen overlapping the ones before.
    for (std::size_t i = 0; i + 16 < size; i += 16) {
      if (plain_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i))) != 0xFFFFU) {
        return false;
      }
    }
    return plain_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + size - 16))) == 0xFFFFU;
  }
  return are_plain_words(load_u64(data), load_u64(data + size - 8));
#else
  std::uint64_t flags = 0;
  for (std::size_t i = 0; i + 8 < size; i += 8) {
    flags |= special_bytes(load_u64(data + i));
  }
  // The last eight bytes, overlapping the words before: together they cover the whole text.
  return (flags | special_bytes(load_u64(data + size - 8))) == 0;
#endif
}

// Copies `text` to `out` and returns the end of the copy. Short texts are moved in at most two
// overlapping loads and stores, which read only inside `text` and write only inside the copy.
// REQUIRES: `out` has room for text.size() bytes.
[[gnu::always_inline]] inline char* copy_text(char* out, std::string_view text) noexcept {
  const char* const data = text.data();
  const std::size_t size = text.size();
  if (size > 16) {
    std::memcpy(out, data, size);
  } else if (size >= 8) {
    const std::uint64_t head = load_u64(data);
    const std::uint64_t tail = load_u64(data + size - 8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + size - 8, &tail, 8);
  } else if (size >= 4) {
    const std::uint32_t head = load_u32(data);
    const std::uint32_t tail = load_u32(data + size - 4);
    std::memcpy(out, &head, 4);
    std::memcpy(out + size - 4, &tail, 4);
  } else if (size > 0) {
    out[0] = data[0];
    out[size / 2] = data[size / 2];
    out[size - 1] = data[size - 1];
  }
  return out + size;
}

// Copies `text` to `out` when it is plain (is_plain_text) and returns the end of the copy, or returns null
// and writes nothing. Texts of up to sixteen bytes are checked on the words that copy them.
// REQUIRES: `out` has room for text.size() bytes.
[[gnu::always_inline]] inline char* copy_if_plain(char* out, std::string_view text) noexcept {
  const char* const data = text.data();
  const std::size_t size = text.size();
  if (size > 16) {
    return is_plain_text(text) ? copy_text(out, text) : nullptr;
  }
  if (size >= 8) {
    const std::uint64_t head = load_u64(data);
    const std::uint64_t tail = load_u64(data + size - 8);
    if (!are_plain_words(head, tail)) {
      return nullptr;
    }
    std::memcpy(out, &head, 8);
    std::memcpy(out + size - 8, &tail, 8);
    return out + size;
  }
  if (!is_plain_word(load_short(data, size))) {
    return nullptr;
  }
  return copy_text(out, text);
}

// ---- the escaper -------------------------------------------------------------------------------------

// The size of `text` once escaped for the inside of a JSON string, whether it is written unchanged, and
// whether it is well-formed UTF-8 (then only its ASCII escapes change it).
struct EscapedSize {
  std::size_t size = 0;
  bool verbatim = true;
  bool well_formed = true;
};

// Measures `text` escaped for the inside of a JSON string: `"` and `\` and U+0000..U+001F escaped (\b \f
// \n \r \t, otherwise \u00XX in lower-case hex), each ill-formed UTF-8 sequence replaced by U+FFFD,
// everything else copied byte for byte.
[[nodiscard]] EscapedSize measure_escaped(std::string_view text) noexcept;

// Writes `text` escaped as measure_escaped describes to `out` and returns the end of what it wrote.
// REQUIRES: `out` has room for measure_escaped(text).size bytes.
char* write_escaped(char* out, std::string_view text) noexcept;

// write_escaped, also telling whether `text` was well-formed UTF-8.
struct EscapedWrite {
  char* end = nullptr;
  bool well_formed = true;
};
[[nodiscard]] EscapedWrite write_escaped_checked(char* out, std::string_view text) noexcept;

// The same for a text known to be well-formed UTF-8: only quotation marks, reverse solidi and control
// characters are looked at, every other byte is copied in runs.
// REQUIRES: measure_escaped(text).well_formed, and room as for write_escaped.
char* write_escaped_well_formed(char* out, std::string_view text) noexcept;

// The bytes past the end of what it writes that write_escaped_padded may overwrite.
inline constexpr std::size_t kEscapePadding = 64;

// write_escaped_checked into a buffer with kEscapePadding spare bytes past the room the text needs:
// the text is handled sixteen bytes at a time (thirty-two with AVX-512), each block stored whole and
// shifted along at each escape, with its UTF-8 checked on the block's lane masks; only a text that is
// not well-formed or holds a control character written \u00XX goes through the byte-wise escaper.
// Bytes past the returned end may have been overwritten.
// REQUIRES: `out` has room for measure_escaped(text).size + kEscapePadding bytes.
[[nodiscard]] EscapedWrite write_escaped_padded(char* out, std::string_view text) noexcept;

// The two ways write_escaped_padded works, for tests that compare them: on sixteen-byte blocks with
// SSE2 or word lanes (any machine), and on thirty-two-byte chunks with AVX-512, chosen when
// has_wide_escaper() tells that the machine runs it. Both write the same bytes.
[[nodiscard]] bool has_wide_escaper() noexcept;
[[nodiscard]] EscapedWrite write_escaped_narrow(char* out, std::string_view text) noexcept;
// REQUIRES: has_wide_escaper(), or a machine without AVX-512 support in the build (then it is the narrow one).
[[nodiscard]] EscapedWrite write_escaped_wide(char* out, std::string_view text) noexcept;

// ---- the renderer ------------------------------------------------------------------------------------

// The most bytes an escaped text can take: six for each of its bytes (a control character's \u00XX).
inline constexpr std::size_t kMaxEscapedGrowth = 6;

// First pass of render_json for a text that does not fit the scratch buffer: adds up the sizes of the
// raw texts and of the plain escaped texts, which are written as they are, and kMaxEscapedGrowth times
// the size of every other escaped text. When every escaped text is plain the size is exact, otherwise
// an upper bound.
class JsonBound {
 public:
  [[gnu::always_inline]] void raw(std::string_view text) noexcept { size_ += text.size(); }
  [[gnu::always_inline]] void escaped(std::string_view text) noexcept {
    if (is_plain_text(text)) {
      size_ += text.size();
      return;
    }
    size_ += kMaxEscapedGrowth * text.size();
    plain_ = false;
  }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // Whether every escaped text is plain, so that size() is exact.
  [[nodiscard]] bool plain() const noexcept { return plain_; }

 private:
  std::size_t size_ = 0;
  bool plain_ = true;
};

// Writes in one pass what render_json writes, into a buffer on the stack: every escaped text copied
// when plain, escaped by write_escaped_padded otherwise. Everything it writes is counted against three
// budgets that together are the buffer's room:
// - a slot of sixteen bytes for each of the first kTextSlots escaped texts, taken by a text of up to
//   sixteen bytes that is copied as it is;
// - kRawBudget bytes for the raw texts;
// - kSpareBudget bytes for every other escaped text, at kMaxEscapedGrowth times its size, and for the
//   raw texts past their budget.
// A renderer writes the same sequence of texts on every call, so the slots it takes and the sizes of its
// literal raw texts are known where it is compiled, and their checks fold away: only the rare long or
// escaped text is checked as it comes. When a text does not fit, overflowed() is set and what follows is
// written from the start again, still within the budgets, to be thrown away.
class JsonScratchWriter {
 public:
  static constexpr std::size_t kTextSlots = 32;
  static constexpr std::size_t kSlotSize = 16;
  static constexpr std::size_t kRawBudget = 1024;
  static constexpr std::size_t kSpareBudget = 2048;
  // The room the buffer needs, and kEscapePadding bytes more.
  static constexpr std::size_t kRoom = kTextSlots * kSlotSize + kRawBudget + kSpareBudget;

  // Writes from `out`, which has room for kRoom + kEscapePadding bytes.
  explicit JsonScratchWriter(char* out) noexcept : start_(out), cursor_(out) {}

  [[gnu::always_inline]] void raw(std::string_view text) noexcept {
    raw_ += text.size();
    if (raw_ > kRawBudget && !take_spare(text.size())) [[unlikely]] {
      return;
    }
    cursor_ = copy_text(cursor_, text);
  }

  [[gnu::always_inline]] void escaped(std::string_view text) noexcept {
    ++slots_;
    if (slots_ <= kTextSlots && text.size() <= kSlotSize) [[likely]] {
      if (char* const copied = copy_if_plain(cursor_, text); copied != nullptr) {
        cursor_ = copied;
        return;
      }
    }
    if (text.size() > spare_ / kMaxEscapedGrowth) [[unlikely]] {
      overflow();
      return;
    }
    spare_ -= kMaxEscapedGrowth * text.size();
    if (text.size() > kSlotSize) {
      if (char* const copied = copy_if_plain(cursor_, text); copied != nullptr) {
        cursor_ = copied;
        return;
      }
    }
    const EscapedWrite written = write_escaped_padded(cursor_, text);
    cursor_ = written.end;
    well_formed_ = well_formed_ && written.well_formed;
  }

  [[nodiscard]] char* end() const noexcept { return cursor_; }
  // Whether the text did not fit, so that the buffer holds nothing of use.
  [[nodiscard]] bool overflowed() const noexcept { return overflowed_; }
  // Whether every escaped text was well-formed UTF-8.
  [[nodiscard]] bool well_formed() const noexcept { return well_formed_; }

 private:
  // Takes `size` bytes from the spare budget, or overflows.
  [[nodiscard]] bool take_spare(std::size_t size) noexcept {
    if (size > spare_) {
      overflow();
      return false;
    }
    spare_ -= size;
    return true;
  }

  void overflow() noexcept {
    overflowed_ = true;
    cursor_ = start_;
  }

  char* start_;
  char* cursor_;
  std::size_t slots_ = 0;
  std::size_t raw_ = 0;
  std::size_t spare_ = kSpareBudget;
  bool overflowed_ = false;
  bool well_formed_ = true;
};

// Exact sizes for render_json, when some text needs a change and the text does not fit the scratch
// buffer: adds up sizes.
class JsonMeasure {
 public:
  [[gnu::always_inline]] void raw(std::string_view text) noexcept { size_ += text.size(); }
  [[gnu::always_inline]] void escaped(std::string_view text) noexcept {
    const EscapedSize measured = measure_escaped(text);
    size_ += measured.size;
    verbatim_ = verbatim_ && measured.verbatim;
    well_formed_ = well_formed_ && measured.well_formed;
  }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // Whether every escaped text is written unchanged.
  [[nodiscard]] bool verbatim() const noexcept { return verbatim_; }
  // Whether every escaped text is well-formed UTF-8.
  [[nodiscard]] bool well_formed() const noexcept { return well_formed_; }

 private:
  std::size_t size_ = 0;
  bool verbatim_ = true;
  bool well_formed_ = true;
};

// How the second pass writes escaped texts, as the first pass found them.
enum class Escaping {
  kNone,        // every text is written unchanged
  kWellFormed,  // some text changes, and every text is well-formed UTF-8
  kFull,        // some text holds an ill-formed sequence
};

// Second pass of render_json: writes into a buffer of the measured size, escaping as `Mode` says.
template <Escaping Mode>
class JsonWriter {
 public:
  explicit JsonWriter(char* out) noexcept : cursor_(out) {}
  [[gnu::always_inline]] void raw(std::string_view text) noexcept { cursor_ = copy_text(cursor_, text); }
  [[gnu::always_inline]] void escaped(std::string_view text) noexcept {
    if (Mode == Escaping::kNone || is_plain_text(text)) {
      cursor_ = copy_text(cursor_, text);
    } else if constexpr (Mode == Escaping::kWellFormed) {
      cursor_ = write_escaped_well_formed(cursor_, text);
    } else {
      cursor_ = write_escaped(cursor_, text);
    }
  }
  // Just past the last byte written.
  [[nodiscard]] char* end() const noexcept { return cursor_; }

 private:
  char* cursor_;
};

// A JSON string: the escaped text between quotation marks.
template <class Sink>
[[gnu::always_inline]] inline void json_string(Sink& sink, std::string_view text) {
  sink.raw("\"");
  sink.escaped(text);
  sink.raw("\"");
}

// An optional text: null when absent, a JSON string when present (also when empty).
template <class Sink>
[[gnu::always_inline]] inline void json_optional(Sink& sink, const std::optional<std::string>& value) {
  if (value.has_value()) {
    json_string(sink, *value);
  } else {
    sink.raw("null");
  }
}

// The text `render` writes in `Mode`, into a string allocated once at `size`, its exact size.
template <Escaping Mode, class Render>
[[nodiscard, gnu::always_inline]] inline std::string write_json(std::size_t size, const Render& render) {
  std::string out;
  out.resize_and_overwrite(size, [&](char* data, std::size_t) noexcept {
    JsonWriter<Mode> writer(data);
    render(writer);
    return static_cast<std::size_t>(writer.end() - data);
  });
  return out;
}

// A rendered text, and whether every escaped text in it was well-formed UTF-8 (each ill-formed sequence
// is written as U+FFFD, so the text itself always is).
struct RenderedJson {
  std::string text;
  bool well_formed = true;
};

// render_json_checked for a text that does not fit the scratch buffer: measured, then written straight
// into a string of its exact size. Kept out of line, so that the common path stays small.
template <class Render>
[[gnu::noinline]] RenderedJson render_json_large(const Render& render) {
  JsonBound bound;
  render(bound);
  if (bound.plain()) {
    return {.text = write_json<Escaping::kNone>(bound.size(), render), .well_formed = true};
  }
  JsonMeasure measure;
  render(measure);
  if (measure.verbatim()) {
    return {.text = write_json<Escaping::kNone>(measure.size(), render), .well_formed = true};
  }
  if (measure.well_formed()) {
    return {.text = write_json<Escaping::kWellFormed>(measure.size(), render), .well_formed = true};
  }
  return {.text = write_json<Escaping::kFull>(measure.size(), render), .well_formed = false};
}

// The text `render` writes, allocated once at its exact size, and whether every escaped text was
// well-formed UTF-8 (always so when every text is plain). It is written in one pass into a scratch
// buffer on the stack and copied into a string of its exact size; only a text that does not fit goes
// through render_json_large. The renderer and the sinks are inlined into it (flatten), so that the
// writer's state stays in registers and its budget checks fold away.
template <class Render>
[[nodiscard, gnu::flatten]] RenderedJson render_json_checked(const Render& render) {
  alignas(64) std::array<char, JsonScratchWriter::kRoom + kEscapePadding> scratch;  // written before it is read
  JsonScratchWriter writer(scratch.data());
  render(writer);
  if (!writer.overflowed()) [[likely]] {
    return {.text = std::string(scratch.data(), writer.end()), .well_formed = writer.well_formed()};
  }
  return render_json_large(render);
}

// The text `render` writes, allocated once at its exact size, as render_json_checked writes it.
template <class Render>
[[nodiscard, gnu::flatten]] std::string render_json(const Render& render) {
  alignas(64) std::array<char, JsonScratchWriter::kRoom + kEscapePadding> scratch;  // written before it is read
  JsonScratchWriter writer(scratch.data());
  render(writer);
  if (!writer.overflowed()) [[likely]] {
    return {scratch.data(), writer.end()};
  }
  return render_json_large(render).text;
}

// The pieces joined as they are, allocated once at the exact size.
[[nodiscard]] inline std::string concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const std::string_view piece : pieces) {
    size += piece.size();
  }
  std::string out;
  out.resize_and_overwrite(size, [&](char* data, std::size_t) noexcept {
    char* cursor = data;
    for (const std::string_view piece : pieces) {
      cursor = copy_text(cursor, piece);
    }
    return static_cast<std::size_t>(cursor - data);
  });
  return out;
}

}  // namespace backend_relay::detail
