// What the fuzz harnesses expect, worked out the slow and obvious way, independently of the libraries'
// own code: a textbook UTF-8 decoder (decode, re-encode, compare; only the encoding, which the text
// module's tests check at the boundary of every length, is shared), the White_Space list as a table, the
// blank rule as a literal trim, the routing tables as written in the headers, and the expected JSON built
// with a JSON library and compared with what the bridge rendered.
//
// Every check ends the process with abort() and a message on failure, in every build type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnel_text/utf8.hpp"

namespace fuzz {

using Json = nlohmann::ordered_json;

// Stops the process when `condition` does not hold.
inline void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

namespace oracle {

// The UTF-8 bytes of a scalar value, by the text module's encoder (checked on its own at the boundaries
// of every length); the oracle's decoding below stays independent of the text module's decoder.
struct Encoded {
  std::array<char, varnel::text::kMaxUtf8Length> bytes{};
  std::size_t length = 0;
};

inline Encoded encode(char32_t code_point) {
  Encoded out;
  out.length = varnel::text::encode_utf8(code_point, out.bytes);
  return out;
}

inline std::string to_text(const Encoded& encoded) { return {encoded.bytes.data(), encoded.length}; }

inline bool is_scalar_value(std::uint32_t value) { return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF); }

// One to three bytes as one number (the length in the top byte), to keep a set of prefixes cheap.
inline std::uint32_t prefix_key(const unsigned char* bytes, std::size_t length) {
  std::uint32_t key = static_cast<std::uint32_t>(length) << 24U;
  for (std::size_t i = 0; i < length; ++i) {
    key |= static_cast<std::uint32_t>(bytes[i]) << (16U - 8U * static_cast<std::uint32_t>(i));
  }
  return key;
}

// Every proper prefix (one to three bytes) of the encoding of every scalar value from U+0080 on: the
// bytes that could still begin a well-formed sequence.
inline const std::set<std::uint32_t>& sequence_prefixes() {
  static const std::set<std::uint32_t> prefixes = [] {
    std::set<std::uint32_t> all;
    // Values that differ only in their low six bits differ only in their last byte, so one value out of
    // each aligned block of 64 yields every proper prefix.
    for (std::uint32_t value = 0x80; value <= 0x10FFFF; value += 64) {
      if (!is_scalar_value(value)) {
        continue;
      }
      const Encoded encoded = encode(static_cast<char32_t>(value));
      for (std::size_t length = 1; length < encoded.length; ++length) {
        all.insert(prefix_key(reinterpret_cast<const unsigned char*>(encoded.bytes.data()), length));
      }
    }
    return all;
  }();
  return prefixes;
}

// One step through a text: a scalar value, or an ill-formed stretch that stands for one U+FFFD.
struct Unit {
  bool valid = false;
  std::size_t length = 1;
  char32_t code_point = 0xFFFD;
};

// The bytes `text[at, at + length)` when they are the encoding of one scalar value: the lead byte's
// high one bits give the length, every other byte is 10xxxxxx, and encoding the value gives the bytes
// back (no overlong form), with no surrogate and nothing above U+10FFFF.
inline std::optional<char32_t> decode_exactly(std::string_view text, std::size_t at, std::size_t length) {
  if (at + length > text.size()) {
    return std::nullopt;
  }
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[at + i])); };
  std::size_t ones = 0;
  while (ones < 8 && (byte(0) & (0x80U >> ones)) != 0) {
    ++ones;
  }
  if ((length == 1 && ones != 0) || (length > 1 && ones != length)) {
    return std::nullopt;
  }
  std::uint32_t value = length == 1 ? byte(0) : byte(0) & (0x7FU >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0U) != 0x80U) {
      return std::nullopt;
    }
    value = (value << 6U) | (byte(i) & 0x3FU);
  }
  if (!is_scalar_value(value)) {
    return std::nullopt;
  }
  const Encoded again = encode(static_cast<char32_t>(value));
  if (again.length != length) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (static_cast<unsigned char>(again.bytes[i]) != byte(i)) {
      return std::nullopt;
    }
  }
  return static_cast<char32_t>(value);
}

// The unit at `at`: the scalar value encoded there, else the longest stretch (one to three bytes) that
// could still begin a well-formed sequence, else one byte.
inline Unit unit_at(std::string_view text, std::size_t at) {
  for (std::size_t length = 1; length <= 4; ++length) {
    if (const auto value = decode_exactly(text, at, length)) {
      return {.valid = true, .length = length, .code_point = *value};
    }
  }
  Unit unit;
  for (std::size_t length = 3; length >= 1; --length) {
    if (at + length <= text.size() &&
        sequence_prefixes().contains(prefix_key(reinterpret_cast<const unsigned char*>(text.data() + at), length))) {
      unit.length = length;
      break;
    }
  }
  return unit;
}

inline std::vector<Unit> units_of(std::string_view text) {
  std::vector<Unit> units;
  for (std::size_t at = 0; at < text.size();) {
    units.push_back(unit_at(text, at));
    at += units.back().length;
  }
  return units;
}

// Whether `text` is well-formed UTF-8.
inline bool is_well_formed(std::string_view text) {
  for (const Unit& unit : units_of(text)) {
    if (!unit.valid) {
      return false;
    }
  }
  return true;
}

