/*
 * Checks what read_answer makes of an HTTP reply: on success the reply's value as compact JSON
 * text, on failure an error with its kind, message, data, delivery and retry rule. Table tests
 * walk rows of replies, with SCOPED_TRACE naming the row at fault, and compare the parts of the
 * result. Other tests probe the limits on nesting and on the number of containers, the wait kept
 * for a retry, and the removal of a secret from what is returned. The widest test varies a set of
 * replies byte by byte and holds read_answer to a plain JSON parse of each variant.
 */
#include "dispatch/answer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "heap_count.hpp"

namespace {

using backend_relay::BridgeErrorKind;
using dispatch::Delivery;
using dispatch::HttpReply;
using dispatch::read_answer;

// One failing reply with what must come out of it. The reason is just the trace label. The wait
// before a retry is not part of the row, and error data is expected to be absent throughout, since
// none of these replies carries an errorData member.
struct FailureRow {
  const char* reason;
  HttpReply reply;
  BridgeErrorKind kind;
  std::string message;
  Delivery delivery;
  bool retryable;
};

// The rows fix which failures may be sent again. In them a 4xx was not applied, and 408 and 429
// alone among those are retryable; a 5xx, or a 200 or 560 whose body cannot be understood, may
// have been applied and is retryable. A readable error from the function is final, and so are 302
// and 101, although 101 still counts as maybe applied.
TEST(ReadAnswer, FailuresHaveTheirKindMessageAndRetryRule) {
  // 5000 bytes is far above the 1024 bytes of a plain body that a message keeps, so the row using
  // it must come back cut.
  const std::string long_body(5000, 'x');
  // The last rows trace the cut at 1024 bytes. With 1022 x's before a three-byte character, the
  // character would end at byte 1025, so it is dropped whole and 1022 bytes remain. With 1016 x's
  // before twenty stray continuation bytes there is no character start to go back to, so eight of
  // them are kept, 1016 + 8 = 1024. Bodies holding a NUL are joined from a std::string and a char,
  // because a plain literal converted to a string would end at the NUL.
  const std::vector<FailureRow> rows = {
      {"a function error keeps its message",
       {.status = 560, .body = R"({"status":"error","errorMessage":"页面已删除"})"},
       BridgeErrorKind::Rejected,
       "页面已删除",
       Delivery::NotApplied,
       false},
      {"an error status in a 200 is still the function's error",
       {.status = 200, .body = R"({"status":"error","errorMessage":"no"})"},
       BridgeErrorKind::Rejected,
       "no",
       Delivery::NotApplied,
       false},
      {"a malformed request",
       {.status = 400, .body = "bad path\n"},
       BridgeErrorKind::Rejected,
       "HTTP 400: bad path",
       Delivery::NotApplied,
       false},
      {"another 4xx", {.status = 422, .body = ""}, BridgeErrorKind::Rejected, "HTTP 422", Delivery::NotApplied, false},
      {"bad credentials",
       {.status = 401, .body = "invalid token"},
       BridgeErrorKind::Unauthorized,
       "HTTP 401: invalid token",
       Delivery::NotApplied,
       false},
      {"forbidden",
       {.status = 403, .body = "no"},
       BridgeErrorKind::Unauthorized,
       "HTTP 403: no",
       Delivery::NotApplied,
       false},
      {"the function's own not found",
       {.status = 404, .body = R"({"status":"error","errorMessage":"no such page"})"},
       BridgeErrorKind::NotFound,
       R"(HTTP 404: {"status":"error","errorMessage":"no such page"})",
       Delivery::NotApplied,
       false},
      {"no such route: the URL may be wrong",
       {.status = 404, .body = "no such route"},
       BridgeErrorKind::Transport,
       "HTTP 404: no such route (not the function's answer: the deployment URL may be wrong)",
       Delivery::NotApplied,
       false},
      {"a 404 whose JSON is no answer of the backend's client",
       {.status = 404, .body = R"({"status":"missing"})"},
       BridgeErrorKind::Transport,
       R"(HTTP 404: {"status":"missing"} (not the function's answer: the deployment URL may be wrong))",
       Delivery::NotApplied,
       false},
      {"an empty 404",
       {.status = 404, .body = ""},
       BridgeErrorKind::Transport,
       "HTTP 404 (not the function's answer: the deployment URL may be wrong)",
       Delivery::NotApplied,
       false},
      {"conflict",
       {.status = 409, .body = "busy"},
       BridgeErrorKind::Conflict,
       "HTTP 409: busy",
       Delivery::NotApplied,
       false},
      {"request timeout is retried",
       {.status = 408, .body = ""},
       BridgeErrorKind::Transport,
       "HTTP 408",
       Delivery::NotApplied,
       true},
      {"too many requests is retried",
       {.status = 429, .body = "slow down"},
       BridgeErrorKind::Transport,
       "HTTP 429: slow down",
       Delivery::NotApplied,
       true},
      {"a server error may have applied it",
       {.status = 500, .body = "oops"},
       BridgeErrorKind::Transport,
       "HTTP 500: oops",
       Delivery::MaybeApplied,
       true},
      {"overloaded",
       {.status = 503, .body = "overloaded"},
       BridgeErrorKind::Transport,
       "HTTP 503: overloaded",
       Delivery::MaybeApplied,
       true},
      {"a redirect is never followed, not retried",
       {.status = 302, .body = "elsewhere"},
       BridgeErrorKind::Transport,
       "HTTP 302: redirect not followed",
       Delivery::NotApplied,
       false},
      {"an informational status is no answer",
       {.status = 101, .body = ""},
       BridgeErrorKind::Transport,
       "HTTP 101",
       Delivery::MaybeApplied,
       false},
      {"a 200 that is not JSON",
       {.status = 200, .body = "<html>"},
       BridgeErrorKind::Transport,
       "HTTP 200: invalid reply: not JSON",
       Delivery::MaybeApplied,
       true},
      {"a 200 with trailing garbage",
       {.status = 200, .body = R"({"status":"success","value":1} x)"},
       BridgeErrorKind::Transport,
       "HTTP 200: invalid reply: not JSON",
       Delivery::MaybeApplied,
       true},
      {"a success followed by a NUL byte and a proxy's page",
       {.status = 200, .body = std::string(R"({"status":"success","value":{"ok":1}})") + '\0' + "<html>502</html>"},
       BridgeErrorKind::Transport,
       "HTTP 200: invalid reply: not JSON (a NUL byte)",
       Delivery::MaybeApplied,
       true},
      {"a success followed by a NUL byte alone",
       {.status = 200, .body = std::string(R"({"status":"success","value":1})") + '\0'},
       BridgeErrorKind::Transport,
       "HTTP 200: invalid reply: not JSON (a NUL byte)",
       Delivery::MaybeApplied,
       true},
      {"a function error followed by a NUL byte",
       {.status = 560, .body = std::string(R"({"status":"error","errorMessage":"no"} )") + '\0' + "x"},
       BridgeErrorKind::Transport,
       "HTTP 560: invalid reply: not JSON (a NUL byte)",
       Delivery::MaybeApplied,
       true},
      {"a 404 answer followed by a NUL byte is no function's answer",
       {.status = 404, .body = std::string(R"({"status":"error","errorMessage":"gone"})") + '\0'},
       BridgeErrorKind::Transport,
       std::string(R"(HTTP 404: {"status":"error","errorMessage":"gone"})") + '\0' +
           " (not the function's answer: the deployment URL may be wrong)",
       Delivery::NotApplied,
       false},
      {"a 200 that is an array",
       {.status = 200, .body = "[1]"},
       BridgeErrorKind::Transport,
       "HTTP 200: invalid reply: not a JSON object",
       Delivery::MaybeApplied,
       true},
      {"a 200 without status",
       {.status = 200, .body = R"({"value":1})"},
       BridgeErrorKind::Transport,
       R"(HTTP 200: invalid reply: no "status")",
       Delivery::MaybeApplied,
       true},
      {"a 560 with an unknown status",
       {.status = 560, .body = R"({"status":"maybe"})"},
       BridgeErrorKind::Transport,
       R"(HTTP 560: invalid reply: "status" is neither "success" nor "error")",
       Delivery::MaybeApplied,
       true},
      {"a status that is not a string",
       {.status = 200, .body = R"({"status":1})"},
       BridgeErrorKind::Transport,
       R"(HTTP 200: invalid reply: no "status")",
       Delivery::MaybeApplied,
       true},
      {"an empty 200",
       {.status = 200, .body = ""},
       BridgeErrorKind::Transport,
       "HTTP 200: invalid reply: not JSON",
       Delivery::MaybeApplied,
       true},
      {"bytes that are not UTF-8",
       {.status = 200, .body = "{\"status\":\"\xff\"}"},
       BridgeErrorKind::Transport,
       "HTTP 200: invalid reply: not JSON",
       Delivery::MaybeApplied,
       true},
      {"nesting deep enough to exhaust a stack",
       {.status = 200, .body = R"({"status":"success","value":)" + std::string(100000, '[')},
       BridgeErrorKind::Transport,
       "HTTP 200: invalid reply: nested too deeply",
       Delivery::MaybeApplied,
       true},
      {"a long plain body is cut",
       {.status = 500, .body = long_body},
       BridgeErrorKind::Transport,
       "HTTP 500: " + std::string(1024, 'x'),
       Delivery::MaybeApplied,
       true},
      {"the cut is never inside a UTF-8 sequence",
       {.status = 500, .body = std::string(1022, 'x') + "\xE9\xA1\xB5 and more"},
       BridgeErrorKind::Transport,
       "HTTP 500: " + std::string(1022, 'x'),
       Delivery::MaybeApplied,
       true},
      {"a stray continuation byte is cut where it stands",
       {.status = 500, .body = std::string(1016, 'x') + std::string(20, '\x80')},
       BridgeErrorKind::Transport,
       "HTTP 500: " + std::string(1016, 'x') + std::string(8, '\x80'),
       Delivery::MaybeApplied,
       true},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.reason);
    const dispatch::Answer answer = read_answer(row.reply);
    // The streamed *answer is evaluated just when the assertion fails, which is when a value
    // exists to be read. The assertion has to be fatal, because the lines after it call error(),
    // which needs a failed answer.
    ASSERT_FALSE(answer.has_value()) << *answer;
    EXPECT_EQ(answer.error().error.kind, row.kind);
    // The whole text is compared, so the "HTTP <status>: " prefix counts too: a function's own
    // error is given bare, as "no", while a 400 with "bad path" and a line feed becomes "HTTP 400:
    // bad path", without the line feed.
    EXPECT_EQ(answer.error().error.message, row.message);
    EXPECT_EQ(answer.error().delivery, row.delivery);
    EXPECT_EQ(answer.error().retryable, row.retryable);
    EXPECT_EQ(answer.error().error_data, std::nullopt);
  }
}

