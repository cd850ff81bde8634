// The checks every request passes before it is sent: that it is a request the storage bridge could have
// built, and that its credential can be sent as a header. backend_relay::convex_http_body writes a
// record's payload_json into the body as it is, so a hand-built record whose payload is not one JSON
// object would give a body that is not JSON, or one that says something else than the record
// (`{}, "path":"other:function"` as the payload would name a second function). Likewise the auth_token
// goes into the request head as it is, so a token holding a line break would add headers of its own, or
// a whole second request. The Sender refuses such a request before anything is stored or sent, and also
// a prepared command or query whose body is not one JSON object; the transport refuses such a token
// whoever calls it.
//
//   dispatch::check_request(written.mutation);           // fine: the bridge built it
//   backend_relay::ConvexMutationRequest odd{.function_name = "pages:create", .payload_json = "{}, 1"};
//   dispatch::check_request(odd).error().message;        // "not sent: payload_json is not one JSON object"
//   dispatch::check_auth_token("tok\r\nX-Injected: yes").error().message;
//   // "not sent: auth_token is not a valid header value: it holds a control character or a line break"
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend_relay/context.hpp"
#include "backend_relay/mapping.hpp"
#include "backend_relay/types.hpp"
#include "dispatch/prepared.hpp"

namespace dispatch {

// Whether `name` is a function path the backend accepts: a module path of one or more segments
// separated by '/', a colon, and a function name, where every segment and the function name match
// [A-Za-z_][A-Za-z0-9_]* ("pages:create", "admin/pages:create").
[[nodiscard]] bool is_function_path(std::string_view name) noexcept;

// Whether `text` is exactly one JSON object (white space around it allowed), in well-formed UTF-8, with
// no raw NUL byte and no \u escape that gives a lone surrogate.
[[nodiscard]] bool is_json_object(std::string_view text);

// The function a mutation or query body calls: its top-level "path" member, when `body` is one JSON
// object (is_json_object) whose "path" is a string that is_function_path accepts; otherwise nothing.
// For a body read back from the audit store, which names the function it was sent to.
[[nodiscard]] std::optional<std::string> body_function(std::string_view body);

// Nothing, or a Validation error naming the field that no request of the bridge would hold
// ("function_name" or "payload_json"). The message never shows the field's value.
[[nodiscard]] std::expected<void, backend_relay::BridgeError> check_request(
    const backend_relay::ConvexMutationRequest& request);
[[nodiscard]] std::expected<void, backend_relay::BridgeError> check_request(
    const backend_relay::ConvexQueryRequest& request);

// check_request of the prepared request, then whether its body is one JSON object (else the error names
// "body").
[[nodiscard]] std::expected<void, backend_relay::BridgeError> check_request(const PreparedCommand& command);
[[nodiscard]] std::expected<void, backend_relay::BridgeError> check_request(const PreparedQuery& query);

// The longest auth_token sent, in bytes: room for the bearer tokens in use (a JSON Web Token with many
// claims runs to a few KiB) and within the request head limits of common servers.
inline constexpr std::size_t kMaxTokenBytes = 8192;

// Nothing when `token` is absent or can be sent as "Authorization: Bearer <token>": at most
// kMaxTokenBytes, no control character (bytes 0x00-0x1F and 0x7F: no CR, LF, tab or NUL), and no space
// at either end (a server would drop it, and check another token). Bytes 0x80-0xFF are allowed (a
// header value may hold them), so a token need not be UTF-8. Otherwise a Validation error naming
// "auth_token" and what is wrong, never the token.
[[nodiscard]] std::expected<void, backend_relay::BridgeError> check_auth_token(const std::optional<std::string>& token);

// check_request of the prepared request, then check_auth_token of the context's token: what the Sender
// and the Pipeline check before they store or send anything, and what a caller checks to refuse a
// request in its own form first.
[[nodiscard]] std::expected<void, backend_relay::BridgeError> check_sendable(
    const backend_relay::BridgeContext& context, const PreparedCommand& command);
[[nodiscard]] std::expected<void, backend_relay::BridgeError> check_sendable(
    const backend_relay::BridgeContext& context, const PreparedQuery& query);

}  // namespace dispatch
