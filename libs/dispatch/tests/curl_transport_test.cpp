/*
 * Exercises the libcurl transport from opening to reply, mostly against a local backend that
 * records what it applied and can be told to misbehave. Opening decides which deployment addresses
 * are accepted, and posting then yields either an HTTP reply, whatever its status, or a failure
 * that says whether the request may have arrived and whether a retry makes sense. Tests typically
 * start a backend, open a transport on its port, post, and then compare the reply with the
 * backend's own count of requests. The proxy tests also change the process environment, which a
 * scoped helper restores afterwards.
 */
#include "dispatch/curl_transport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/request_check.hpp"
#include "local_backend.hpp"
#include "test_files.hpp"

namespace {

using backend_relay::BridgeErrorKind;
using dispatch::CurlOptions;
using dispatch::CurlTransport;
using dispatch::Delivery;
using dispatch::TransportError;
using dispatch::TransportErrorKind;
using varnel_test::LocalBackend;

// The local backend echoes the path and the idempotency key of this body in its reply, which is
// how a test can tell that the body arrived intact.
constexpr std::string_view kBody = R"({"path":"pages:create","args":{"idempotency_key":"k1"},"format":"json"})";

// Returns null after recording a failure, because gtest's ASSERT macros work only in functions
// returning void. Callers must therefore check for null before they post.
std::unique_ptr<CurlTransport> open_transport(const CurlOptions& options) {
  auto transport = CurlTransport::open(options);
  EXPECT_TRUE(transport.has_value()) << transport.error();
  return transport ? std::move(*transport) : nullptr;
}

// Accepted rows need only open, since nothing is posted here. Refused rows pin the whole error,
// kind and text, so rewording a message in the transport means changing it here too.
TEST(CurlTransportOpen, RefusesAddressesThatCouldLeakTheToken) {
  struct Row {
    const char* reason;
    CurlOptions options;
    std::optional<dispatch::TransportError> error;  // none: accepted
  };
  const std::vector<Row> rows = {
      {"https anywhere", {.deployment_url = "https://happy-otter-123.example.cloud"}, std::nullopt},
      {"plain http to loopback", {.deployment_url = "http://127.0.0.1:3210/"}, std::nullopt},
      {"plain http to localhost", {.deployment_url = "http://localhost:3210"}, std::nullopt},
      {"plain http to an IPv4 loopback address written short", {.deployment_url = "http://127.1:3210"}, std::nullopt},
      {"plain http to the IPv6 loopback address", {.deployment_url = "http://[::1]:3210"}, std::nullopt},
      {"plain http to a mapped IPv4 loopback address",
       {.deployment_url = "http://[::ffff:127.0.0.1]:3210"},
       std::nullopt},
      {"plain http to a name that does not resolve",
       {.deployment_url = "http://backend.example:3210"},
       TransportError{
           TransportErrorKind::PlainHttp,
           "host backend.example does not resolve (check its name): deployment URL http://backend.example:3210 must be "
           "https:// (plain http:// only to a loopback address, or with the option that allows it)"}},
      {"plain http to a name that only looks like loopback",
       {.deployment_url = "http://127.attacker.example:8080"},
       TransportError{TransportErrorKind::PlainHttp,
                      "host 127.attacker.example does not resolve (check its name): deployment URL "
                      "http://127.attacker.example:8080 must be https:// (plain http:// only to a loopback address, "
                      "or with the option that allows it)"}},
      {"plain http to the unspecified address",
       {.deployment_url = "http://0.0.0.0:3210"},
       TransportError{
           TransportErrorKind::PlainHttp,
           "host 0.0.0.0 resolves to 0.0.0.0, which is not loopback: deployment URL http://0.0.0.0:3210 must be "
           "https:// (plain http:// only to a loopback address, or with the option that allows it)"}},
      {"plain http allowed by the option",
       {.deployment_url = "http://backend.example", .allow_plain_http = true},
       std::nullopt},
      {"another scheme",
       {.deployment_url = "ftp://backend.example"},
       TransportError{TransportErrorKind::BadUrl, "deployment URL ftp://backend.example must be https://"}},
      {"user information",
       {.deployment_url = "https://me:pw@backend.example"},
       TransportError{TransportErrorKind::BadUrl,
                      "deployment URL must not hold user information, a query or a fragment"}},
      {"a query",
       {.deployment_url = "https://backend.example/?x=1"},
       TransportError{TransportErrorKind::BadUrl,
                      "deployment URL must not hold user information, a query or a fragment"}},
      {"an empty query",
       {.deployment_url = "https://backend.example/?"},
       TransportError{TransportErrorKind::BadUrl,
                      "deployment URL must not hold user information, a query or a fragment"}},
      {"a fragment",
       {.deployment_url = "https://backend.example/#x"},
       TransportError{TransportErrorKind::BadUrl,
                      "deployment URL must not hold user information, a query or a fragment"}},
      {"an empty fragment, behind which every path would vanish",
       {.deployment_url = "http://127.0.0.1:3210/#"},
       TransportError{TransportErrorKind::BadUrl,
                      "deployment URL must not hold user information, a query or a fragment"}},
      {"not a URL",
       {.deployment_url = "://"},
       TransportError{TransportErrorKind::BadUrl, "deployment URL :// is not a URL"}},
      {"a host and port without the scheme",
       {.deployment_url = "127.0.0.1:46411"},
       TransportError{TransportErrorKind::BadUrl,
                      "deployment URL 127.0.0.1:46411 is not a URL: it needs its scheme: https://127.0.0.1:46411, "
                      "or http://127.0.0.1:46411 to a loopback address"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    const auto transport = CurlTransport::open(row.options);
    // The factory a pipeline takes opens the same way.
    const auto made = CurlTransport::factory(row.options)();
    if (row.error) {
      ASSERT_FALSE(transport.has_value());
      // Compares kind and message together; the streamed text only helps to read a mismatch.
      EXPECT_EQ(transport.error(), *row.error) << transport.error();
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error(), *row.error);
    } else {
      EXPECT_TRUE(transport.has_value()) << transport.error();
      EXPECT_TRUE(made.has_value() && *made != nullptr);
    }
  }
}

// Tests the two predicates directly, without a resolver: first the verdict on one address, then
// the verdict on a list of them.
TEST(CurlTransportOpen, LoopbackIsDecidedByEveryResolvedAddress) {
  struct Row {
    const char* address;
    bool loopback;
  };
  const Row rows[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.8.9.10", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"::FFFF:127.1.2.3", true},
      {"0.0.0.0", false},
      {"::", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"126.255.255.255", false},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},
      {"::2", false},
      {"fe80::1", false},
      {"localhost", false},
      {"127.0.0.1.example", false},
      {"", false},
      {"127.0.0.1 ", false},
      {"::1%lo", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(dispatch::is_loopback_address(row.address), row.loopback) << row.address;
  }
  struct Resolved {
    std::vector<std::string> addresses;
    bool loopback;
  };
  // One foreign address spoils the list wherever it stands, because a connection might go to that
  // one. The empty list is false too, although "all of none" would naturally come out true: a host
  // with no address has not been shown to be loopback.
  const std::vector<Resolved> resolved = {
      {{"127.0.0.1", "::1"}, true},
      {{"127.0.0.1"}, true},
      {{}, false},
      {{"127.0.0.1", "203.0.113.7"}, false},
      {{"203.0.113.7", "127.0.0.1"}, false},
      {{"::1", "0.0.0.0"}, false},
  };
  for (const Resolved& row : resolved) {
    EXPECT_EQ(dispatch::all_loopback(row.addresses), row.loopback) << nlohmann::json(row.addresses).dump();
  }
}

TEST(CurlTransport, PlainHttpToALoopbackNameGoesToItsCheckedAddresses) {
  const LocalBackend backend;
  // A port of 0 would mean that the backend did not start; stopping here keeps that from looking
  // like a transport failure.
  ASSERT_GT(backend.port(), 0);
  auto transport = open_transport({.deployment_url = "http://localhost:" + std::to_string(backend.port())});
  ASSERT_NE(transport, nullptr);
  const auto reply = transport->post("/api/mutation", kBody, std::nullopt);
  ASSERT_TRUE(reply.has_value()) << reply.error().error;
  EXPECT_EQ(reply->status, 200);
}

// The current time is an argument, so date values can be checked against a fixed clock: 07:30:00
// less 07:28:00 is 120 seconds.
TEST(RetryAfter, SecondsOrAnHttpDateCappedAndNothingElse) {
  using std::chrono::seconds;
  // Wednesday, 21 October 2026, 07:28:00 UTC.
  const auto now =
      std::chrono::sys_days(std::chrono::year(2026) / 10 / 21) + std::chrono::hours(7) + std::chrono::minutes(28);
  struct Row {
    const char* value;
    std::optional<seconds> wait;
  };
  // The three rows for 21 October 2026 write the same instant in the three date forms HTTP knows.
  // A date already past means no wait, which is 0 seconds and not the same as no value. Large
  // numbers and far dates are cut to the cap, while a sign, a fraction or trailing letters make
  // the value unusable.
  const Row rows[] = {
      {"120", seconds(120)},
      {"0", seconds(0)},
      {"99999999999", dispatch::kMaxRetryAfter},
      {"Wed, 21 Oct 2026 07:30:00 GMT", seconds(120)},
      {"Wednesday, 21-Oct-26 07:30:00 GMT", seconds(120)},
      {"Wed Oct 21 07:30:00 2026", seconds(120)},
      {"Tue, 20 Oct 2026 07:30:00 GMT", seconds(0)},
      {"Fri, 21 Oct 2050 07:30:00 GMT", dispatch::kMaxRetryAfter},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"120abc", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(dispatch::retry_after_wait(row.value, now), row.wait) << row.value;
  }
  // A value far longer than a date must also come back as none.
  EXPECT_EQ(dispatch::retry_after_wait(std::string(100, 'W'), now), std::nullopt);
}

// The deployment URL ends in a slash here, and the request must still reach /api/mutation.
TEST(CurlTransport, SendsTheBodyWithItsHeadersAndTheToken) {
  const LocalBackend backend({.token = "tok-SECRET-curl"});
  ASSERT_GT(backend.port(), 0);
  auto transport = open_transport({.deployment_url = backend.url() + "/"});
  ASSERT_NE(transport, nullptr);
  // A 401 is a reply and not a transport failure: the exchange worked, and judging the status is
  // left to the caller.
  const auto refused = transport->post("/api/mutation", kBody, std::nullopt);
  ASSERT_TRUE(refused.has_value()) << refused.error().error;
  EXPECT_EQ(refused->status, 401);
  const auto reply = transport->post("/api/mutation", kBody, "tok-SECRET-curl");
  ASSERT_TRUE(reply.has_value()) << reply.error().error;
  EXPECT_EQ(reply->status, 200);
  // The sequence number is 1 although this is the second post, so the refused one was not applied.
  EXPECT_EQ(reply->body, R"({"status":"success","value":{"seq":1,"path":"pages:create","key":"k1"},"logLines":[]})");
  const auto seen = backend.applied();
  EXPECT_EQ(seen["headers"]["content_type"], "application/json");
  EXPECT_EQ(seen["headers"]["client"], "varnel-core-0.1.0");
  // The backend reports the authorization header as a boolean, not as its text.
  EXPECT_EQ(seen["headers"]["authorization"], true);
}

// Each request goes to its own path, however the paths alternate; a path that makes no URL is refused at
// the request with libcurl's own reason, and nothing is sent.
TEST(CurlTransport, EachRequestGoesToItsPathAndOneThatMakesNoUrlIsRefused) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  auto transport = open_transport({.deployment_url = backend.url()});
  ASSERT_NE(transport, nullptr);
  // Alternating the paths would expose a URL left over from the previous request on the same
  // transport, since the status would then belong to the wrong path.
  for (const auto& [path, status] : {std::pair{"/api/mutation", 200L},
                                     {"/api/elsewhere", 404L},
                                     {"/api/mutation", 200L},
                                     {"/api/elsewhere", 404L}}) {
    SCOPED_TRACE(path);
    const auto reply = transport->post(path, kBody, std::nullopt);
    ASSERT_TRUE(reply.has_value()) << reply.error().error;
    EXPECT_EQ(reply->status, status);
  }
  // The space makes the URL malformed, so the request fails before anything is sent; hence
  // NotApplied.
  const auto refused = transport->post("/api/mu tation", kBody, std::nullopt);
  ASSERT_FALSE(refused.has_value()) << refused->status;
  EXPECT_EQ(refused.error().error.kind, BridgeErrorKind::Transport);
  EXPECT_EQ(refused.error().error.message.find("out of memory"), std::string::npos) << refused.error().error.message;
  EXPECT_EQ(refused.error().delivery, Delivery::NotApplied) << refused.error().error.message;
  // The refusal must not spoil the transport: the next post on it works as usual.
  const auto again = transport->post("/api/mutation", kBody, std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error().error;
  EXPECT_EQ(again->status, 200);
  // Two posts to /api/mutation in the loop and one after the refusal make 3; neither the posts
  // answered with 404 nor the refused path are in this count.
  EXPECT_EQ(backend.applied()["requests"], 3);
}

TEST(CurlTransport, ATokenThatIsNotAHeaderValueIsNeverSent) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  auto transport = open_transport({.deployment_url = backend.url()});
  ASSERT_NE(transport, nullptr);
  // This body is embedded in the second token below, which gives its exact length in a
  // Content-Length header.
  const std::string smuggled = R"({"path":"pages:create","args":{"idempotency_key":"smuggled"},"format":"json"})";
  // A line break inside a header value ends the header. Written out as it stands, the second token
  // would close the first request and add a complete second one with its own body. The third token
  // has no forbidden byte and is just one byte over the length limit.
  for (const std::string& token :
       {std::string("secret \r\n X-Injected: yes"),
        "s\r\nContent-Length: 0\r\n\r\nPOST /api/mutation HTTP/1.1\r\nContent-Length: " +
            std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled + "POST /x HTTP/1.1\r\nX-Pad: ",
        std::string(dispatch::kMaxTokenBytes + 1, 't')}) {
    const auto reply = transport->post("/api/mutation", kBody, token);
    ASSERT_FALSE(reply.has_value()) << reply->status;
    // The caller's input is at fault, so the kind is Validation and not Transport, and a retry
    // with the same token could not help.
    EXPECT_EQ(reply.error().error.kind, BridgeErrorKind::Validation);
    EXPECT_TRUE(reply.error().error.message.starts_with("not sent: auth_token is not a valid header value"));
    // The error must not quote the token; this piece of text occurs in the first one.
    EXPECT_EQ(reply.error().error.message.find("Inject"), std::string::npos);
    EXPECT_EQ(reply.error().delivery, Delivery::NotApplied);
    EXPECT_FALSE(reply.error().retryable);
  }
  // Asks the backend itself, because an error returned to the caller would not prove that nothing
  // went out.
  EXPECT_EQ(backend.applied()["requests"], 0);

  // Bytes 0x80-0xFF may stand in a header value: such a token goes out, as does the longest one.
  for (const std::string& token : {std::string("tok\xE9\xFF"), std::string(dispatch::kMaxTokenBytes, 't')}) {
    const auto reply = transport->post("/api/mutation", kBody, token);
    ASSERT_TRUE(reply.has_value()) << reply.error().error;
    EXPECT_EQ(reply->status, 200);
  }
  const auto seen = backend.applied();
  // These are the two accepted tokens; the refused ones before them added nothing.
  EXPECT_EQ(seen["requests"], 2);
  EXPECT_EQ(seen["headers"]["authorization"], true);
}

// Once a request has been sent, a failure can't tell whether the backend acted on it, so every row
// expects MaybeApplied.
TEST(CurlTransport, FailuresSayWhetherTheRequestMayHaveArrived) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  // Both limits are small so that the faults exceed them: a delay of 1500 ms against a timeout of
  // 700 ms, and a body of 5000 bytes against 1000.
  auto transport = open_transport(
      {.deployment_url = backend.url(), .request_timeout = std::chrono::milliseconds(700), .max_reply_bytes = 1000});
  ASSERT_NE(transport, nullptr);
  struct Row {
    const char* reason;
    nlohmann::json fault;
    std::string message_start;
    Delivery delivery;
    bool retryable;
  };
  // The first two rows differ on the backend's side, closing before or after it applied the
  // request, yet look alike from here, so they must give the same result. An oversized reply is
  // the one failure that is not retryable.
  const std::vector<Row> rows = {
      {"closed before an answer", {{"action", "close_before"}}, "connection lost: ", Delivery::MaybeApplied, true},
      {"applied, then closed", {{"action", "close_after"}}, "connection lost: ", Delivery::MaybeApplied, true},
      {"slower than the timeout", {{"action", "delay"}, {"ms", 1500}}, "timed out: ", Delivery::MaybeApplied, true},
      {"a reply too large",
       {{"action", "status"}, {"code", 200}, {"body", std::string(5000, 'x')}},
       "reply larger than 1000 bytes",
       Delivery::MaybeApplied,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    // Injects a single fault for the single post that follows, so each row starts with no fault
    // left over.
    backend.inject({row.fault});
    const auto reply = transport->post("/api/mutation", kBody, std::nullopt);
    ASSERT_FALSE(reply.has_value()) << reply->status;
    EXPECT_EQ(reply.error().error.kind, BridgeErrorKind::Transport);
    EXPECT_TRUE(reply.error().error.message.starts_with(row.message_start)) << reply.error().error.message;
    EXPECT_EQ(reply.error().delivery, row.delivery);
    EXPECT_EQ(reply.error().retryable, row.retryable);
  }
  // An overloaded backend that still answers gives a reply, not an error, with its Retry-After
  // value read into seconds for the caller.
  backend.inject({{{"action", "status"}, {"code", 503}, {"retry_after", 7}, {"body", "busy"}}});
  const auto overloaded = transport->post("/api/mutation", kBody, std::nullopt);
  ASSERT_TRUE(overloaded.has_value());
  EXPECT_EQ(*overloaded, (dispatch::HttpReply{.status = 503, .body = "busy", .retry_after = std::chrono::seconds(7)}));
}

// A kept-alive connection that the backend closes before any reply byte: libcurl resends an idempotent
// post on a new connection by itself, and gives the failure of a post, which the caller's rule decides on.
TEST(CurlTransport, OnlyAnIdempotentPostIsResentWhenAKeptConnectionClosesFirst) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  auto transport = open_transport({.deployment_url = backend.url()});
  ASSERT_NE(transport, nullptr);
  struct Row {
    const char* reason;
    bool idempotent;
  };
  // Both rows share one transport. Each begins with a successful post, so the fault always meets a
  // connection that is already open.
  for (const Row& row : {Row{"an idempotent post", true}, Row{"a post", false}}) {
    SCOPED_TRACE(row.reason);
    // The connection is opened and kept by a request that gets its answer.
    ASSERT_TRUE(transport->post("/api/mutation", kBody, std::nullopt).has_value());
    // Only one fault is queued. The first attempt uses it up, so a resend finds a working backend
    // and gets 200.
    backend.inject({{{"action", "close_before"}}});
    const auto reply = row.idempotent ? transport->post_idempotent("/api/mutation", kBody, std::nullopt)
                                      : transport->post("/api/mutation", kBody, std::nullopt);
    if (row.idempotent) {
      ASSERT_TRUE(reply.has_value()) << reply.error().error.message;
      EXPECT_EQ(reply->status, 200);
    } else {
      // A plain post must not be repeated silently, because the first copy may have been applied;
      // the caller gets MaybeApplied and decides.
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().error.message, "connection lost: the connection closed before a reply");
      EXPECT_EQ(reply.error().delivery, Delivery::MaybeApplied);
    }
  }
}

