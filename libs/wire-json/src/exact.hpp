// SPDX-License-Identifier: MIT
// The decoders read from the exact parse alone, without the fast one: what the fast path must agree
// with on every text. For the tests and the fuzzer, which compare the two; internal to the library.
#pragma once

#include <expected>
#include <string_view>

#include "wire_json/decode.hpp"

namespace wire_json::detail {

// decode_request as it reads a text from the exact parse (document.hpp) alone.
[[nodiscard]] std::expected<Request, DecodeError> decode_request_exact(std::string_view json,
                                                                       const DecodeOptions& options = {});

}  // namespace wire_json::detail
