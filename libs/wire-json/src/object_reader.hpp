// SPDX-License-Identifier: MIT
// The reading of one JSON object of a decoded text, member by member, from either tree (tree.hpp):
// the first fault found, and the members asked for, so that a member no record has is refused.
// Internal to the library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tree.hpp"
#include "wire_json/decode.hpp"

namespace wire_json::detail {

// The first fault found while reading one text. Readers stop reading once it is set: every later call
// returns an empty value, so that the fault reported is the first one, and the text is read no further.
// `undecided`: the tree could not decide a value, and the text is to be read again from the exact parse.
struct Fault {
  std::optional<DecodeError> error;
  bool undecided = false;

  [[nodiscard]] bool failed() const noexcept { return error.has_value() || undecided; }
  void set(std::string message) {
    if (!failed()) {
      error = DecodeError{.kind = DecodeErrorKind::Member, .message = std::move(message)};
    }
  }
  void undecide() noexcept {
    if (!failed()) {
      undecided = true;
    }
  }
};

using detail::Number;
using detail::ValueKind;

// Which members of one object were asked for, by their place in the object.
class MemberMarks {
 public:
  void mark(std::size_t index) {
    if (index < kInline) {
      inline_ |= std::uint64_t{1} << index;
      return;
    }
    if (more_.size() <= index - kInline) {
      more_.resize(index - kInline + 1);
    }
    more_[index - kInline] = true;
  }

  [[nodiscard]] bool marked(std::size_t index) const noexcept {
    if (index < kInline) {
      return (inline_ & (std::uint64_t{1} << index)) != 0;
    }
    return index - kInline < more_.size() && more_[index - kInline];
  }

 private:
  // The records have far fewer members: only an object that fails has more.
  static constexpr std::size_t kInline = 64;
  std::uint64_t inline_ = 0;
  std::vector<bool> more_;
};

// One JSON object of the text, read member by member from a Tree (tree.hpp). Every member asked for is
// remembered, so that finish() can reject the members that no record has. Paths are built only when
// something fails.
template <class Tree>
class ObjectReader {
 public:
  using Value = typename Tree::Value;

  // `object` is an object of `tree`, or nothing for a reader that has no members (after a fault).
  // REQUIRES: `tree`, `parent` when given, and `fault` outlive this reader.
  ObjectReader(const Tree& tree, std::optional<Value> object, const ObjectReader* parent, std::string_view key,
               Fault& fault) noexcept
      : tree_(tree), object_(object), parent_(parent), key_(key), fault_(fault) {
    if (object_) {
      tree_.for_each_member(*object_, [&](std::string_view name, Value value) {
        if (held_ == kHeld) {
          held_ = kTooMany;
          return false;
        }
        names_[held_] = name;
        values_[held_] = value;
        ++held_;
        return true;
      });
    }
  }

  // The dotted path of this object, as in "command.actor"; empty for the text's own object.
  [[nodiscard]] std::string path() const {
    if (parent_ == nullptr) {
      return std::string(key_);
    }
    return parent_->path_of(key_);
  }

  // The path of the member `key`, the name shown as detail::append_shown_name shows it.
  [[nodiscard]] std::string path_of(std::string_view key) const {
    std::string path = this->path();
    if (!path.empty()) {
      path += '.';
    }
    detail::append_shown_name(path, key);
    return path;
  }

  void fail(std::string_view key, std::string_view what) const {
    if (!fault_.failed()) {
      fault_.set(path_of(key) + ": " + std::string(what));
    }
  }

  // Fails with `message` as it is, for a fault of the object as a whole.
  void fail_whole(std::string message) const { fault_.set(std::move(message)); }

  [[nodiscard]] bool failed() const noexcept { return fault_.failed(); }

