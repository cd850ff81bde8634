/*
 * Turns bridge errors and their kinds into text. The stream operators go through the to_string
 * overloads, so both forms agree, and an error's message passes through the JSON renderer's text
 * call, which quotes and escapes it.
 */
#include "backend_relay/types.hpp"

#include <array>
#include <utility>

#include "json.hpp"
#include "varnel_text/enum_names.hpp"

namespace backend_relay {
namespace {

// Looked up by the enum's numeric value, so the order must match BridgeErrorKind: value 3 gives
// "NotFound".
constexpr std::array<std::string_view, 6> kKindNames = {"Validation", "Unauthorized", "Conflict",
                                                        "NotFound",   "Transport",    "Rejected"};

}  // namespace

std::string_view to_string(BridgeErrorKind kind) noexcept { return varnel::text::enum_name(kind, kKindNames); }

std::ostream& operator<<(std::ostream& out, BridgeErrorKind kind) { return out << to_string(kind); }

BridgeError BridgeError::validation(std::string text) noexcept {
  return BridgeError{.kind = BridgeErrorKind::Validation, .message = std::move(text)};
}

std::string to_string(const BridgeError& error) {
  return detail::render_json([&](auto& sink) {
    sink.raw("BridgeError { kind: ");
    sink.raw(to_string(error.kind));
    sink.raw(", message: ");
    sink.text(error.message);
    sink.raw(" }");
  });
}

std::ostream& operator<<(std::ostream& out, const BridgeError& error) { return out << to_string(error); }

}  // namespace backend_relay