TEST(CurlTransport, ARefusedConnectionReachedNothing) {
  // The backend lives only inside the inner block. Once it is destroyed nothing listens on its
  // port, so connecting there is refused.
  int port = 0;
  {
    const LocalBackend gone;
    port = gone.port();
  }
  auto transport = open_transport({.deployment_url = "http://127.0.0.1:" + std::to_string(port)});
  ASSERT_NE(transport, nullptr);
  const auto reply = transport->post("/api/mutation", kBody, std::nullopt);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().error.message.starts_with("cannot connect: ")) << reply.error().error.message;
  // Without a connection no byte of the request was sent, so this failure, unlike a lost
  // connection, is known to have had no effect and may be retried.
  EXPECT_EQ(reply.error().delivery, Delivery::NotApplied);
  EXPECT_TRUE(reply.error().retryable);
}

// Sets the proxy variables of the environment to `proxy` for as long as it lives.
class ProxyEnvironment {
 public:
  // Each old value is copied before the variable is overwritten, because the pointer from getenv
  // may no longer be valid after setenv. A variable that was not set is saved as none, which keeps
  // it distinct from one set to an empty string.
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : kNames) {
      const char* was = std::getenv(name);
      saved_.emplace_back(name, was != nullptr ? std::optional<std::string>(was) : std::nullopt);
      ::setenv(name, proxy.c_str(), 1);
    }
    // The exemption lists are removed too: an entry such as localhost would bypass the proxy, and
    // the tests would then pass or fail for the wrong reason.
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      const char* was = std::getenv(name);
      saved_.emplace_back(name, was != nullptr ? std::optional<std::string>(was) : std::nullopt);
      ::unsetenv(name);
    }
  }
  // A copy would restore the environment a second time, possibly after another test had changed
  // it, so copying and moving are ruled out.
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;
  ProxyEnvironment(ProxyEnvironment&&) = delete;
  ProxyEnvironment& operator=(ProxyEnvironment&&) = delete;
  // Puts back what was there, and unsets the variables that did not exist before instead of
  // leaving them empty. The environment belongs to the whole process, so without this later tests
  // would inherit the dead proxy.
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // Both spellings are set because libcurl's lookup depends on case: it reads http_proxy in lower
  // case only, and the others in either case.
  static constexpr std::array kNames = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                        "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
  // Holds name and former value for the proxy variables and the exemption lists alike, so the
  // destructor needs a single loop.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Plain HTTP carries the token in clear, so it never goes through a proxy the environment names: with
