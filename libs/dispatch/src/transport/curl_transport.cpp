#include "dispatch/curl_transport.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "dispatch/request_check.hpp"

namespace dispatch {
namespace {

using backend_relay::BridgeError;
using backend_relay::BridgeErrorKind;

// curl_global_init is not thread-safe; it runs once, before the first handle.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct CurlUrl {
  CURLU* url = curl_url();
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  CurlUrl(CurlUrl&&) = delete;
  CurlUrl& operator=(CurlUrl&&) = delete;
  ~CurlUrl() { curl_url_cleanup(url); }

  // The part, or nothing when the URL has none.
  [[nodiscard]] std::optional<std::string> part(CURLUPart which) const {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) {
      return std::nullopt;
    }
    std::string value(text);
    curl_free(text);
    return value;
  }
};

// The numeric addresses `host` resolves to, without repeats (a numeric host gives itself), or none when it
// does not resolve.
std::vector<std::string> resolve(std::string host, const std::string& port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> addresses;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
    return addresses;
  }
  for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
    std::array<char, NI_MAXHOST> text{};
    if (::getnameinfo(each->ai_addr, each->ai_addrlen, text.data(), text.size(), nullptr, 0, NI_NUMERICHOST) == 0 &&
        std::ranges::find(addresses, std::string_view(text.data())) == addresses.end()) {
      addresses.emplace_back(text.data());
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

// The checked deployment URL: its base without a trailing "/", and for plain HTTP to a name the entry
// that pins the name to the loopback addresses it was checked against ("host:port:addr,[addr6]").
struct CheckedUrl {
  std::string base;
  std::optional<std::string> pinned;
  // The URL is plain http://: the token would cross the connection in clear.
  bool plain = false;
};

TransportError bad_url(std::string message) {
  return TransportError{.kind = TransportErrorKind::BadUrl, .message = std::move(message)};
}

// The checked URL, or why it is refused.
std::expected<CheckedUrl, TransportError> checked_url(const CurlOptions& options) {
  const CurlUrl parsed;
  if (parsed.url == nullptr) {
    return std::unexpected(TransportError{.kind = TransportErrorKind::Unavailable, .message = "out of memory"});
  }
  if (curl_url_set(parsed.url, CURLUPART_URL, options.deployment_url.c_str(), 0) != CURLUE_OK) {
    // The most common slip: a host and port without the scheme.
    const bool schemeless = options.deployment_url.find("://") == std::string::npos;
    return std::unexpected(bad_url("deployment URL " + options.deployment_url + " is not a URL" +
                                   (schemeless ? ": it needs its scheme: https://" + options.deployment_url +
                                                     ", or http://" + options.deployment_url + " to a loopback address"
                                               : std::string())));
  }
  const std::string scheme = parsed.part(CURLUPART_SCHEME).value_or("");
  const std::string host = parsed.part(CURLUPART_HOST).value_or("");
  if (scheme != "https" && scheme != "http") {
    return std::unexpected(bad_url("deployment URL " + options.deployment_url + " must be https://"));
  }
  // An empty fragment ("https://host/#") is no part libcurl reports, but the paths would follow it.
  if (parsed.part(CURLUPART_USER) || parsed.part(CURLUPART_QUERY) || parsed.part(CURLUPART_FRAGMENT) ||
      options.deployment_url.find('#') != std::string::npos) {
    return std::unexpected(bad_url("deployment URL must not hold user information, a query or a fragment"));
  }
  CheckedUrl checked{.base = options.deployment_url, .pinned = std::nullopt, .plain = scheme == "http"};
  while (checked.base.ends_with('/')) {
    checked.base.pop_back();
  }
  if (scheme == "https" || options.allow_plain_http) {
    return checked;
  }
  // Plain HTTP carries the token in clear: only to a host whose every address is loopback, and then to
  // those addresses alone, so that libcurl does not ask the resolver again (which may answer otherwise).
  // The cause first, then the rule.
  const std::string refused = ": deployment URL " + options.deployment_url +
                              " must be https:// (plain http:// only to a loopback address, or with the option that "
                              "allows it)";
  const std::string port = parsed.part(CURLUPART_PORT).value_or("80");
  const std::vector<std::string> addresses = resolve(host, port);
  if (addresses.empty()) {
    return std::unexpected(TransportError{.kind = TransportErrorKind::PlainHttp,
                                          .message = "host " + host + " does not resolve (check its name)" + refused});
  }
  if (const auto other = std::ranges::find_if_not(addresses, is_loopback_address); other != addresses.end()) {
    return std::unexpected(
        TransportError{.kind = TransportErrorKind::PlainHttp,
                       .message = "host " + host + " resolves to " + *other + ", which is not loopback" + refused});
  }
  // A host written as an address (all that is left of them is loopback) is not resolved by libcurl.
  const bool written_as_address = host.starts_with('[') || is_loopback_address(host);
  if (!written_as_address) {
    std::string entry = host + ":" + port + ":";
    for (const std::string& address : addresses) {
      entry += entry.back() == ':' ? "" : ",";
      entry += address.find(':') == std::string::npos ? address : "[" + address + "]";
    }
    checked.pinned = std::move(entry);
  }
  return checked;
}

// Collects the body up to its limit.
struct BodySink {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  const std::size_t bytes = size * count;
  if (sink.body.size() + bytes > sink.limit) {
    sink.too_large = true;
    return 0;  // libcurl stops the transfer
  }
  sink.body.append(data, bytes);
  return bytes;
}

// Reads the Retry-After header of the reply (retry_after_wait).
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& retry_after = *static_cast<std::optional<std::chrono::seconds>*>(user);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  constexpr std::string_view kName = "retry-after:";
  if (line.size() > kName.size() && std::equal(kName.begin(), kName.end(), line.begin(), [](char a, char b) {
        return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
      })) {
    std::string_view value = line.substr(kName.size());
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    value.remove_suffix(value.size() - std::min(value.find_last_not_of(" \t\r\n") + 1, value.size()));
    retry_after = retry_after_wait(value, std::chrono::system_clock::now());
  } else if (line.starts_with("HTTP/")) {
    retry_after.reset();  // a new reply (after 100 Continue) starts afresh
  }
  return bytes;
}

