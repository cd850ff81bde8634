// SPDX-License-Identifier: MIT
// The JSON parse under every decoder: one text to one nlohmann::json value, with the rules the
// decoders promise (wire_json/decode.hpp) checked while parsing. Internal to the library.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "wire_json/decode.hpp"

namespace wire_json::detail {

// Appends a member name as error messages show it: JSON-escaped (without quotation marks) and cut to
// kMaxShownNameBytes at a character boundary, with "..." after a cut.
void append_shown_name(std::string& out, std::string_view name);

// Parses `text` as one JSON value. Fails with DecodeErrorKind::Syntax for ill-formed UTF-8, a byte order
// mark, a raw NUL byte, a syntax error (a lone surrogate named as such), anything but white space after
// the value, a number beyond a double's range and nesting deeper than `max_depth`; with
// DecodeErrorKind::Member, naming its path, for a member name given twice in one object.
[[nodiscard]] std::expected<nlohmann::json, DecodeError> parse_document(std::string_view text, std::size_t max_depth);

}  // namespace wire_json::detail