// every proxy variable pointing at a port where nothing listens, the transport still reaches the local
// backend directly, by address and by a loopback name, and with allow_plain_http.
TEST(CurlTransport, PlainHttpIgnoresTheProxyOfTheEnvironment) {
  int closed = 0;
  {
    // Borrows a port from a backend that is gone by the end of the block, so that a request sent
    // to the proxy would fail at once.
    const LocalBackend gone;
    closed = gone.port();
  }
  const LocalBackend backend({.token = "tok-direct"});
  ASSERT_GT(backend.port(), 0);
  const std::string port = std::to_string(backend.port());
  {
    const ProxyEnvironment proxy("http://127.0.0.1:" + std::to_string(closed));
    // The transport is opened while the proxy variables are set, so neither opening nor posting
    // may take them up. The third case matters because allow_plain_http accepts addresses without
    // the loopback condition, yet must ignore the proxy as well.
    for (const CurlOptions& options :
         {CurlOptions{.deployment_url = "http://127.0.0.1:" + port},
          CurlOptions{.deployment_url = "http://localhost:" + port},
          CurlOptions{.deployment_url = "http://127.0.0.1:" + port, .allow_plain_http = true}}) {
      SCOPED_TRACE(options.deployment_url);
      auto transport = open_transport(options);
      ASSERT_NE(transport, nullptr);
      const auto reply = transport->post("/api/mutation", kBody, "tok-direct");
      ASSERT_TRUE(reply.has_value()) << reply.error().error;
      EXPECT_EQ(reply->status, 200);
    }
  }
  // The test's own look at the backend goes without the proxy variables.
  EXPECT_EQ(backend.applied()["requests"], 3);
  EXPECT_EQ(backend.applied()["headers"]["authorization"], true);
}

