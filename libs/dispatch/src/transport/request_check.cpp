/*
 * Checks a request before it is sent and reports the first fault as a Validation error that names
 * the field. A bare mutation or query request has its function path and payload tested; a prepared
 * one has its rendered body tested as well. check_sendable adds the context's auth token, which is
 * looked at only once the request itself has passed. The path and JSON tests also serve
 * body_function, which reads the function path back out of a body.
 */
#include "dispatch/request_check.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

namespace dispatch {
namespace {

using backend_relay::BridgeError;
using backend_relay::BridgeErrorKind;

bool is_identifier_start(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_identifier_char(char c) noexcept { return is_identifier_start(c) || (c >= '0' && c <= '9'); }

// Whether `part` matches [A-Za-z_][A-Za-z0-9_]*.
bool is_identifier(std::string_view part) noexcept {
  // The empty test must come first: front() and substr(1) both need at least one character.
  return !part.empty() && is_identifier_start(part.front()) &&
         std::ranges::all_of(part.substr(1), [](char c) { return is_identifier_char(c); });
}

// Joins the parts with no separator, so `what` must start with a space: "body" and " is not one
// JSON object" give "not sent: body is not one JSON object".
std::expected<void, BridgeError> refused(std::string_view field, std::string_view what) {
  std::string message = "not sent: ";
  message += field;
  message += what;
  return std::unexpected(BridgeError{.kind = BridgeErrorKind::Validation, .message = std::move(message)});
}

template <typename Request>
std::expected<void, BridgeError> check_any(const Request& request) {
  if (!is_function_path(request.function_name)) {
    return refused("function_name", " is not a function path (module:function)");
  }
  if (!is_json_object(request.payload_json)) {
    return refused("payload_json", " is not one JSON object");
  }
  return {};
}

// Tests the request's own fields first, so a bad payload is reported as payload_json even when the
// body is bad too.
template <typename Request>
std::expected<void, BridgeError> check_with_body(const Request& request, std::string_view body) {
  if (auto checked = check_any(request); !checked) {
    return checked;
  }
  if (!is_json_object(body)) {
    return refused("body", " is not one JSON object");
  }
  return {};
}

}  // namespace

// Splits at the first colon. In "a/b:run" the function is "run", the loop accepts "a", and the
// last return tests "b". A second colon is refused because it lands in the function part, and a
// leading, doubled or trailing slash because it leaves an empty segment.
bool is_function_path(std::string_view name) noexcept {
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos || !is_identifier(name.substr(colon + 1))) {
    return false;
  }
  std::string_view module = name.substr(0, colon);
  for (std::size_t slash = module.find('/'); slash != std::string_view::npos; slash = module.find('/')) {
    if (!is_identifier(module.substr(0, slash))) {
      return false;
    }
    module.remove_prefix(slash + 1);
  }
  return is_identifier(module);
}

bool is_json_object(std::string_view text) {
  // The parser would take a NUL byte for the end of the text and ignore what follows it.
  if (text.find('\0') != std::string_view::npos) {
    return false;
  }
  // accept() takes any JSON value, such as an array or a number, so the first character after JSON
  // whitespace must be an opening brace. accept() also refuses text left over after the object.
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{' && nlohmann::json::accept(text);
}

std::optional<std::string> body_function(std::string_view body) {
  if (!is_json_object(body)) {
    return std::nullopt;
  }
  // The text has already passed as an object, so find() below can look up a key in it.
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  const auto path = parsed.find("path");
  if (path == parsed.end() || !path->is_string() || !is_function_path(path->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  return path->get<std::string>();
}

std::expected<void, BridgeError> check_request(const backend_relay::ConvexMutationRequest& request) {
  return check_any(request);
}

std::expected<void, BridgeError> check_request(const backend_relay::ConvexQueryRequest& request) {
  return check_any(request);
}

std::expected<void, BridgeError> check_request(const PreparedCommand& command) {
  return check_with_body(command.written.mutation, command.body);
}

std::expected<void, BridgeError> check_request(const PreparedQuery& query) {
  return check_with_body(query.request, query.body);
}

std::expected<void, BridgeError> check_auth_token(const std::optional<std::string>& token) {
  // A missing token passes, and so does an empty one, which meets none of the conditions below.
  if (!token) {
    return {};
  }
  constexpr std::string_view kField = "auth_token";
  if (token->size() > kMaxTokenBytes) {
    return refused(kField,
                   " is not a valid header value: it is longer than " + std::to_string(kMaxTokenBytes) + " bytes");
  }
  // Tab counts as a control character here, while bytes from 0x80 up pass.
  if (std::ranges::any_of(*token, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20U || byte == 0x7FU;
      })) {
    return refused(kField, " is not a valid header value: it holds a control character or a line break");
  }
  // Only the ends matter; a space inside the token is accepted.
  if (token->starts_with(' ') || token->ends_with(' ')) {
    return refused(kField, " is not a valid header value: it starts or ends with a space");
  }
  return {};
}

std::expected<void, BridgeError> check_sendable(const backend_relay::BridgeContext& context,
                                                const PreparedCommand& command) {
  auto checked = check_request(command);
  return checked ? check_auth_token(context.auth_token) : checked;
}

std::expected<void, BridgeError> check_sendable(const backend_relay::BridgeContext& context,
                                                const PreparedQuery& query) {
  auto checked = check_request(query);
  return checked ? check_auth_token(context.auth_token) : checked;
}

}  // namespace dispatch
