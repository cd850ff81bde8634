// The check every request passes before it is sent: that it is a request the storage bridge could have
// built. backend_relay::convex_http_body writes a record's payload_json into the body as it is, so a
// hand-built record whose payload is not one JSON object would give a body that is not JSON, or one that
// says something else than the record (`{}, "path":"other:function"` as the payload would name a second
// function). The Sender refuses such a request before anything is stored or sent, and also a prepared
// command or query whose body is not one JSON object.
//
//   dispatch::check_request(written.mutation);           // fine: the bridge built it
//   backend_relay::ConvexMutationRequest odd{.function_name = "pages:create", .payload_json = "{}, 1"};
//   dispatch::check_request(odd).error().message;        // "not sent: payload_json is not one JSON object"
#pragma once

#include <expected>
#include <string_view>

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

}  // namespace dispatch
