// SPDX-License-Identifier: MIT
// How the record readers (decode.cpp) see a parsed text, whichever parser built it: a Tree gives the
// kind of a value, its text, flag or number, the members of an object in turn and the elements of an
// array in turn. Two trees exist: JsonTree over the exact parse (document.hpp) and DomTree over the
// fast one (fast_document.hpp); the readers are written once, over either. Internal to the library.
//
// A Tree type T has:
//   T::Value                                   a cheap handle of one value
//   ValueKind kind(Value)
//   std::string_view string(Value)             REQUIRES: kind String
//   bool boolean(Value)                        REQUIRES: kind Boolean
//   Number number(Value)                       REQUIRES: kind Number
//   void for_each_member(Value, F)             REQUIRES: kind Object; F(std::string_view name, Value)
//                                              returns false to stop; members in one fixed order
//   void for_each_element(Value, F)            REQUIRES: kind Array; F(Value) returns false to stop
//   std::size_t size_hint(Value)               REQUIRES: kind Array; about how many elements it has
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace wire_json::detail {

enum class ValueKind { Null, Boolean, String, Number, Array, Object };

// A number as the readers tell integers apart: written without a minus sign and within 64 bits
// (Unsigned), with a minus sign and within the signed 64 bits (Signed, -0 among them), or else
// (Other: a fraction, an exponent, or an integer beyond 64 bits). Undecided: the tree cannot tell
// Unsigned from Signed for this value (a zero whose sign the parse dropped); the text must be read
// again from the exact parse.
struct Number {
  enum class Kind { Unsigned, Signed, Other, Undecided };
  Kind kind = Kind::Other;
  std::uint64_t magnitude = 0;  // Unsigned: the value
  std::int64_t value = 0;       // Signed: the value
};

// The exact parse's tree: nlohmann::json values, members in name order.
struct JsonTree {
  using Value = const nlohmann::json*;

  static ValueKind kind(Value value) noexcept {
    switch (value->type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:  // neither a discarded nor a binary value is ever built
      case nlohmann::json::value_t::binary: return ValueKind::Null;
      case nlohmann::json::value_t::boolean: return ValueKind::Boolean;
      case nlohmann::json::value_t::string: return ValueKind::String;
      case nlohmann::json::value_t::array: return ValueKind::Array;
      case nlohmann::json::value_t::object: return ValueKind::Object;
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
      case nlohmann::json::value_t::number_float: break;
    }
    return ValueKind::Number;
  }

  static std::string_view string(Value value) noexcept { return *value->get_ptr<const nlohmann::json::string_t*>(); }
  static bool boolean(Value value) noexcept { return *value->get_ptr<const nlohmann::json::boolean_t*>(); }

  static Number number(Value value) noexcept {
    if (const auto* magnitude = value->get_ptr<const nlohmann::json::number_unsigned_t*>()) {
      return {.kind = Number::Kind::Unsigned, .magnitude = *magnitude};
    }
    if (const auto* integer = value->get_ptr<const nlohmann::json::number_integer_t*>()) {
      return {.kind = Number::Kind::Signed, .value = *integer};
    }
    return {.kind = Number::Kind::Other};
  }

  template <class F>
  static void for_each_member(Value object, F&& visit) {
    // get_ptr, unlike get_ref, cannot throw; the precondition makes it an object.
    const auto* members = object->get_ptr<const nlohmann::json::object_t*>();
    if (members == nullptr) {
      return;
    }
    for (const auto& [name, member] : *members) {
      if (!visit(std::string_view(name), &member)) {
        return;
      }
    }
  }

  template <class F>
  static void for_each_element(Value array, F&& visit) {
    for (const nlohmann::json& element : *array) {
      if (!visit(&element)) {
        return;
      }
    }
  }

  static std::size_t size_hint(Value array) noexcept { return array->size(); }
};

}  // namespace wire_json::detail