// The request body, handed to libcurl as it asks for it. libcurl resends a request by itself when a
// reused connection dies before any reply byte: a mutation the backend may have applied would then go
// twice, behind the caller's back. Refusing to rewind the body turns that resend into an error
// (CURLE_SEND_FAIL_REWIND), and the caller's retry rule decides.
struct BodySource {
  std::string_view body;
  std::size_t offset = 0;
};

std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& source = *static_cast<BodySource*>(user);
  const std::size_t bytes = std::min(size * count, source.body.size() - source.offset);
  source.body.copy(buffer, bytes, source.offset);
  source.offset += bytes;
  return bytes;
}

int seek_body(void* user, curl_off_t offset, int origin) {
  auto& source = *static_cast<BodySource*>(user);
  if (origin == SEEK_SET && offset == 0 && source.offset == 0) {
    return CURL_SEEKFUNC_OK;  // nothing was read yet
  }
  return CURL_SEEKFUNC_CANTSEEK;
}

struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  HeaderList(HeaderList&&) = delete;
  HeaderList& operator=(HeaderList&&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  void clear() noexcept {
    curl_slist_free_all(list);
    list = nullptr;
  }
  bool add(const std::string& header) {
    curl_slist* grown = curl_slist_append(list, header.c_str());
    if (grown == nullptr) {
      return false;
    }
    list = grown;
    return true;
  }
};

Failure transport_failure(std::string message, Delivery delivery, bool retryable) {
  return Failure{.error = BridgeError{.kind = BridgeErrorKind::Transport, .message = std::move(message)},
                 .delivery = delivery,
                 .retryable = retryable};
}

bool is_certificate_problem(CURLcode code) noexcept {
  return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_CERTPROBLEM ||
         code == CURLE_SSL_ISSUER_ERROR || code == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
}

}  // namespace

bool is_loopback_address(std::string_view address) noexcept {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.size() >= text.size()) {
    return false;
  }
  address.copy(text.data(), address.size());
  in_addr v4{};
  if (::inet_pton(AF_INET, text.data(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24U) == 127U;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.data(), &v6) != 1) {
    return false;
  }
  constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  const std::span<const std::uint8_t, 16> bytes(v6.s6_addr);
  if (std::ranges::equal(bytes.first<12>(), kMappedPrefix)) {
    return bytes[12] == 127U;
  }
  return std::ranges::all_of(bytes.first<15>(), [](std::uint8_t byte) { return byte == 0; }) && bytes[15] == 1U;
}

bool all_loopback(std::span<const std::string> addresses) noexcept {
  return !addresses.empty() && std::ranges::all_of(addresses, is_loopback_address);
}