// A success yields the text of the "value" member and nothing else of the reply: logLines are
// dropped, a missing value becomes null, and white space between tokens goes, so [ 1 , 2 ] comes
// back as [1,2].
TEST(ReadAnswer, SuccessGivesTheValueNeverTheLogLines) {
  // The expected value is JSON text and not the decoded value, so a string keeps its quotes and
  // escapes: the text 第一页"x is expected as "第一页\"x".
  struct Row {
    const char* reason;
    HttpReply reply;
    std::string value;
  };
  const std::vector<Row> rows = {
      {"an object value",
       {.status = 200, .body = R"({"status":"success","value":{"id":"p1","n":2},"logLines":["[LOG] hi"]})"},
       R"({"id":"p1","n":2})"},
      {"no value is null", {.status = 200, .body = R"({"status":"success"})"}, "null"},
      {"text travels unchanged",
       {.status = 200, .body = R"({"status":"success","value":"第一页\"x"})"},
       R"("第一页\"x")"},
      {"white space is dropped",
       {.status = 200, .body = " { \"status\" : \"success\", \"value\" : [ 1 , 2 ] } "},
       "[1,2]"},
      {"a 201 is read as a 200", {.status = 201, .body = R"({"status":"success","value":true})"}, "true"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    const dispatch::Answer answer = read_answer(row.reply);
    ASSERT_TRUE(answer.has_value()) << answer.error().error;
    EXPECT_EQ(*answer, row.value);
  }
}

