// JSON text rendering for the bridge: the one string escaper and the two-pass renderer built on it.
// Internal to the library.
//
// A renderer is a function object taking a sink and calling, in order:
//   sink.raw(text)      text written as it is (keys, punctuation, already-rendered JSON)
//   sink.escaped(text)  text written escaped for the inside of a JSON string, without quotation marks
// render_json runs it twice: once with a JsonMeasure to learn the exact size of the result, then with a
// JsonWriter into a string reserved at that size, so that every output is allocated once. When no
// escaped text needed a change, the writer copies every text in one piece without scanning it again.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace backend_relay::detail {

// The size of `text` once escaped for the inside of a JSON string, and whether it is written unchanged.
struct EscapedSize {
  std::size_t size = 0;
  bool verbatim = true;
};

// Measures `text` escaped for the inside of a JSON string: `"` and `\` and U+0000..U+001F escaped (\b \f
// \n \r \t, otherwise \u00XX in lower-case hex), each ill-formed UTF-8 sequence replaced by U+FFFD,
// everything else copied byte for byte.
[[nodiscard]] EscapedSize measure_escaped(std::string_view text) noexcept;

// Appends `text` escaped as measure_escaped describes.
void append_escaped(std::string& out, std::string_view text);

// First pass of render_json: adds up sizes.
class JsonMeasure {
 public:
  void raw(std::string_view text) noexcept { size_ += text.size(); }
  void escaped(std::string_view text) noexcept {
    const EscapedSize measured = measure_escaped(text);
    size_ += measured.size;
    verbatim_ = verbatim_ && measured.verbatim;
  }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool verbatim() const noexcept { return verbatim_; }

 private:
  std::size_t size_ = 0;
  bool verbatim_ = true;
};

// Second pass of render_json: appends. With `Escape` false every escaped text is known to need no
// change and is copied as it is.
template <bool Escape>
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) noexcept : out_(out) {}
  void raw(std::string_view text) { out_.append(text); }
  void escaped(std::string_view text) {
    if constexpr (Escape) {
      append_escaped(out_, text);
    } else {
      out_.append(text);
    }
  }

 private:
  std::string& out_;
};

// A JSON string: the escaped text between quotation marks.
template <class Sink>
void json_string(Sink& sink, std::string_view text) {
  sink.raw("\"");
  sink.escaped(text);
  sink.raw("\"");
}

// An optional text: null when absent, a JSON string when present (also when empty).
template <class Sink>
void json_optional(Sink& sink, const std::optional<std::string>& value) {
  if (value.has_value()) {
    json_string(sink, *value);
  } else {
    sink.raw("null");
  }
}

// The text `render` writes, allocated once at its exact size.
template <class Render>
[[nodiscard]] std::string render_json(const Render& render) {
  JsonMeasure measure;
  render(measure);
  std::string out;
  out.reserve(measure.size());
  if (measure.verbatim()) {
    JsonWriter<false> writer(out);
    render(writer);
  } else {
    JsonWriter<true> writer(out);
    render(writer);
  }
  return out;
}

// The pieces joined as they are, allocated once at the exact size.
[[nodiscard]] inline std::string concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const std::string_view piece : pieces) {
    size += piece.size();
  }
  std::string out;
  out.reserve(size);
  for (const std::string_view piece : pieces) {
    out.append(piece);
  }
  return out;
}

}  // namespace backend_relay::detail