std::optional<std::chrono::seconds> retry_after_wait(std::string_view value,
                                                     std::chrono::system_clock::time_point now) {
  std::int64_t seconds = 0;
  if (const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      error == std::errc() && end == value.data() + value.size()) {
    return seconds < 0 ? std::nullopt : std::optional(std::min(std::chrono::seconds(seconds), kMaxRetryAfter));
  }
  // An HTTP date is short; anything longer is not one, and is not copied.
  constexpr std::size_t kLongestDate = 64;
  if (value.empty() || value.size() > kLongestDate || !std::isalpha(static_cast<unsigned char>(value.front()))) {
    return std::nullopt;
  }
  const std::string text(value);
  const std::time_t date = curl_getdate(text.c_str(), nullptr);
  if (date == -1) {
    return std::nullopt;
  }
  const auto wait =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::from_time_t(date) - now);
  return std::clamp(wait, std::chrono::seconds(0), kMaxRetryAfter);
}

// The build passes the project's version; a compile outside it names none.
#ifndef VARNEL_VERSION
#define VARNEL_VERSION "unversioned"
#endif
std::string_view client_name() noexcept { return "varnel-core-" VARNEL_VERSION; }

struct CurlTransport::Impl {
  CURL* handle = nullptr;
  std::string base;
  // The URL set on the handle (base and path), kept while the path stays the same, and its parse, which
  // libcurl reads at each request in place of parsing the text again.
  std::string url;
  CurlUrl parsed_url;
  // The request headers set on the handle (none before the first request), and the token they carry,
  // kept while the token stays the same.
  HeaderList headers;
  std::optional<std::string> headers_token;
  // The CURLOPT_RESOLVE list that pins a plain HTTP name to its checked addresses; libcurl reads it when
  // the first request starts.
  HeaderList pinned;
  CurlOptions options;
  std::array<char, CURL_ERROR_SIZE> error{};

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  Impl(Impl&&) = delete;
  Impl& operator=(Impl&&) = delete;
  ~Impl() { curl_easy_cleanup(handle); }

  // Sets the URL of `path` and the headers for `bearer_token` on the handle, unless they are set already;
  // false when out of memory (then the handle has no header list, or no URL of this path).
  bool set_request(std::string_view path, const std::optional<std::string>& bearer_token) {
    if (url.empty() || std::string_view(url).substr(base.size()) != path) {
      url.assign(base).append(path);
      // A URL that does not parse goes as text, for libcurl to refuse with its own message at the request.
      const CURLUcode parsed = parsed_url.url != nullptr ? curl_url_set(parsed_url.url, CURLUPART_URL, url.c_str(), 0)
                                                         : CURLUE_OUT_OF_MEMORY;
      if (parsed == CURLUE_OUT_OF_MEMORY) {
        url.clear();
        return false;
      }
      curl_easy_setopt(handle, CURLOPT_CURLU, parsed == CURLUE_OK ? parsed_url.url : nullptr);
      curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    }
    if (headers.list != nullptr && headers_token == bearer_token) {
      return true;
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    headers.clear();
    // "Expect:" keeps libcurl from waiting for a 100 Continue before large bodies.
    bool built = headers.add("Content-Type: application/json") &&
                 headers.add("Convex-Client: " + std::string(client_name())) && headers.add("Expect:");
    if (bearer_token) {
      built = built && headers.add("Authorization: Bearer " + *bearer_token);
    }
    if (!built) {
      headers.clear();
      return false;
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
    headers_token = bearer_token;
    return true;
  }

  // The failure of a transfer that gave no reply.
  [[nodiscard]] Failure failure_of(CURLcode code, const BodySink& sink) const {
    long sent = 0;
    curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &sent);
    const Delivery delivery = sent > 0 ? Delivery::MaybeApplied : Delivery::NotApplied;
    const std::string detail = error[0] != '\0' ? std::string(error.data()) : std::string(curl_easy_strerror(code));
    if (code == CURLE_SEND_FAIL_REWIND) {
      return transport_failure("connection lost: the connection closed before a reply", Delivery::MaybeApplied, true);
    }
    if (sink.too_large) {
      return transport_failure("reply larger than " + std::to_string(options.max_reply_bytes) + " bytes",
                               Delivery::MaybeApplied, false);
    }
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT: return transport_failure("cannot connect: " + detail, Delivery::NotApplied, true);
      case CURLE_OPERATION_TIMEDOUT: return transport_failure("timed out: " + detail, delivery, true);
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE: return transport_failure("connection lost: " + detail, delivery, true);
      default: break;
    }
    if (is_certificate_problem(code)) {
      return transport_failure("TLS: " + detail, Delivery::NotApplied, false);
    }
    if (code == CURLE_SSL_CONNECT_ERROR) {
      return transport_failure("TLS: " + detail, Delivery::NotApplied, true);
    }
    return transport_failure(detail, delivery, false);
  }
};