// The reply's object and the containers within it count 256 levels at most: one more is refused whether
// or not the text is complete, and a reply within the bound keeps its value whole.
TEST(ReadAnswer, NestingIsBoundedAtTheSameDepthWhetherTheTextEndsOrNot) {
  // Builds a success reply whose value is `levels` arrays, one inside the other. When closed is
  // false, both the closing brackets and the object's brace are left out, so the text stops at its
  // deepest point.
  const auto nested = [](std::size_t levels, bool closed) {
    std::string value = std::string(levels, '[');
    if (closed) {
      value += std::string(levels, ']');
    }
    return R"({"status":"success","value":)" + value + (closed ? "}" : "");
  };
  // 255 arrays and the reply's own object make 256 levels, the most that is accepted.
  const auto within = read_answer({.status = 200, .body = nested(255, true)});
  ASSERT_TRUE(within.has_value()) << within.error().error.message;
  EXPECT_EQ(*within, std::string(255, '[') + std::string(255, ']'));
  // 256 arrays and the object make 257 levels. The message is the same for the complete and the
  // unfinished text, so the depth is found out before the missing end is.
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "a complete text" : "a text cut short");
    const auto beyond = read_answer({.status = 200, .body = nested(256, closed)});
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().error.message, "HTTP 200: invalid reply: nested too deeply");
  }
  // At an allowed depth the missing end is what fails, so the message changes to "not JSON".
  // Together with the loop above this shows that the depth message comes from the depth and not
  // from the text being cut.
  const auto cut = read_answer({.status = 200, .body = nested(255, false)});
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().error.message, "HTTP 200: invalid reply: not JSON");
}

