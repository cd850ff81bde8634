// The JSON writer of every library: sinks that a renderer writes its text into, an object helper that
// writes members, and render_json, which runs a renderer so that its output is allocated once.
// Internal: not installed, not part of any library's API.
//
// A renderer is a function (object) that takes a sink and calls, in order, any of:
//   sink.raw(text)        text written as it is (keys, punctuation, already-rendered JSON)
//   sink.escaped(text)    text written escaped for the inside of a JSON string, without quotation marks
//   sink.text(text)       a JSON string: the escaped text between quotation marks
//   sink.optional(value)  a JSON string when the value is present (also when empty), otherwise null
//   sink.integer(value)   a 64-bit integer in decimal
// and writes the same sequence of pieces on every call. Every output is made in two passes over it:
//
//   JsonBound bound;                       // adds up how many bytes the text can take
//   render(bound);
//   out.resize_and_overwrite(start + bound.size(), [&](char* data, std::size_t) noexcept {
//     JsonDirectWriter writer(data + start);  // writes into the room the bound made
//     render(writer);
//     return static_cast<std::size_t>(writer.end() - data);
//   });
//
// or, for a text that is usually short, in one pass into a buffer on the stack (JsonScratchWriter),
// which render_json does. A plain escaped text (printable ASCII other than `"` and `\`), the common
// case, is copied as it is, checked on the words that copy it; any other goes through the active escape
// kernel (escape_kernels.hpp), so that every output holds the bytes escape_json_scalar writes.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "varnel_text/escape_kernels.hpp"
#include "varnel_text/json_escape.hpp"
#include "varnel_text/words.hpp"

namespace varnel::text {

// The most characters of a 64-bit integer: "-9223372036854775808" and "18446744073709551615".
inline constexpr std::size_t kMaxIntegerDigits = 20;

namespace detail {

// Copies `text` to `out` when it is plain (is_plain_json) and returns the end of the copy, or returns
// null and writes nothing. Texts of up to sixteen bytes are checked on the words that copy them.
// REQUIRES: `out` has room for text.size() bytes.
[[gnu::always_inline]] inline char* copy_if_plain(char* out, std::string_view text) noexcept {
  const char* const data = text.data();
  const std::size_t size = text.size();
  if (size > 16) {
    return is_plain_json(text) ? copy_text(out, text) : nullptr;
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
  if (!are_plain_words(load_short(data, size, 'a'), kByteOnes * 'a')) {
    return nullptr;
  }
  return copy_text(out, text);
}

// Writes `text` escaped by the active kernel and returns the end of what it wrote; clears `well_formed`
// when the text was not well-formed UTF-8.
// REQUIRES: `out` has room for kMaxEscapedGrowth * text.size() + kEscapePadding bytes.
[[gnu::always_inline]] inline char* escape_text(char* out, std::string_view text, bool& well_formed) noexcept {
  const EscapedWrite written = escape_json(out, text);
  well_formed = well_formed && written.well_formed;
  return written.end;
}

// The pieces every sink writes with its own raw and escaped: a JSON string and an optional one.
template <class Sink>
class JsonValues {
 public:
  [[gnu::always_inline]] void text(std::string_view value) noexcept {
    Sink& sink = static_cast<Sink&>(*this);
    sink.raw("\"");
    sink.escaped(value);
    sink.raw("\"");
  }
  [[gnu::always_inline]] void optional(const std::optional<std::string>& value) noexcept {
    if (value.has_value()) {
      text(*value);
    } else {
      static_cast<Sink&>(*this).raw("null");
    }
  }

 private:
  // Only the sink itself is made with these pieces.
  JsonValues() = default;
  friend Sink;
};

}  // namespace detail

// The first pass: adds up the sizes of the raw texts and of the plain escaped texts, which are written
// as they are, kMaxEscapedGrowth times the size of every other escaped text, and kMaxIntegerDigits for
// each integer. size() is the room a JsonDirectWriter needs for the same pieces: exact when every escaped
// text is plain and there are no integers, otherwise an upper bound.
class JsonBound : public detail::JsonValues<JsonBound> {
 public:
  [[gnu::always_inline]] void raw(std::string_view text) noexcept { size_ += text.size(); }
  [[gnu::always_inline]] void escaped(std::string_view text) noexcept {
    if (is_plain_json(text)) {
      size_ += text.size();
      return;
    }
    size_ += kMaxEscapedGrowth * text.size();
    plain_ = false;
  }
  template <class Integer>
    requires std::is_same_v<Integer, std::int64_t> || std::is_same_v<Integer, std::uint64_t>
  [[gnu::always_inline]] void integer(Integer /*value*/) noexcept {
    size_ += kMaxIntegerDigits;
  }