CurlTransport::CurlTransport(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
CurlTransport::~CurlTransport() = default;

std::expected<std::unique_ptr<CurlTransport>, TransportError> CurlTransport::open(const CurlOptions& options) {
  const TransportError cannot_start{.kind = TransportErrorKind::Unavailable, .message = "libcurl cannot start"};
  if (!curl_ready()) {
    return std::unexpected(cannot_start);
  }
  auto checked = checked_url(options);
  if (!checked) {
    return std::unexpected(checked.error());
  }
  auto impl = std::make_unique<Impl>();
  impl->base = std::move(checked->base);
  impl->options = options;
  impl->handle = curl_easy_init();
  if (impl->handle == nullptr) {
    return std::unexpected(cannot_start);
  }
  CURL* handle = impl->handle;
  if (const std::optional<std::string>& pinned = checked->pinned; pinned.has_value()) {
    if (!impl->pinned.add(*pinned)) {
      return std::unexpected(TransportError{.kind = TransportErrorKind::Unavailable, .message = "out of memory"});
    }
    curl_easy_setopt(handle, CURLOPT_RESOLVE, impl->pinned.list);
  }
  if (checked->plain) {
    // Plain HTTP goes straight to the host: a proxy from the environment (http_proxy, all_proxy) would
    // read the token in clear, and would connect to the host by a name it resolves itself.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  }
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, options.ca_file->c_str());
  }
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, impl->error.data());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, read_header);
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_body);
  curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, seek_body);
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  return std::unique_ptr<CurlTransport>(new CurlTransport(std::move(impl)));
}

TransportFactory CurlTransport::factory(CurlOptions options) {
  return [options = std::move(options)]() -> std::expected<std::unique_ptr<Transport>, TransportError> {
    auto opened = open(options);
    if (!opened) {
      return std::unexpected(std::move(opened.error()));
    }
    return std::unique_ptr<Transport>(std::move(*opened));
  };
}

std::expected<HttpReply, Failure> CurlTransport::post(std::string_view path, std::string_view body,
                                                      const std::optional<std::string>& bearer_token) {
  return perform(path, body, bearer_token, false);
}

std::expected<HttpReply, Failure> CurlTransport::post_idempotent(std::string_view path, std::string_view body,
                                                                 const std::optional<std::string>& bearer_token) {
  return perform(path, body, bearer_token, true);
}

std::expected<HttpReply, Failure> CurlTransport::perform(std::string_view path, std::string_view body,
                                                         const std::optional<std::string>& bearer_token,
                                                         bool may_resend) {
  // A token that is not a header value would write headers of its own into the request, or a second
  // request: nothing is sent.
  if (auto valid = check_auth_token(bearer_token); !valid) {
    return std::unexpected(
        Failure{.error = std::move(valid.error()), .delivery = Delivery::NotApplied, .retryable = false});
  }
  CURL* handle = impl_->handle;
  if (!impl_->set_request(path, bearer_token)) {
    return std::unexpected(transport_failure("out of memory", Delivery::NotApplied, false));
  }
  BodySink sink;
  sink.limit = impl_->options.max_reply_bytes;
  HttpReply reply;
  impl_->error[0] = '\0';
  BodySource source{.body = body};
  // The body in memory goes out with the headers, and libcurl may send it again; read through the
  // callbacks, it cannot be (see BodySource).
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, may_resend ? body.data() : nullptr);
  curl_easy_setopt(handle, CURLOPT_READDATA, &source);
  curl_easy_setopt(handle, CURLOPT_SEEKDATA, &source);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reply.retry_after);
  const CURLcode code = curl_easy_perform(handle);
  // The body belongs to this call only.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(handle, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_SEEKDATA, nullptr);
  if (code != CURLE_OK) {
    return std::unexpected(impl_->failure_of(code, sink));
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(sink.body);
  return reply;
}

}  // namespace dispatch