// A reply holds at most kMaxReplyContainers arrays and objects, its own object included, whether it is read
// from its text or parsed; one with more is refused before it is built, so that even a large one of
// many empty arrays takes memory in proportion to its bytes.
TEST(ReadAnswer, ARepliesContainersAreBoundedAndOneWithMoreIsRefusedBeforeItIsBuilt) {
  // The reply's object, the value's array and `inner` empty arrays, separated by `separator`.
  const auto arrays = [](std::size_t inner, std::string_view separator) {
    std::string value = "[";
    // The separator goes before each array but the first, so two arrays with ", " give [[], []]
    // and no separator trails.
    for (std::size_t i = 0; i < inner; ++i) {
      value.append(i == 0 ? "" : separator).append("[]");
    }
    return HttpReply{.status = 200, .body = R"({"status":"success","value":)" + value + "]}"};
  };
  // Two containers are already taken, the reply's object and the outer array. With the limit of
  // 262144 that the message names, 262142 empty arrays still fit.
  constexpr std::size_t kWithin = dispatch::kMaxReplyContainers - 2;
  // The one space in ", " is enough to make the reply no longer compact, so the same counts are
  // checked on both ways of reading a reply.
  for (const std::string_view separator : {",", ", "}) {
    SCOPED_TRACE(separator == "," ? "compact: read from its text" : "spaced: parsed");
    const HttpReply within = arrays(kWithin, separator);
    const dispatch::Answer read = read_answer(within);
    ASSERT_TRUE(read.has_value()) << read.error().error.message;
    // Each inner array takes three bytes with its comma, the last has no comma, and the outer
    // brackets add two: 2 + 262142 * 3 - 1 = 786427. The size is the same for both separators
    // because the value comes back compact.
    EXPECT_EQ(read->size(), 2 + (kWithin * 3) - 1);
    // One more array goes over the limit by one, so the bound is pinned from both sides.
    const dispatch::Answer refused = read_answer(arrays(kWithin + 1, separator));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error.kind, BridgeErrorKind::Transport);
    EXPECT_EQ(refused.error().error.message, "HTTP 200: invalid reply: more than 262144 arrays and objects");
    EXPECT_EQ(refused.error().delivery, Delivery::MaybeApplied);
    // 15 MiB of empty arrays, five million of them: refused, with less than half its size built.
    const HttpReply large = arrays((std::size_t{15} << 20U) / (separator.size() + 2), separator);
    // The body exists before the peak is reset and the live bytes are read, so it counts in
    // `before`, and the difference below is what read_answer itself adds. At 15 MiB the body holds
    // 5242880 arrays with "," and 3932160 with ", ".
    dispatch::testing::reset_heap_peak();
    const std::size_t before = dispatch::testing::live_heap_bytes();
    const dispatch::Answer answer = read_answer(large);
    // The peak has to be read right after the call: the assertions that follow may allocate too,
    // and would otherwise be counted as part of reading the reply.
    const std::size_t peak = dispatch::testing::peak_heap_bytes() - before;
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().error.message, refused.error().error.message);
    // Half the body's size is the bound, about 7.5 MiB here. Building a container object for each
    // of the millions of arrays would take many times that, so the count must be stopped early.
    EXPECT_LE(peak, large.body.size() / 2) << "of a body of " << large.body.size();
  }
  // A 404's body is read the same way: one with too many containers is no answer of the function.
  HttpReply missing = arrays(kWithin + 1, ",");
  missing.status = 404;
  // The first "success" in the body is the value of status, as that member comes first. Its seven
  // bytes become "error", so the reply has the status of a function's error and the number of
  // containers is what stands in the way of reading it.
  missing.body.replace(missing.body.find("success"), 7, "error");
  // Compare with the row of the function's own not found, where a 404 with a readable error gives
  // NotFound: here the kind is Transport.
  EXPECT_EQ(read_answer(missing).error().error.kind, BridgeErrorKind::Transport);
}

