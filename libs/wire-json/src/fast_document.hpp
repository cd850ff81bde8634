// SPDX-License-Identifier: MIT
// The fast JSON parse of the decoders: simdjson's DOM, its parser and buffers reused from one text to
// the next. It decides acceptance alone only where it agrees with the exact parse (document.hpp): every
// text it refuses, and every text with a repeated member name or nested deeper than the limit (which it
// does not refuse itself), is left to the exact parse, which names the fault and its place. Internal to
// the library.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tree.hpp"

namespace wire_json::detail {

// Whether `text` holds "-0" as a number could: followed by anything but a digit, a '.' or an exponent.
// Strings holding it count too: a true answer only means the sign of a zero cannot be taken for granted.
[[nodiscard]] bool may_hold_negative_zero(std::string_view text) noexcept;

// The fast parse's tree: simdjson DOM elements, members in text order. `text` is the text parsed, read
// only to decide whether a zero was written "-0", which the DOM does not keep.
struct DomTree {
  using Value = simdjson::dom::element;

  std::string_view text;

  static ValueKind kind(Value value) noexcept {
    switch (value.type()) {
      case simdjson::dom::element_type::NULL_VALUE: return ValueKind::Null;
      case simdjson::dom::element_type::BOOL: return ValueKind::Boolean;
      case simdjson::dom::element_type::STRING: return ValueKind::String;
      case simdjson::dom::element_type::ARRAY: return ValueKind::Array;
      case simdjson::dom::element_type::OBJECT: return ValueKind::Object;
      case simdjson::dom::element_type::INT64:
      case simdjson::dom::element_type::UINT64:
      case simdjson::dom::element_type::DOUBLE: break;
    }
    return ValueKind::Number;
  }

  static std::string_view string(Value value) noexcept {
    const std::string_view text = value.get_string().value_unsafe();
    return text;
  }
  static bool boolean(Value value) noexcept {
    const bool flag = value.get_bool().value_unsafe();
    return flag;
  }

  // The DOM holds a non-negative integer within the signed range as INT64 and only larger ones as
  // UINT64; an integer beyond 64 bits it refuses, so Other is a fraction or an exponent here.
  [[nodiscard]] Number number(Value value) const noexcept {
    if (value.type() == simdjson::dom::element_type::UINT64) {
      return {.kind = Number::Kind::Unsigned, .magnitude = value.get_uint64().value_unsafe()};
    }
    if (value.type() == simdjson::dom::element_type::INT64) {
      const std::int64_t integer = value.get_int64().value_unsafe();
      if (integer < 0) {
        return {.kind = Number::Kind::Signed, .value = integer};
      }
      if (integer == 0 && may_hold_negative_zero(text)) {
        return {.kind = Number::Kind::Undecided};
      }
      return {.kind = Number::Kind::Unsigned, .magnitude = static_cast<std::uint64_t>(integer)};
    }
    return {.kind = Number::Kind::Other};
  }

  template <class F>
  static void for_each_member(Value object, F&& visit) {
    const simdjson::dom::object members = object.get_object().value_unsafe();
    for (const simdjson::dom::key_value_pair member : members) {
      if (!visit(member.key, member.value)) {
        return;
      }
    }
  }

  template <class F>
  static void for_each_element(Value array, F&& visit) {
    const simdjson::dom::array elements = array.get_array().value_unsafe();
    for (const simdjson::dom::element element : elements) {
      if (!visit(element)) {
        return;
      }
    }
  }

  static std::size_t size_hint(Value array) noexcept {
    const simdjson::dom::array elements = array.get_array().value_unsafe();
    return elements.size();
  }
};

// The simdjson parser and the scratch space of the checks, kept from one text to the next. Not for use
// by two threads at once.
class FastParser {
 public:
  // The root of `text`, valid until the next call; nothing when the text is left to the exact parse:
  // it is empty, begins with a byte order mark (which the parser would skip) or holds a NUL byte, the
  // parser refuses it (ill-formed UTF-8 among the reasons) or has no memory for it, an object in it
  // repeats a member name, or it nests deeper than `max_depth` (arrays and objects, the outermost at
  // level 1).
  [[nodiscard]] std::optional<simdjson::dom::element> parse(std::string_view text, std::size_t max_depth);

  // Gives the parser's buffers back when a long text made them larger than is kept between texts.
  void trim() noexcept;

 private:
  [[nodiscard]] bool names_repeated(simdjson::dom::object object);
  [[nodiscard]] bool acceptable(simdjson::dom::element value, std::size_t level, std::size_t max_depth);

  simdjson::dom::parser parser_;
  std::vector<std::string_view> names_;
};

}  // namespace wire_json::detail
