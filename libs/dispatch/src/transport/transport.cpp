/*
 * Names a TransportErrorKind by looking it up in a fixed table, and streams a TransportError as
 * that name, a colon and its message, for example "Unavailable: " followed by the message.
 */
#include "dispatch/transport.hpp"

#include <array>

#include "varnel_text/enum_names.hpp"

namespace dispatch {
namespace {

constexpr std::array<std::string_view, 3> kTransportErrorKindNames = {"BadUrl", "PlainHttp", "Unavailable"};

}  // namespace

std::string_view to_string(TransportErrorKind kind) noexcept {
  return varnel::text::enum_name(kind, kTransportErrorKindNames);
}

std::ostream& operator<<(std::ostream& out, const TransportError& error) {
  return out << to_string(error.kind) << ": " << error.message;
}

}  // namespace dispatch