// The errorMessage becomes the message without an "HTTP 560" prefix, and errorData is handed on as
// JSON text. Its code member names no kind, so the error stays Rejected.
TEST(ReadAnswer, FunctionErrorKeepsItsData) {
  const dispatch::Answer answer =
      read_answer({.status = 560,
                   .body = R"({"status":"error","errorMessage":"taken","errorData":{"code":"SLUG"},"logLines":[]})"});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().error, (backend_relay::BridgeError{.kind = BridgeErrorKind::Rejected, .message = "taken"}));
  EXPECT_EQ(answer.error().error_data, R"({"code":"SLUG"})");
}

// A function refuses with the kind its data names, so that a missing page and a stale save differ.
TEST(ReadAnswer, AFunctionErrorTakesTheKindItsDataNames) {
  // The data is pasted into the reply as raw JSON. The kind and message are what the error must
  // show; the expected message differs from "refused" just where the data supplies one of its own.
  struct Row {
    const char* reason;
    std::string data;  // empty: none
    BridgeErrorKind kind;
    std::string message;  // the errorMessage is "refused"
  };
  // The data's message is taken together with its kind: {"code":"GONE","message":"gone"} has no
  // known kind, so its message is passed over and "refused" stays. Names are matched by exact
  // case, and Transport is not taken from a function although it is a kind, because it speaks of
  // the connection and not of the command.
  const std::vector<Row> rows = {
      {"not found", R"({"kind":"NotFound","message":"no page page_9"})", BridgeErrorKind::NotFound, "no page page_9"},
      {"a stale save", R"({"kind":"Conflict","message":"revision 41 is not 42"})", BridgeErrorKind::Conflict,
       "revision 41 is not 42"},
      {"not allowed", R"({"kind":"Unauthorized","message":"not a member"})", BridgeErrorKind::Unauthorized,
       "not a member"},
      {"refused", R"({"kind":"Rejected","message":"title too long"})", BridgeErrorKind::Rejected, "title too long"},
      {"a kind without a message", R"({"kind":"NotFound"})", BridgeErrorKind::NotFound, "refused"},
      {"a message that is no string", R"({"kind":"NotFound","message":7})", BridgeErrorKind::NotFound, "refused"},
      {"no data", "", BridgeErrorKind::Rejected, "refused"},
      {"data without a kind", R"({"code":"GONE","message":"gone"})", BridgeErrorKind::Rejected, "refused"},
      {"a kind no function gives", R"({"kind":"Transport","message":"x"})", BridgeErrorKind::Rejected, "refused"},
      {"a kind in another case", R"({"kind":"notfound"})", BridgeErrorKind::Rejected, "refused"},
      {"a kind that is no string", R"({"kind":404})", BridgeErrorKind::Rejected, "refused"},
      {"data that is a string", R"("NotFound")", BridgeErrorKind::Rejected, "refused"},
      {"data that is an array", R"(["NotFound"])", BridgeErrorKind::Rejected, "refused"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    // The object is left open here, so that the errorData member can be added before the closing
    // brace.
    std::string body = R"({"status":"error","errorMessage":"refused")";
    if (!row.data.empty()) {
      body += R"(,"errorData":)" + row.data;
    }
    body += "}";
    const dispatch::Answer answer = read_answer({.status = 560, .body = body});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().error, (backend_relay::BridgeError{.kind = row.kind, .message = row.message}));
    // The data is kept even where its kind is not understood. Parsing and dumping the row's text
    // gives the compact form, with members in name order, in which the data is returned.
    EXPECT_EQ(answer.error().error_data,
              row.data.empty() ? std::nullopt : std::optional(nlohmann::json::parse(row.data).dump()));
    // The function answered, so the command was refused and not lost on the way: sending it again
    // would bring the same refusal.
    EXPECT_EQ(answer.error().delivery, Delivery::NotApplied);
    EXPECT_FALSE(answer.error().retryable);
  }
}

