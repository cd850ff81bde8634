// JSON text rendering for the bridge, on the text module's escaper. Internal to the library.
//
// A renderer is a function object taking a sink and calling, in order:
//   sink.raw(text)      text written as it is (keys, punctuation, already-rendered JSON)
//   sink.escaped(text)  text written escaped for the inside of a JSON string, without quotation marks
// render_json runs it once with a JsonScratchWriter into a buffer on the stack and copies the result
// into a string of its exact size. A text too large for that buffer is bounded (JsonBound) and written
// straight into a string allocated at that bound (JsonDirectWriter), exact when every escaped text is
// plain. Either way every output is allocated once. A plain escaped text (printable ASCII other than
// `"` and `\`), the common case, is checked on the words that copy it; any other goes through the text
// module's active escape kernel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "varnel_text/escape_kernels.hpp"
#include "varnel_text/json_escape.hpp"
#include "varnel_text/words.hpp"

namespace backend_relay::detail {

using varnel::text::copy_text;
using varnel::text::EscapedWrite;
using varnel::text::kEscapePadding;
using varnel::text::kMaxEscapedGrowth;

// Copies `text` to `out` when it is plain (varnel::text::is_plain_json) and returns the end of the copy,
// or returns null and writes nothing. Texts of up to sixteen bytes are checked on the words that copy
// them.
// REQUIRES: `out` has room for text.size() bytes.
[[gnu::always_inline]] inline char* copy_if_plain(char* out, std::string_view text) noexcept {
  using varnel::text::load_u64;
  const char* const data = text.data();
  const std::size_t size = text.size();
  if (size > 16) {
    return varnel::text::is_plain_json(text) ? copy_text(out, text) : nullptr;
  }
  if (size >= 8) {
    const std::uint64_t head = load_u64(data);
    const std::uint64_t tail = load_u64(data + size - 8);
    if (!varnel::text::are_plain_words(head, tail)) {
      return nullptr;
    }
    std::memcpy(out, &head, 8);
    std::memcpy(out + size - 8, &tail, 8);
    return out + size;
  }
  if (!varnel::text::are_plain_words(varnel::text::load_short(data, size, 'a'), varnel::text::kByteOnes * 'a')) {
    return nullptr;
  }
  return copy_text(out, text);
}

// Writes `text` escaped by the active kernel and returns the end of what it wrote; clears `well_formed` when the
// text was not well-formed UTF-8.
// REQUIRES: `out` has room for kMaxEscapedGrowth * text.size() + kEscapePadding bytes.
[[gnu::always_inline]] inline char* escape_text(char* out, std::string_view text, bool& well_formed) noexcept {
  const EscapedWrite written = varnel::text::escape_json(out, text);
  well_formed = well_formed && written.well_formed;
  return written.end;
}

// First pass of render_json for a text that does not fit the scratch buffer: adds up the sizes of the
// raw texts and of the plain escaped texts, which are written as they are, and kMaxEscapedGrowth times
// the size of every other escaped text. When every escaped text is plain the size is exact, otherwise
// an upper bound.
class JsonBound {
 public:
  [[gnu::always_inline]] void raw(std::string_view text) noexcept { size_ += text.size(); }
  [[gnu::always_inline]] void escaped(std::string_view text) noexcept {
    if (varnel::text::is_plain_json(text)) {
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

// Writes what render_json writes into a buffer with room for the JsonBound of the text and
// kEscapePadding bytes more: every escaped text copied when plain, escaped by the active kernel
// otherwise.
class JsonDirectWriter {
 public:
  explicit JsonDirectWriter(char* out) noexcept : cursor_(out) {}
  [[gnu::always_inline]] void raw(std::string_view text) noexcept { cursor_ = copy_text(cursor_, text); }
  [[gnu::always_inline]] void escaped(std::string_view text) noexcept {
    char* const copied = copy_if_plain(cursor_, text);
    cursor_ = copied != nullptr ? copied : escape_text(cursor_, text, well_formed_);
  }
  // Just past the last byte written.
  [[nodiscard]] char* end() const noexcept { return cursor_; }
  // Whether every escaped text was well-formed UTF-8.
  [[nodiscard]] bool well_formed() const noexcept { return well_formed_; }

 private:
  char* cursor_;
  bool well_formed_ = true;
};

// Writes in one pass what render_json writes, into a buffer on the stack: every escaped text copied
// when plain, escaped by the active kernel otherwise. Everything it writes is counted against three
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
    // A text of a slot's size was found not plain above.
    char* const copied = text.size() > kSlotSize ? copy_if_plain(cursor_, text) : nullptr;
    cursor_ = copied != nullptr ? copied : escape_text(cursor_, text, well_formed_);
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

// A rendered text, and whether every escaped text in it was well-formed UTF-8 (each ill-formed sequence
// is written as U+FFFD, so the text itself always is).
struct RenderedJson {
  std::string text;
  bool well_formed = true;
};

// render_json_checked for a text that does not fit the scratch buffer: bounded, then written straight
// into a string allocated once at that bound (exact when every escaped text is plain). Kept out of line,
// so that the common path stays small.
template <class Render>
[[gnu::noinline]] RenderedJson render_json_large(const Render& render) {
  JsonBound bound;
  render(bound);
  RenderedJson rendered;
  const std::size_t room = bound.size() + (bound.plain() ? 0 : kEscapePadding);
  rendered.text.resize_and_overwrite(room, [&](char* data, std::size_t) noexcept {
    JsonDirectWriter writer(data);
    render(writer);
    rendered.well_formed = writer.well_formed();
    return static_cast<std::size_t>(writer.end() - data);
  });
  return rendered;
}

// The text `render` writes, allocated once, and whether every escaped text was well-formed UTF-8
// (always so when every text is plain). It is written in one pass into a scratch buffer on the stack and
// copied into a string of its exact size; only a text that does not fit goes through
// render_json_large. The renderer and the sinks are inlined into it (flatten), so that the writer's
// state stays in registers and its budget checks fold away.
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

// The text `render` writes, allocated once, as render_json_checked writes it.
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