  // The room to make: the bytes counted, and kEscapePadding more when an escape kernel will run.
  [[nodiscard]] std::size_t size() const noexcept { return size_ + (plain_ ? 0 : kEscapePadding); }
  // Whether every escaped text is plain, so that no escape kernel runs.
  [[nodiscard]] bool plain() const noexcept { return plain_; }

 private:
  std::size_t size_ = 0;
  bool plain_ = true;
};

// The second pass: writes the pieces into room that a JsonBound of the same pieces has counted, so that
// no piece checks the room left.
class JsonDirectWriter : public detail::JsonValues<JsonDirectWriter> {
 public:
  // Writes from `out`, which has room for JsonBound::size() bytes of the same pieces.
  explicit JsonDirectWriter(char* out) noexcept : cursor_(out) {}

  [[gnu::always_inline]] void raw(std::string_view text) noexcept { cursor_ = copy_text(cursor_, text); }
  [[gnu::always_inline]] void escaped(std::string_view text) noexcept {
    char* const copied = detail::copy_if_plain(cursor_, text);
    cursor_ = copied != nullptr ? copied : detail::escape_text(cursor_, text, well_formed_);
  }
  template <class Integer>
    requires std::is_same_v<Integer, std::int64_t> || std::is_same_v<Integer, std::uint64_t>
  [[gnu::always_inline]] void integer(Integer value) noexcept {
    cursor_ = std::to_chars(cursor_, cursor_ + kMaxIntegerDigits, value).ptr;
  }

  // Just past the last byte written.
  [[nodiscard]] char* end() const noexcept { return cursor_; }
  // Whether every escaped text was well-formed UTF-8.
  [[nodiscard]] bool well_formed() const noexcept { return well_formed_; }

 private:
  char* cursor_;
  bool well_formed_ = true;
};

// Writes the pieces in one pass into a buffer on the stack. Everything it writes is counted against
// three budgets that together are the buffer's room:
// - a slot of sixteen bytes for each of the first kTextSlots escaped texts, taken by a text of up to
//   sixteen bytes that is copied as it is;
// - kRawBudget bytes for the raw texts;
// - kSpareBudget bytes for every other escaped text, at kMaxEscapedGrowth times its size, for the
//   integers, at kMaxIntegerDigits each, and for the raw texts past their budget.
// A renderer writes the same sequence of pieces on every call, so the slots it takes and the sizes of
// its literal raw texts are known where it is compiled, and their checks fold away: only the rare long
// or escaped text is checked as it comes. When a piece does not fit, overflowed() is set and what
// follows is written from the start again, still within the budgets, to be thrown away.
class JsonScratchWriter : public detail::JsonValues<JsonScratchWriter> {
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
      if (char* const copied = detail::copy_if_plain(cursor_, text); copied != nullptr) {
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
    char* const copied = text.size() > kSlotSize ? detail::copy_if_plain(cursor_, text) : nullptr;
    cursor_ = copied != nullptr ? copied : detail::escape_text(cursor_, text, well_formed_);
  }

  template <class Integer>
    requires std::is_same_v<Integer, std::int64_t> || std::is_same_v<Integer, std::uint64_t>
  [[gnu::always_inline]] void integer(Integer value) noexcept {
    if (take_spare(kMaxIntegerDigits)) [[likely]] {
      cursor_ = std::to_chars(cursor_, cursor_ + kMaxIntegerDigits, value).ptr;
    }
  }

  // Just past the last byte written.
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

// One JSON object being written into a sink: the opening brace when made, members in the order given
// with commas between them, the closing brace at end(). Member names are fixed plain texts, written as
// they are.
//
//   JsonObject(sink).str("id", id).opt("title", title).num("size", size).end();
template <class Sink>
class JsonObject {
 public:
  explicit JsonObject(Sink& sink) : sink_(sink) { sink_.raw("{"); }
  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;
  ~JsonObject() = default;