// The fixture supplies a temporary directory for the certificates and keys that the tests
// generate.
class CurlTransportTls : public dispatch::testing::TempDir {};

TEST_F(CurlTransportTls, ChecksTheCertificateAgainstTheGivenAuthority) {
  const std::string dir = file("").string();
  // Two unrelated certificates: the backend presents the first, and the second serves as an
  // authority that does not vouch for it.
  ASSERT_TRUE(varnel_test::make_certificate(dir, "server"));
  ASSERT_TRUE(varnel_test::make_certificate(dir, "stranger"));
  const LocalBackend backend({.tls_cert = dir + "/server.pem", .tls_key = dir + "/server.key"});
  ASSERT_GT(backend.port(), 0);

  // The server's own certificate is given as the authority, so the check can succeed without any
  // system certificate store.
  auto trusted = open_transport({.deployment_url = backend.url(), .ca_file = dir + "/server.pem"});
  ASSERT_NE(trusted, nullptr);
  const auto reply = trusted->post("/api/mutation", kBody, std::nullopt);
  ASSERT_TRUE(reply.has_value()) << reply.error().error;
  EXPECT_EQ(reply->status, 200);

  // Opening succeeds even with the wrong authority, since the certificate is seen only during the
  // handshake of the first post.
  auto wrong = open_transport({.deployment_url = backend.url(), .ca_file = dir + "/stranger.pem"});
  ASSERT_NE(wrong, nullptr);
  const auto refused = wrong->post("/api/mutation", kBody, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error.kind, BridgeErrorKind::Transport);
  EXPECT_TRUE(refused.error().error.message.starts_with("TLS: SSL certificate problem"))
      << refused.error().error.message;
  // The handshake fails before the request is sent, so nothing can have been applied. Trying again
  // would meet the same certificate, hence not retryable.
  EXPECT_EQ(refused.error().delivery, Delivery::NotApplied);
  EXPECT_FALSE(refused.error().retryable);
  // The one entry is the post made with the right authority.
  EXPECT_EQ(backend.applied()["applied"].size(), 1U);
}

