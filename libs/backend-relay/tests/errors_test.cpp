/*
 * Pins down the texts made from errors and requests: the kind names, the diagnostic form of an
 * error, and the JSON body that convex_http_body wraps around a built request. Kinds and errors
 * are checked through both to_string and the stream operator, which must agree.
 */
#include "backend_relay/types.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "backend_relay/convex_http.hpp"
#include "backend_relay/read_path.hpp"
#include "backend_relay/write_path.hpp"
#include "test_support.hpp"

namespace backend_relay {
namespace {

using namespace backend_relay::testing;

TEST(BridgeErrorTest, KindsAreNamedInOrder) {
  const char* const names[] = {"Validation", "Unauthorized", "Conflict", "NotFound", "Transport", "Rejected"};
  // The cast ties each name to an enum value from 0 to 5, so a kind moved in either the enum or
  // the name table fails here.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    const auto kind = static_cast<BridgeErrorKind>(i);
    EXPECT_EQ(to_string(kind), names[i]);
    std::ostringstream out;
    out << kind;
    EXPECT_EQ(out.str(), names[i]);
  }
}

TEST(BridgeErrorTest, ValidationHoldsItsMessage) {
  const BridgeError error = BridgeError::validation("request_id 不能为空");
  EXPECT_EQ(error, (BridgeError{.kind = BridgeErrorKind::Validation, .message = "request_id 不能为空"}));
  // The message is the same and only the kind differs, so equality must compare the kind too.
  EXPECT_NE(error, (BridgeError{.kind = BridgeErrorKind::Rejected, .message = "request_id 不能为空"}));
}

// Non-ASCII text stays as it is, a quote, a newline and a backslash are each escaped, and an empty
// message still gets its quotes.
TEST(BridgeErrorTest, DiagnosticFormQuotesAndEscapesTheMessage) {
  const struct {
    BridgeError error;
    const char* text;
  } cases[] = {
      {BridgeError::validation("request_id 不能为空"),
       R"(BridgeError { kind: Validation, message: "request_id 不能为空" })"},
      {BridgeError{.kind = BridgeErrorKind::Transport, .message = "said \"no\"\n\\"},
       R"(BridgeError { kind: Transport, message: "said \"no\"\n\\" })"},
      {BridgeError{.kind = BridgeErrorKind::NotFound, .message = ""}, R"(BridgeError { kind: NotFound, message: "" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_string(c.error), c.text);
    std::ostringstream out;
    out << c.error;
    EXPECT_EQ(out.str(), c.text);
  }
}

TEST(ConvexHttpBodyTest, WrapsThePayloadAsTheArgument) {
  const auto request = build_query_request(typical_context(), query_named("get_page"));
  ASSERT_TRUE(request.has_value());
  const std::string body = convex_http_body(*request);
  EXPECT_EQ(body, R"({"path":"pages:get","args":)" + request->payload_json + R"(,"format":"json"})");
  const auto parsed = parse_json(body);
  EXPECT_EQ(keys_of(parsed), (std::vector<std::string>{"path", "args", "format"}));
  // Holds only if the payload is embedded as a JSON value; a quoted string containing it would
  // parse differently.
  EXPECT_EQ(parsed["args"], parse_json(request->payload_json));

  const auto mutation = build_write_request(typical_context(), command_named("create_page"));
  ASSERT_TRUE(mutation.has_value());
  EXPECT_EQ(parse_json(convex_http_body(*mutation))["path"], "pages:create");
  EXPECT_EQ(kConvexMutationPath, "/api/mutation");
  EXPECT_EQ(kConvexQueryPath, "/api/query");
}

}  // namespace
}  // namespace backend_relay