  // The member `key`, or nothing when it is missing or null (or reading has stopped).
  [[nodiscard]] std::optional<Value> member(std::string_view key) {
    if (fault_.failed()) {
      return std::nullopt;
    }
    std::size_t index = 0;
    const std::optional<Value> found = find(key, index);
    if (!found) {
      return std::nullopt;
    }
    if (!marks_.marked(index)) {
      marks_.mark(index);
      ++asked_;
    }
    hint_ = index + 1;
    return tree_.kind(*found) == ValueKind::Null ? std::nullopt : found;
  }

  [[nodiscard]] std::string required_string(std::string_view key) {
    const std::optional<Value> value = member(key);
    if (!value) {
      fail(key, "missing, expected a string");
      return {};
    }
    return string_at(key, *value);
  }

  [[nodiscard]] std::optional<std::string> optional_string(std::string_view key) {
    const std::optional<Value> value = member(key);
    if (!value) {
      return std::nullopt;
    }
    return string_at(key, *value);
  }

  // A flag: false when missing or null.
  [[nodiscard]] bool flag(std::string_view key) { return optional_flag(key).value_or(false); }

  [[nodiscard]] std::optional<bool> optional_flag(std::string_view key) {
    const std::optional<Value> value = member(key);
    if (!value) {
      return std::nullopt;
    }
    if (tree_.kind(*value) != ValueKind::Boolean) {
      fail(key, "expected a boolean");
      return std::nullopt;
    }
    return tree_.boolean(*value);
  }

  [[nodiscard]] std::int64_t required_int64(std::string_view key) {
    const std::optional<Value> value = member(key);
    if (!value) {
      fail(key, "missing, expected a signed 64-bit integer");
      return 0;
    }
    if (tree_.kind(*value) != ValueKind::Number) {
      fail(key, "expected a signed 64-bit integer");
      return 0;
    }
    const Number number = tree_.number(*value);
    switch (number.kind) {
      case Number::Kind::Unsigned:
        if (number.magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return static_cast<std::int64_t>(number.magnitude);
        }
        break;
      case Number::Kind::Signed: return number.value;
      case Number::Kind::Undecided: return 0;  // a zero, which either sign leaves 0
      case Number::Kind::Other: break;
    }
    fail(key, "out of range or not whole, expected a signed 64-bit integer");
    return 0;
  }

  [[nodiscard]] std::optional<std::uint64_t> optional_uint64(std::string_view key) {
    const std::optional<Value> value = member(key);
    if (!value) {
      return std::nullopt;
    }
    if (tree_.kind(*value) != ValueKind::Number) {
      fail(key, "expected an unsigned 64-bit integer");
      return std::nullopt;
    }
    const Number number = tree_.number(*value);
    if (number.kind == Number::Kind::Unsigned) {
      return number.magnitude;
    }
    if (number.kind == Number::Kind::Undecided) {
      fault_.undecide();  // 0 is taken, -0 is not
      return std::nullopt;
    }
    fail(key, "out of range or not whole, expected an unsigned 64-bit integer");
    return std::nullopt;
  }

  [[nodiscard]] std::optional<std::uint32_t> optional_uint32(std::string_view key) {
    const std::optional<Value> value = member(key);
    if (!value) {
      return std::nullopt;
    }
    if (tree_.kind(*value) != ValueKind::Number) {
      fail(key, "expected an unsigned 32-bit integer");
      return std::nullopt;
    }
    const Number number = tree_.number(*value);
    if (number.kind == Number::Kind::Unsigned && number.magnitude <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(number.magnitude);
    }
    if (number.kind == Number::Kind::Undecided) {
      fault_.undecide();  // 0 is taken, -0 is not
      return std::nullopt;
    }
    fail(key, "out of range or not whole, expected an unsigned 32-bit integer");
    return std::nullopt;
  }

