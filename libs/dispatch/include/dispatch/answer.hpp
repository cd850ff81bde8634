// Reading the backend's reply to one call: a value, or a failure with its kind and what a retry may do.
//
//   dispatch::HttpReply reply{.status = 200, .body = R"({"status":"success","value":{"id":"p1"},"logLines":[]})"};
//   dispatch::Answer answer = dispatch::read_answer(reply);
//   *answer;                       // {"id":"p1"}
//   dispatch::read_answer({.status = 401, .body = "bad credentials"}).error().error;
//   // BridgeError { kind: Unauthorized, message: "HTTP 401: bad credentials" }
//   dispatch::read_answer({.status = 400, .body = "bad token tok-1"}, "tok-1").error().error.message;
//   // "HTTP 400: bad token [redacted]"
//
// The reply is read as the backend's own HTTP client reads it: a 2xx or 560 reply is a JSON object whose
// "status" is "success" (the function's "value") or "error" (its "errorMessage" and, when it threw a
// structured error, "errorData"); any other status carries a plain-text body that becomes the message.
// A body is JSON only when nothing but white space follows its value: a NUL byte anywhere in it, or any
// other byte after the value (a proxy's error page appended to a reply), makes it "not JSON".
// A function refuses with the kind its errorData names: an object whose "kind" is "Unauthorized",
// "Conflict", "NotFound" or "Rejected" gives that kind, so that a missing page and a stale save can be
// told apart, and its "message", when a text, is the failure's message (the errorMessage of such an
// error only repeats its data); any other function error is Rejected, with the errorMessage.
//
//   status                       kind          may have applied   worth retrying
//   2xx/560 "success"            (value)       -                  -
//   2xx/560 "error"              errorData's   -                  no
//                                kind, else
//                                Rejected
//   2xx/560 not JSON, no status  Transport     yes                yes (under an idempotency key)
//   3xx (never followed)         Transport     no                 no
//   400 and other 4xx            Rejected      no                 no
//   401, 403                     Unauthorized  no                 no
//   404, the function's answer   NotFound      no                 no
//     (a JSON object whose "status" is "success" or "error")
//   404, any other body          Transport     no                 no (no such route: the deployment URL may
//                                                                 be wrong, and the message says so)
//   409                          Conflict      no                 no
//   408, 429                     Transport     no                 yes
//   other 5xx                    Transport     yes                yes (under an idempotency key)
//   anything else                Transport     yes                no
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend_relay/types.hpp"

namespace dispatch {

// The kinds a function's refusal may name in its errorData, each read as that BridgeErrorKind; a
// function error that names any other kind, or none, is Rejected. A deployment's functions refuse with
// these kinds only (`varnel-relay --commands --json` lists them for its tests).
inline constexpr std::array<backend_relay::BridgeErrorKind, 4> kRefusalKinds = {
    backend_relay::BridgeErrorKind::Unauthorized, backend_relay::BridgeErrorKind::Conflict,
    backend_relay::BridgeErrorKind::NotFound, backend_relay::BridgeErrorKind::Rejected};

// Whether the backend may have applied a request that failed, which decides whether it may be resent.
enum class Delivery {
  // Nothing reached the backend, or it refused the request before running it: resending is safe.
  NotApplied,
  // The request reached the backend and its answer was lost or broken: resending may apply it twice,
  // unless the backend deduplicates on the request's idempotency key.
  MaybeApplied,
};

// The variant name, as in "NotApplied".
[[nodiscard]] std::string_view to_string(Delivery delivery) noexcept;

// Why a call gave no value.
struct Failure {
  // Its kind and message (Validation only for a request refused before sending: request_check.hpp).
  // Messages hold reply text, never a credential.
  backend_relay::BridgeError error;
  // The "errorData" of a function error, as JSON text; absent when the function threw a plain error.
  std::optional<std::string> error_data = std::nullopt;
  // Whether the backend may have applied the request.
  Delivery delivery = Delivery::NotApplied;
  // Whether sending it again can give another answer (overload, a lost connection, a timeout).
  bool retryable = false;
  // How long the backend asked the caller to wait before the next try (its Retry-After).
  std::optional<std::chrono::milliseconds> retry_after = std::nullopt;

  friend bool operator==(const Failure&, const Failure&) = default;
};

// The returned value as compact JSON text, or the failure.
using Answer = std::expected<std::string, Failure>;

// One HTTP reply as it came back.
struct HttpReply {
  // The status code.
  long status = 0;
  // The body, as far as it was read.
  std::string body;
  // The wait the reply's Retry-After header asks for (retry_after_wait), when it had a readable one.
  std::optional<std::chrono::seconds> retry_after = std::nullopt;

  friend bool operator==(const HttpReply&, const HttpReply&) = default;
};

// The most arrays and objects a JSON reply may hold, its own object included: room for the results of
// any query many times over, while a value built from it stays within tens of bytes per container. A
// reply with more is refused as Transport ("invalid reply: more than 262144 arrays and objects") before
// any of it is built, so that reading a reply takes memory in proportion to its bytes, whatever its shape
// (a 15 MiB reply of [[],[],...] holds five million).
inline constexpr std::size_t kMaxReplyContainers = 262144;

// The meaning of `reply` (the table above). A success gives its value as compact JSON text, each object's
// members in ascending byte order of their names (of a name given twice, the last); a success whose
// object has no "value" gives null. Never fails otherwise than through the returned Failure; a plain-text
// message is cut to its first 1024 bytes, never inside a UTF-8 sequence.
//
// Every copy of `secret` (the request's credential; empty: none) is replaced by "[redacted]" in all that
// is given back (redact.hpp): in a plain-text body before it is cut, so that no part of the secret is
// left at the cut; in a JSON reply in each string value and member name of the value, the errorMessage
// and the errorData once they are parsed, never in the bytes of their text, so that what is given back
// stays JSON (a number or a literal is never changed).
[[nodiscard]] Answer read_answer(const HttpReply& reply, std::string_view secret = {});

}  // namespace dispatch