// `text` with every ill-formed stretch replaced by U+FFFD.
inline std::string replace_ill_formed(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for (const Unit& unit : units_of(text)) {
    if (unit.valid) {
      out += text.substr(at, unit.length);
    } else {
      out += to_text(encode(0xFFFD));
    }
    at += unit.length;
  }
  return out;
}

// The code points with the Unicode White_Space property, as inclusive ranges.
inline constexpr std::array<std::pair<char32_t, char32_t>, 10> kWhiteSpace = {{
    {0x0009, 0x000D},
    {0x0020, 0x0020},
    {0x0085, 0x0085},
    {0x00A0, 0x00A0},
    {0x1680, 0x1680},
    {0x2000, 0x200A},
    {0x2028, 0x2029},
    {0x202F, 0x202F},
    {0x205F, 0x205F},
    {0x3000, 0x3000},
}};

inline bool is_white_space(const Unit& unit) {
  if (!unit.valid) {
    return false;
  }
  for (const auto& [first, last] : kWhiteSpace) {
    if (unit.code_point >= first && unit.code_point <= last) {
      return true;
    }
  }
  return false;
}

// Whether nothing is left of `text` once white space is trimmed from the front and then from the back.
inline bool is_blank(std::string_view text) {
  const std::vector<Unit> units = units_of(text);
  std::size_t front = 0;
  std::size_t back = units.size();
  while (front < back && is_white_space(units[front])) {
    ++front;
  }
  while (back > front && is_white_space(units[back - 1])) {
    --back;
  }
  return front == back;
}

inline std::string_view or_empty(const std::optional<std::string>& value) {
  return value ? std::string_view(*value) : std::string_view{};
}

inline std::optional<std::string_view> view_of(const std::optional<std::string>& value) {
  if (value) {
    return std::string_view(*value);
  }
  return std::nullopt;
}

// A value a validator requires, with the label of its message.
struct Required {
  std::string_view label;
  std::string_view value;
};

// A text a request builder reads (absent: not read), with the label of its message.
struct Read {
  std::string_view label;
  std::optional<std::string_view> text;
};

// The message of the first failing check: the first blank required value, else the first ill-formed text
// read; nothing when every check passes.
inline std::optional<std::string> first_failure(std::initializer_list<Required> required,
                                                std::initializer_list<Read> reads) {
  for (const Required& check : required) {
    if (is_blank(check.value)) {
      return std::string(check.label) + " 不能为空";
    }
  }
  for (const Read& read : reads) {
    if (read.text && !is_well_formed(*read.text)) {
      return std::string(read.label) + " 不是有效的 UTF-8";
    }
  }
  return std::nullopt;
}

// The routing tables.
inline std::string command_function(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTable = {{
      {"create_workspace", "workspaces:create"},
      {"create_page", "pages:create"},
      {"documents.save", "documents:updateContent"},
      {"documents.title.update", "documents:updateTitle"},
      {"documents.stats.update", "documents:updateStats"},
      {"documents.options.update", "documents:updateOptions"},
      {"insert_block", "blocks:insert"},
      {"update_block", "blocks:update"},
      {"move_block", "blocks:move"},
      {"delete_block", "blocks:delete"},
  }};
  for (const auto& [protocol, function] : kTable) {
    if (protocol == name) {
      return std::string(function);
    }
  }
  return "commands:unknown";
}

inline std::string query_function(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTable = {{
      {"documents.meta.get", "documents:getMeta"},
      {"documents.content.get", "documents:getContent"},
      {"get_page", "pages:get"},
      {"list_page_blocks", "blocks:list_by_page"},
      {"search_pages", "search:pages"},
      {"search_blocks", "search:blocks"},
  }};
  for (const auto& [protocol, function] : kTable) {
    if (protocol == name) {
      return std::string(function);
    }
  }
  return "queries:unknown";
}

// The JSON string a text becomes: the text itself when well-formed, else with U+FFFD for each
// ill-formed stretch.
inline Json string_of(std::string_view text) { return Json(replace_ill_formed(text)); }

// null, or the JSON string of the text.
inline Json optional_of(const std::optional<std::string>& value) { return value ? string_of(*value) : Json(nullptr); }

}  // namespace oracle

// `rendered` is accepted by a strict parser, equals `expected` (keys in the same order, same values)
// and is written exactly as the JSON library writes `expected`: compact, with the same escapes.
inline void check_json(std::string_view rendered, const Json& expected, const char* what) {
  const Json parsed = Json::parse(rendered.begin(), rendered.end(), nullptr, false);
  if (parsed.is_discarded()) {
    std::fprintf(stderr, "not JSON: %.*s\n", static_cast<int>(rendered.size()), rendered.data());
    check(false, what);
  }
  if (parsed != expected || rendered != expected.dump()) {
    std::fprintf(stderr, "rendered: %.*s\nexpected: %s\n", static_cast<int>(rendered.size()), rendered.data(),
                 expected.dump().c_str());
    check(false, what);
  }
}

// Whether any of `texts` contains the token marker.
inline bool any_contains(std::initializer_list<std::string_view> texts, std::string_view marker) {
  for (const std::string_view text : texts) {
    if (text.find(marker) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace fuzz