  // Writes the member's name and returns the sink, into which its value must be written next.
  Sink& key(std::string_view name) {
    sink_.raw(first_ ? "\"" : ",\"");
    first_ = false;
    sink_.raw(name);
    sink_.raw("\":");
    return sink_;
  }
  // A string member.
  JsonObject& str(std::string_view name, std::string_view text) {
    key(name).text(text);
    return *this;
  }
  // A string member, null when absent.
  JsonObject& opt(std::string_view name, const std::optional<std::string>& text) {
    key(name).optional(text);
    return *this;
  }
  // A true or false member.
  JsonObject& flag(std::string_view name, bool value) {
    key(name).raw(value ? "true" : "false");
    return *this;
  }
  // A true or false member, null when absent.
  JsonObject& opt_flag(std::string_view name, std::optional<bool> value) {
    if (value) {
      return flag(name, *value);
    }
    key(name).raw("null");
    return *this;
  }
  // An integer member.
  JsonObject& num(std::string_view name, std::int64_t value) {
    key(name).integer(value);
    return *this;
  }
  JsonObject& unsigned_num(std::string_view name, std::uint64_t value) {
    key(name).integer(value);
    return *this;
  }
  // An unsigned integer member, null when absent.
  template <class Unsigned>
    requires std::is_same_v<Unsigned, std::uint64_t> || std::is_same_v<Unsigned, std::uint32_t>
  JsonObject& opt_num(std::string_view name, std::optional<Unsigned> value) {
    if (value) {
      return unsigned_num(name, *value);
    }
    key(name).raw("null");
    return *this;
  }
  // An array of strings.
  JsonObject& texts(std::string_view name, const std::vector<std::string>& list) {
    Sink& sink = key(name);
    sink.raw("[");
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i != 0) {
        sink.raw(",");
      }
      sink.text(list[i]);
    }
    sink.raw("]");
    return *this;
  }
  // A member whose value `write(sink)` writes.
  template <class Write>
  JsonObject& value(std::string_view name, Write write) {
    write(key(name));
    return *this;
  }
  // The closing brace.
  void end() { sink_.raw("}"); }

 private:
  Sink& sink_;
  bool first_ = true;
};

// A rendered text, and whether every escaped text in it was well-formed UTF-8 (each ill-formed sequence
// is written as U+FFFD, so the text itself always is).
struct RenderedJson {
  std::string text;
  bool well_formed = true;
};

namespace detail {

// render_json_checked for a text that does not fit the scratch buffer: bounded, then written straight
// into a string allocated once at that bound. Kept out of line, so that the common path stays small.
template <class Render>
[[gnu::noinline]] RenderedJson render_json_large(const Render& render) {
  JsonBound bound;
  render(bound);
  RenderedJson rendered;
  rendered.text.resize_and_overwrite(bound.size(), [&](char* data, std::size_t) noexcept {
    JsonDirectWriter writer(data);
    render(writer);
    rendered.well_formed = writer.well_formed();
    return static_cast<std::size_t>(writer.end() - data);
  });
  return rendered;
}

}  // namespace detail

// The text `render` writes, allocated once, and whether every escaped text was well-formed UTF-8
// (always so when every text is plain). It is written in one pass into a scratch buffer on the stack and
// copied into a string of its exact size; only a text that does not fit is bounded and written straight
// into a string allocated at that bound (exact when every escaped text is plain). The renderer and the
// sinks are inlined into it (flatten), so that the writer's state stays in registers and its budget
// checks fold away.
template <class Render>
[[nodiscard, gnu::flatten]] RenderedJson render_json_checked(const Render& render) {
  alignas(64) std::array<char, JsonScratchWriter::kRoom + kEscapePadding> scratch;  // written before it is read
  JsonScratchWriter writer(scratch.data());
  render(writer);
  if (!writer.overflowed()) [[likely]] {
    return {.text = std::string(scratch.data(), writer.end()), .well_formed = writer.well_formed()};
  }
  return detail::render_json_large(render);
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
  return detail::render_json_large(render).text;
}

}  // namespace varnel::text
