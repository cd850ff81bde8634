// SPDX-License-Identifier: MIT
// The exact JSON parse of the decoders: one text to one nlohmann::json value, with the rules the decoders
// promise (wire_json/decode.hpp) checked while parsing, and every refusal named with its byte position.
// The decoders read most texts from the faster parse (fast_document.hpp) and come here for the texts
// it refuses or cannot decide. Internal to the library.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "wire_json/decode.hpp"

namespace wire_json::detail {

// Appends a member name as error messages show it: JSON-escaped (without quotation marks) and cut to
// kMaxShownNameBytes at a character boundary, with "..." after a cut.
void append_shown_name(std::string& out, std::string_view name);

// The checks of the bytes that come before any parse: ill-formed UTF-8, a byte order mark, a raw NUL
// byte, each refused as DecodeErrorKind::Syntax naming the byte; nothing when the text passes them.
[[nodiscard]] std::optional<DecodeError> check_text(std::string_view text);

// Parses `text` as one JSON value. Fails with DecodeErrorKind::Syntax for ill-formed UTF-8, a byte order
// mark, a raw NUL byte, a syntax error (a lone surrogate named as such), anything but white space after
// the value, a number beyond a double's range and nesting deeper than `max_depth`; with
// DecodeErrorKind::Member, naming its path, for a member name given twice in one object.
[[nodiscard]] std::expected<nlohmann::json, DecodeError> parse_document(std::string_view text, std::size_t max_depth);

}  // namespace wire_json::detail
