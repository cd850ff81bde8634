// SPDX-License-Identifier: MIT
#include "fast_document.hpp"

#include <algorithm>
#include <cstring>

namespace wire_json::detail {
namespace {

// Objects with at most this many members are checked for a repeated name pair by pair; larger ones
// by sorting their names, so that no object costs more than n log n.
constexpr std::size_t kPairwiseNames = 16;

// Buffers of the parser beyond this capacity (in text bytes) are given back after the text.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20U;

bool continues_number(char byte) noexcept {
  return (byte >= '0' && byte <= '9') || byte == '.' || byte == 'e' || byte == 'E';
}

}  // namespace

bool may_hold_negative_zero(std::string_view text) noexcept {
  for (std::size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
    if (at + 2 == text.size() || !continues_number(text[at + 2])) {
      return true;
    }
  }
  return false;
}

bool FastParser::names_repeated(simdjson::dom::object object) {
  names_.clear();
  for (const simdjson::dom::key_value_pair member : object) {
    names_.push_back(member.key);
  }
  if (names_.size() <= kPairwiseNames) {
    for (std::size_t i = 1; i < names_.size(); ++i) {
      if (std::find(names_.begin(), names_.begin() + static_cast<std::ptrdiff_t>(i), names_[i]) !=
          names_.begin() + static_cast<std::ptrdiff_t>(i)) {
        return true;
      }
    }
    return false;
  }
  std::ranges::sort(names_);
  return std::ranges::adjacent_find(names_) != names_.end();
}

// Walks the tree in text order. The recursion is bounded by the parser's own depth limit, below which
// every accepted text lies.
bool FastParser::acceptable(simdjson::dom::element value, std::size_t level, std::size_t max_depth) {
  const simdjson::dom::element_type type = value.type();
  if (type != simdjson::dom::element_type::OBJECT && type != simdjson::dom::element_type::ARRAY) {
    return true;
  }
  if (level > max_depth) {
    return false;
  }
  if (type == simdjson::dom::element_type::ARRAY) {
    const simdjson::dom::array elements = value.get_array().value_unsafe();
    for (const simdjson::dom::element element : elements) {
      if (!acceptable(element, level + 1, max_depth)) {
        return false;
      }
    }
    return true;
  }
  const simdjson::dom::object object = value.get_object().value_unsafe();
  if (names_repeated(object)) {
    return false;
  }
  for (const simdjson::dom::key_value_pair member : object) {
    if (!acceptable(member.value, level + 1, max_depth)) {
      return false;
    }
  }
  return true;
}

std::optional<simdjson::dom::element> FastParser::parse(std::string_view text, std::size_t max_depth) {
  // An empty text is refused, and the parser must not be given one without data; a byte order mark and
  // a NUL byte are refused with their own messages by the exact parse.
  if (text.empty() || text.starts_with("\xEF\xBB\xBF") || std::memchr(text.data(), 0, text.size()) != nullptr) {
    return std::nullopt;
  }
  simdjson::dom::element root;
  // The parser copies the text into a padded buffer of its own, which it keeps for the next text.
  if (parser_.parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  if (!acceptable(root, 1, max_depth)) {
    return std::nullopt;
  }
  return root;
}

void FastParser::trim() noexcept {
  if (parser_.capacity() > kKeptCapacity) {
    parser_ = simdjson::dom::parser();
    names_ = {};
  }
}

}  // namespace wire_json::detail
