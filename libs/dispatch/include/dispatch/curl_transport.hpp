// The HTTP transport over libcurl.
//
//   auto transport = dispatch::CurlTransport::open({.deployment_url = "https://example.invalid",
//                                                   .ca_file = "ca.pem"});
//   if (!transport) { std::cerr << transport.error().message; }   // e.g. "deployment URL x must be https://"
//   auto reply = (*transport)->post("/api/mutation", body, context.auth_token);
//
// HTTPS with the peer's certificate and host name checked (against `ca_file` when given, else the
// system's store); plain HTTP only to a loopback host or when `allow_plain_http` is set. A host is
// loopback when it resolves, and every address it resolves to is loopback (all_loopback): what its name
// looks like does not count ("127.attacker.example" is a name like any other). The transport then
// connects to those addresses only (libcurl does not resolve the name again), so that a resolver that
// answers otherwise later cannot send the token elsewhere in clear. Plain HTTP (to a loopback host, or
// with allow_plain_http) never goes through a proxy: the proxy settings of the environment (http_proxy,
// all_proxy and the like) are ignored for it, since a proxy would read the token in clear and connect by
// a name of its own resolving. HTTPS goes through the environment's proxy as libcurl finds it: the
// tunnel is encrypted end to end and the certificate is checked against the deployment's host. Redirects
// are never followed, so a token never goes to another host. The connection is kept and reused between
// calls. Every request carries "Content-Type: application/json" and "Convex-Client: varnel-core-<version>".
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dispatch/transport.hpp"

namespace dispatch {

// Where and how to connect.
struct CurlOptions {
  // The deployment's address, "https://host[:port]" (a path prefix is kept; a trailing "/" is dropped).
  std::string deployment_url;
  // A PEM file of the certificate authorities to trust instead of the system's.
  std::optional<std::string> ca_file = std::nullopt;
  // Allows "http://" to any host.
  bool allow_plain_http = false;
  // How long connecting (TCP and TLS) may take.
  std::chrono::milliseconds connect_timeout{10'000};
  // How long a whole request may take, connecting included.
  std::chrono::milliseconds request_timeout{30'000};
  // The largest reply body read; a larger one is a Transport failure.
  std::size_t max_reply_bytes = std::size_t{16} << 20U;
};

// The longest wait a Retry-After header is honoured for, so that a backend cannot park a run for days.
inline constexpr std::chrono::seconds kMaxRetryAfter{3600};

// The wait a Retry-After header's value asks for: delta-seconds ("120"), or an HTTP date ("Wed, 21 Oct
// 2026 07:28:00 GMT", also in the two obsolete forms) taken against `now`, so that a date already past
// gives zero. Capped at kMaxRetryAfter; nullopt for any other value.
[[nodiscard]] std::optional<std::chrono::seconds> retry_after_wait(std::string_view value,
                                                                   std::chrono::system_clock::time_point now);

// Whether `address`, a numeric address as the resolver writes it ("127.0.0.1", "::1"), is a loopback
// address: in 127.0.0.0/8, ::1, or an address of 127.0.0.0/8 mapped into IPv6 ("::ffff:127.0.0.1").
// Nothing else is, neither the unspecified addresses (0.0.0.0, ::) nor text that is no address.
[[nodiscard]] bool is_loopback_address(std::string_view address) noexcept;

// Whether plain HTTP may go to a host that resolved to `addresses`: there is at least one, and every one
// is a loopback address.
[[nodiscard]] bool all_loopback(std::span<const std::string> addresses) noexcept;

// The client's name in the Convex-Client header, as in "varnel-core-0.1.0".
[[nodiscard]] std::string_view client_name() noexcept;

// A Transport over one libcurl handle.
class CurlTransport final : public Transport {
 public:
  // Checks the options and makes the handle. Fails with BadUrl when the URL is not http(s), has user
  // information, a query or a fragment (an empty one too); PlainHttp when it is plain HTTP (without
  // allow_plain_http) to a host that does not resolve or resolves to any address that is not loopback;
  // Unavailable when libcurl cannot start. Resolves the host of a plain HTTP URL once, here.
  [[nodiscard]] static std::expected<std::unique_ptr<CurlTransport>, TransportError> open(const CurlOptions& options);

  // A factory (as Pipeline::start takes) that opens a CurlTransport with `options` for each call.
  [[nodiscard]] static TransportFactory factory(CurlOptions options);

  ~CurlTransport() override;

  // Hands the body to libcurl as it asks for it and refuses to rewind it, so that libcurl never resends
  // it by itself: a kept-alive connection that closes before any reply byte is a Transport failure
  // (MaybeApplied, retryable), and the caller's retry rule decides.
  [[nodiscard]] std::expected<HttpReply, Failure> post(std::string_view path, std::string_view body,
                                                       const std::optional<std::string>& bearer_token) override;
  // Sends the headers and the body in one write; libcurl resends the request by itself on a new
  // connection (a few times at most) when a kept-alive one closes before any reply byte.
  [[nodiscard]] std::expected<HttpReply, Failure> post_idempotent(
      std::string_view path, std::string_view body, const std::optional<std::string>& bearer_token) override;

 private:
  struct Impl;
  explicit CurlTransport(std::unique_ptr<Impl> impl) noexcept;
  [[nodiscard]] std::expected<HttpReply, Failure> perform(std::string_view path, std::string_view body,
                                                          const std::optional<std::string>& bearer_token,
                                                          bool may_resend);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dispatch