  // A list of texts: empty when missing or null.
  [[nodiscard]] std::vector<std::string> string_list(std::string_view key) {
    const std::optional<Value> value = member(key);
    std::vector<std::string> list;
    if (!value) {
      return list;
    }
    if (tree_.kind(*value) != ValueKind::Array) {
      fail(key, "expected an array of strings");
      return list;
    }
    list.reserve(tree_.size_hint(*value));
    tree_.for_each_element(*value, [&](Value element) {
      if (tree_.kind(element) != ValueKind::String) {
        fault_.set(path_of(key) + "[" + std::to_string(list.size()) + "]: expected a string");
        return false;
      }
      list.emplace_back(tree_.string(element));
      return true;
    });
    if (fault_.failed()) {
      return {};
    }
    return list;
  }

  // The member `key` as an object, which must be present.
  [[nodiscard]] ObjectReader required_object(std::string_view key) {
    const std::optional<Value> value = member(key);
    if (!value) {
      fail(key, "missing, expected an object");
      return {tree_, std::nullopt, this, key, fault_};
    }
    return object_at(key, *value);
  }

  // The member `key` as an object, or nothing when it is missing or null.
  [[nodiscard]] std::optional<ObjectReader> optional_object(std::string_view key) {
    const std::optional<Value> value = member(key);
    if (!value) {
      return std::nullopt;
    }
    return object_at(key, *value);
  }

  // Whether the member `key` is there and not null; does not count as asking for it.
  [[nodiscard]] bool has(std::string_view key) const {
    std::size_t index = 0;
    const std::optional<Value> found = find(key, index);
    return found && tree_.kind(*found) != ValueKind::Null;
  }

  // Fails on the first member (in name order) that was never asked for.
  void finish() const {
    if (fault_.failed() || !object_ || (held_ != kTooMany && asked_ == held_)) {
      return;
    }
    std::optional<std::string_view> unknown;
    std::size_t index = 0;
    tree_.for_each_member(*object_, [&](std::string_view name, Value /*value*/) {
      if (!marks_.marked(index) && (!unknown || name < *unknown)) {
        unknown = name;
      }
      ++index;
      return true;
    });
    if (unknown) {
      fail(*unknown, "unknown field");
    }
  }

 private:
  // The member `key` and its place among the members; nothing when it is missing.
  [[nodiscard]] std::optional<Value> find(std::string_view key, std::size_t& index) const {
    std::optional<Value> found;
    if (!object_) {
      return found;
    }
    if (held_ != kTooMany) {
      // Members are mostly asked for in the order they are written: the search starts after the last.
      for (std::size_t step = 0, at = hint_; step < held_; ++step, ++at) {
        if (at >= held_) {
          at -= held_;
        }
        if (names_[at] == key) {
          index = at;
          return values_[at];
        }
      }
      return found;
    }
    tree_.for_each_member(*object_, [&](std::string_view name, Value value) {
      if (name == key) {
        found = value;
        return false;
      }
      ++index;
      return true;
    });
    return found;
  }

  [[nodiscard]] std::string string_at(std::string_view key, Value value) const {
    if (tree_.kind(value) != ValueKind::String) {
      fail(key, "expected a string");
      return {};
    }
    return std::string(tree_.string(value));
  }

  [[nodiscard]] ObjectReader object_at(std::string_view key, Value value) const {
    if (tree_.kind(value) != ValueKind::Object) {
      fail(key, "expected an object");
      return {tree_, std::nullopt, this, key, fault_};
    }
    return {tree_, value, this, key, fault_};
  }

  // The members of an object of up to kHeld members are held here, in text order, for the lookups;
  // a larger object is searched in the tree (held_ is kTooMany).
  static constexpr std::size_t kHeld = 16;
  static constexpr std::size_t kTooMany = kHeld + 1;

  const Tree& tree_;
  std::optional<Value> object_;
  const ObjectReader* parent_;
  std::string_view key_;
  Fault& fault_;
  MemberMarks marks_;
  std::size_t asked_ = 0;  // members marked
  std::size_t hint_ = 0;   // where the next search starts
  std::size_t held_ = 0;
  std::array<std::string_view, kHeld> names_{};
  std::array<Value, kHeld> values_{};
};

}  // namespace wire_json::detail