// HTTPS keeps the environment's proxy (the tunnel is encrypted and the certificate checked): with the
// proxy at a port where nothing listens, the request never reaches the backend.
TEST_F(CurlTransportTls, HttpsGoesThroughTheProxyOfTheEnvironment) {
  const std::string dir = file("").string();
  ASSERT_TRUE(varnel_test::make_certificate(dir, "server"));
  const LocalBackend backend({.tls_cert = dir + "/server.pem", .tls_key = dir + "/server.key"});
  ASSERT_GT(backend.port(), 0);
  int closed = 0;
  {
    const LocalBackend gone;
    closed = gone.port();
  }
  {
    const ProxyEnvironment proxy("http://127.0.0.1:" + std::to_string(closed));
    // The authority is the right one here, so a failure can come only from the proxy and not from
    // the certificate check.
    auto transport = open_transport({.deployment_url = backend.url(), .ca_file = dir + "/server.pem"});
    ASSERT_NE(transport, nullptr);
    const auto reply = transport->post("/api/mutation", kBody, std::nullopt);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().error.kind, BridgeErrorKind::Transport);
    // The tunnel was never set up, so the request counts as certainly not applied.
    EXPECT_EQ(reply.error().delivery, Delivery::NotApplied);
  }
  // Read after the block, when the proxy variables are restored. The empty list shows that the
  // transport did not fall back to a direct connection when the proxy failed.
  EXPECT_TRUE(backend.applied()["applied"].empty());
}

}  // namespace