// A wait makes sense only together with a retry. The 503 is retryable and keeps its 3 seconds,
// which read as 3000 milliseconds; the 401 is final, so the same wait is dropped.
TEST(ReadAnswer, RetryAfterIsKeptOnlyWhereARetryFollows) {
  const auto after = std::chrono::seconds(3);
  const dispatch::Answer overloaded = read_answer({.status = 503, .body = "", .retry_after = after});
  ASSERT_FALSE(overloaded.has_value());
  EXPECT_EQ(overloaded.error().retry_after, std::chrono::milliseconds(3000));
  const dispatch::Answer refused = read_answer({.status = 401, .body = "", .retry_after = after});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().retry_after, std::nullopt);
}

TEST(ReadAnswer, TheSecretIsTakenOutBeforeTheCutAndAJsonValueStaysJson) {
  // The token holds a quote and a backslash, so its plain spelling and its spelling inside a JSON
  // string differ, and both have to be recognised in a reply.
  const std::string token = "tok\"se\\cret-7f3a";  // tok"se\cret-7f3a
  // The secret is the second argument of read_answer. The expected answer is either a value or a
  // failure, so one table covers both outcomes.
  struct Row {
    const char* reason;
    std::string secret;
    HttpReply reply;
    dispatch::Answer answer;
  };
  // Builds an expected failure of the given kind, not just Rejected. The loop compares the error
  // and its data alone, so the delivery and retry fields of this Failure play no part.
  const auto rejected = [](BridgeErrorKind kind, std::string message, std::optional<std::string> data = std::nullopt) {
    return dispatch::Answer(std::unexpected(dispatch::Failure{
        .error = {.kind = kind, .message = std::move(message)}, .error_data = std::move(data), .retryable = false}));
  };
  // In the first row the token starts at byte 1015. Replacing it before the cut leaves nine bytes
  // of the ten-byte mark, 1015 + 9 = 1024, hence "[redacted" without its bracket; cutting first
  // would have let the first nine bytes of the token through. Near the end, ö is C3 B6 in UTF-8.
  // Read as ISO-8859-1 and written again as UTF-8, those two bytes become C3 83 C2 B6, and a lone
  // F6 becomes C3 B6, so the secret must be found in these spellings as well.
  const std::vector<Row> rows = {
      {"a plain body cut inside the secret",
       token,
       {.status = 400, .body = std::string(1015, 'x') + token + std::string(100, 'y')},
       rejected(BridgeErrorKind::Rejected, "HTTP 400: " + std::string(1015, 'x') + "[redacted")},
      {"a plain body quoting the secret as JSON",
       token,
       {.status = 401, .body = R"({"error":"bad token tok\"se\\cret-7f3a"})"},
       rejected(BridgeErrorKind::Unauthorized, R"(HTTP 401: {"error":"bad token [redacted]"})")},
      {"a value echoing the secret escaped",
       token,
       {.status = 200, .body = R"({"status":"success","value":{"echo":"Bearer tok\"se\\cret-7f3a","n":1}})"},
       R"({"echo":"Bearer [redacted]","n":1})"},
      {"a value echoing the secret in \\u escapes",
       "tok-1",
       {.status = 200, .body = R"({"status":"success","value":["\u0074\u006f\u006b\u002d\u0031"]})"},
       R"(["[redacted]"])"},
      {"a value holding JSON text that holds the secret",
       token,
       {.status = 200, .body = R"({"status":"success","value":"{\"t\":\"tok\\\"se\\\\cret-7f3a\"}"})"},
       R"("{\"t\":\"[redacted]\"}")"},
      {"a short secret leaves numbers and literals alone",
       "1",
       {.status = 200, .body = R"({"status":"success","value":{"ok":1,"t":true,"s":"a1b","1":[1,"1"]}})"},
       R"({"[redacted]":[1,"[redacted]"],"ok":1,"s":"a[redacted]b","t":true})"},
      {"member names that meet once redacted stay apart",
       "1",
       {.status = 200, .body = R"({"status":"success","value":{"x1":1,"x[redacted]":2}})"},
       R"j({"x[redacted]":1,"x[redacted] (2)":2})j"},
      {"a function error's message and data",
       token,
       {.status = 560,
        .body = R"({"status":"error","errorMessage":"no tok\"se\\cret-7f3a","errorData":{"tok\"se\\cret-7f3a":1}})"},
       rejected(BridgeErrorKind::Rejected, "no [redacted]", R"({"[redacted]":1})")},
      {"the status is read before anything is redacted",
       "success",
       {.status = 200, .body = R"({"status":"success","value":"success"})"},
       R"("[redacted]")"},
      {"no secret, nothing redacted", "", {.status = 200, .body = R"({"status":"success","value":"tok"})"}, R"("tok")"},
      {"a compact value with the secret in a text",
       "tok-1",
       {.status = 200, .body = R"({"status":"success","value":{"a":"x tok-1 y","b":2}})"},
       R"({"a":"x [redacted] y","b":2})"},
      {"a compact value with the secret in a name, which then comes first",
       "tok",
       {.status = 200, .body = R"({"status":"success","value":{"a":1,"tok":2}})"},
       R"({"[redacted]":2,"a":1})"},
      {"a compact value echoing a UTF-8 secret read as ISO-8859-1",
       "t\xC3\xB6k-1",  // tök-1
       {.status = 200, .body = "{\"status\":\"success\",\"value\":{\"a\":\"x t\xC3\x83\xC2\xB6k-1 y\"}}"},
       R"({"a":"x [redacted] y"})"},
      {"a compact value's member name echoing a UTF-8 secret read as ISO-8859-1",
       "t\xC3\xB6k-1",
       {.status = 200, .body = "{\"status\":\"success\",\"value\":{\"t\xC3\x83\xC2\xB6k-1\":1,\"b\":2}}"},
       R"({"[redacted]":1,"b":2})"},
      {"a compact value echoing a secret that is not UTF-8 as ISO-8859-1",
       "t\xF6k-1",
       {.status = 200, .body = "{\"status\":\"success\",\"value\":[\"t\xC3\xB6k-1\"]}"},
       R"(["[redacted]"])"},
      {"a compact value echoing a secret that is not UTF-8 with U+FFFD",
       "t\xF6k-1",
       {.status = 200, .body = "{\"status\":\"success\",\"value\":{\"t\xEF\xBF\xBDk-1\":\"t\xEF\xBF\xBDk-1\"}}"},
       R"({"[redacted]":"[redacted]"})"},
      {"a secret across a compact value's punctuation is in no text",
       R"(1,"b)",
       {.status = 200, .body = R"({"status":"success","value":{"a":1,"b":2}})"},
       R"({"a":1,"b":2})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    // Redaction can change the order of members: "tok" follows "a", but "[redacted]" sorts before
    // it, as "[" is a smaller byte than any lower-case letter. Two names that become equal are
    // told apart by " (2)", so neither value is lost.
    const dispatch::Answer answer = read_answer(row.reply, row.secret);
    // Both sides must agree on success or failure first, since the branches below read the value
    // or the error of each without asking again.
    ASSERT_EQ(answer.has_value(), row.answer.has_value());
    if (answer) {
      EXPECT_EQ(*answer, *row.answer);
      // A replacement made across quotes or escapes would spoil the text, so the result is parsed
      // once more in addition to being compared.
      EXPECT_TRUE(nlohmann::json::accept(*answer)) << *answer;
    } else {
      EXPECT_EQ(answer.error().error, row.answer.error().error);
      EXPECT_EQ(answer.error().error_data, row.answer.error().error_data);
    }
  }
}

