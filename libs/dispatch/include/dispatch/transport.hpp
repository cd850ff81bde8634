// The transport: one request body POSTed to the backend, one HTTP reply or a failure back.
//
//   std::expected<dispatch::HttpReply, dispatch::Failure> reply =
//       transport.post(backend_relay::kConvexMutationPath, backend_relay::convex_http_body(request), token);
//
// An interface, so that the lifecycle can run over a fake in tests and over HTTP (CurlTransport) in use.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "dispatch/answer.hpp"

namespace dispatch {

// Why a transport could not be made.
enum class TransportErrorKind {
  // The deployment URL is no URL, not http(s), or holds user information, a query or a fragment.
  BadUrl,
  // The URL is plain http:// to a host that does not resolve, or resolves to an address that is not
  // loopback, and plain HTTP is not allowed there.
  PlainHttp,
  // The HTTP library cannot start (or is out of memory).
  Unavailable,
};

// The variant name, as in "BadUrl".
[[nodiscard]] std::string_view to_string(TransportErrorKind kind) noexcept;

// A transport that could not be made: its kind and a message naming what is wrong, as in "deployment URL
// ftp://x must be https://".
struct TransportError {
  TransportErrorKind kind = TransportErrorKind::Unavailable;
  std::string message;

  friend bool operator==(const TransportError&, const TransportError&) = default;
};

// Writes "<kind>: <message>".
std::ostream& operator<<(std::ostream& out, const TransportError& error);

// Sends request bodies to one deployment. One object is used by one thread at a time.
class Transport {
 public:
  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  Transport(Transport&&) = delete;
  Transport& operator=(Transport&&) = delete;
  virtual ~Transport() = default;

  // POSTs `body` (JSON) to `path` of the deployment ("/api/mutation", "/api/query"), with
  // "Authorization: Bearer <token>" when `bearer_token` is present. Gives the reply whatever its status,
  // or a Transport failure when none came (cannot connect, timeout, reset, TLS, a reply too large),
  // saying whether the request may have reached the backend. A token that is not a valid header value
  // (check_auth_token) is refused as Validation, not retryable, and nothing is sent. The token never
  // appears in a failure.
  [[nodiscard]] virtual std::expected<HttpReply, Failure> post(std::string_view path, std::string_view body,
                                                               const std::optional<std::string>& bearer_token) = 0;

  // As post, for a request that may reach the backend twice without harm: one whose idempotency key the
  // backend deduplicates on, or a query. The transport may then send it again by itself where post must
  // not (a kept-alive connection found closed before any reply byte), and so may send it in fewer writes.
  // The default is post.
  [[nodiscard]] virtual std::expected<HttpReply, Failure> post_idempotent(
      std::string_view path, std::string_view body, const std::optional<std::string>& bearer_token) {
    return post(path, body, bearer_token);
  }
};

// Makes one transport (for one sending thread of a Pipeline), or says why it cannot.
using TransportFactory = std::function<std::expected<std::unique_ptr<Transport>, TransportError>()>;

}  // namespace dispatch