// What a full parse of a success reply gives: the value written compact, members in name order; nothing
// for any other reply (read_answer must then fail).
std::optional<std::string> parsed_success_value(const std::string& body) {
  if (body.find('\0') != std::string::npos) {
    return std::nullopt;  // JSON text holds no NUL byte, though the parser stops at one
  }
  // With exceptions turned off, the parser gives a discarded value for text that is not JSON,
  // which the next line turns into "nothing expected".
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return std::nullopt;
  }
  const auto status = parsed.find("status");
  // A status of another type, such as a number, compares unequal to the text and is refused here
  // too. If a member name occurs twice, the parser keeps the last, so a "success" followed by a
  // second status of "error" is no success.
  if (status == parsed.end() || *status != "success") {
    return std::nullopt;
  }
  const auto value = parsed.find("value");
  // Indent -1 writes the value compact, false keeps characters beyond ASCII as they are, and the
  // replace handler stops dump from throwing on malformed UTF-8. The members come out in name
  // order because the library's default object is a sorted map.
  return value == parsed.end() ? "null" : value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Compact replies are read from their text without a parse; whatever a reply is, the value is the one a
// full parse gives. Checked on replies written in many ways, and on each of them cut short at every byte
// and with each byte replaced by bytes that change its meaning.
TEST(ReadAnswer, ASuccessValueIsTheFullParsesHoweverTheReplyIsWritten) {
  // Many of these values do not come back as they were written: 1e3 is dumped as 1000.0, 1.50 as
  // 1.5, {"b":1,"a":2} with its members swapped, and 18446744073709551616, which is 2 to the 64th,
  // as a floating-point number. The name "a" sorts before "a " and "a!", although the quote that
  // ends it is a greater byte than a space or "!". The last two, 01 and +1, are no JSON at all.
  const std::vector<std::string> values = {
      R"({"id":"p1","n":2})",
      R"({"a":{"b":[1,-2,0,true,false,null,"",{}],"c":[]},"d":"第一页 é"})",
      R"(123456789012345678)",
      R"(-123456789012345678)",
      R"(1234567890123456789)",
      R"(18446744073709551616)",
      R"(-0)",
      R"([0,-0])",
      R"(1e3)",
      R"(2E-2)",
      R"(1.50)",
      R"(10.0)",
      R"({"b":1,"a":2})",
      R"({"seq":2,"path":"pages:create","key":"k1"})",
      R"({"a!":1,"a":2,"a ":3})",
      R"({"z":[{"y":1,"x":2},[{"w":{}}]],"a":{"c":{"e":1,"d":2},"b":3},"m":{"b":{},"a":[]}})",
      R"({"a":1,"a":2})",
      R"([{"k":{"b":1,"b":2}}])",
      R"({"B":1,"a":2,"é":3,"z":4})",
      R"({"é":1,"z":2})",
      R"("tab\tquote\"slash\/u\u0041")",
      R"("\ud83d\ude00")",
      "\"\xC3\xA9\xE4\xB8\x80\xF0\x9F\x98\x80\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\x7F\"",
      R"( [ 1 , 2 ] )",
      R"(01)",
      R"(+1)",
  };
  // These bodies vary the reply around the value: the order of its members, repeated and escaped
  // names, other members beside the value, white space at the end, and an array where an object is
  // due.
  std::vector<std::string> bodies = {
      R"({"status":"success"})",
      R"({"status":"success","value":1,"logLines":["[LOG] \"quoted\""]})",
      R"({"logLines":[],"value":{"b":1,"a":2},"status":"success"})",
      R"({"status":"success","value":1,"value":2})",
      R"({"status":"error","status":"success","value":1})",
      R"({"status":"success","status":"error","value":1})",
      R"({"status":"succ\u0065ss","value":1})",
      R"({"status":"success","valu\u0065":1})",
      R"({"status":"success","value":1,"other":{"b":1,"b":2}})",
      R"({"status":"error","errorMessage":"no"})",
      R"({"status":"success","value":1}  )",
      R"([{"status":"success","value":1}])",
      R"({})",
  };
  // Each value stands between other members, so that a reader which misjudges where the value ends
  // runs into logLines.
  for (const std::string& value : values) {
    bodies.push_back(R"({"status":"success","value":)" + value + R"(,"logLines":[]})");
  }
  // Sixteen bytes that carry meaning in JSON or UTF-8, and a NUL, which is added as a char because
  // a literal would end there when turned into a string.
  const std::string replacements = std::string("\"\\,:{}[]0-. e\x80\xBF\xC3") + '\0';
  std::size_t read = 0;
  // An ASSERT in a lambda leaves just the lambda, so after a mismatch the remaining replies are
  // still checked. The body is streamed to show which variant was at fault.
  const auto check = [&](const std::string& body) {
    const std::optional<std::string> expected = parsed_success_value(body);
    const dispatch::Answer answer = read_answer({.status = 200, .body = body});
    ASSERT_EQ(answer.has_value(), expected.has_value()) << body;
    if (expected) {
      ASSERT_EQ(*answer, *expected) << body;
      ++read;
    }
  };
  for (const std::string& body : bodies) {
    // The bound is inclusive, so the last round checks the body uncut. A body of n bytes gives n +
    // 1 cuts and 17 * n replacements: {} gives 3 and 34.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      check(body.substr(0, cut));
    }
    for (std::size_t at = 0; at < body.size(); ++at) {
      for (const char replacement : replacements) {
        // Each replacement starts from the unchanged body, so a variant differs from it in one
        // byte at most.
        std::string changed = body;
        changed[at] = replacement;
        check(changed);
      }
    }
  }
  // If both readers refused everything they would agree as well, so the test also asks for more
  // successes than there are bodies.
  EXPECT_GT(read, bodies.size());  // many of the changed replies are still answers
}

TEST(ReadAnswer, DeliveryNames) {
  EXPECT_EQ(to_string(Delivery::NotApplied), "NotApplied");
  EXPECT_EQ(to_string(Delivery::MaybeApplied), "MaybeApplied");
}

}  // namespace
