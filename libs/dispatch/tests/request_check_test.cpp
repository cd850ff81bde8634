#include "dispatch/request_check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend_relay/read_path.hpp"
#include "backend_relay/write_path.hpp"
#include "varnel_test_support/context.hpp"

namespace {

using backend_relay::BridgeErrorKind;

struct Case {
  std::string text;
  bool accepted;
};

TEST(RequestCheck, FunctionPaths) {
  const Case cases[] = {
      {"pages:create", true},
      {"blocks:list_by_page", true},
      {"_m:_f9", true},
      {"admin/pages:create", true},
      {"a/b/c:d", true},
      {"", false},
      {"pages", false},
      {":create", false},
      {"pages:", false},
      {"pages:create:again", false},
      {"9pages:create", false},
      {"pages:9create", false},
      {"pages:cre-ate", false},
      {"pages :create", false},
      {"/pages:create", false},
      {"admin//pages:create", false},
      {"admin/:create", false},
      {"pages:create\n", false},
      {std::string("pages:cre\0ate", 12), false},
      {"p\xC3\xA4ges:create", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dispatch::is_function_path(c.text), c.accepted) << c.text;
  }
}

TEST(RequestCheck, OneJsonObject) {
  const Case cases[] = {
      {"{}", true},
      {R"({"kind":"command","name":"create_page","n":[1,2.5e3,null,true]})", true},
      {" \t\r\n{\"a\":{\"b\":[]}} \n", true},
      {"{\"t\":\"\xE4\xB8\xAD \\ud83d\\ude00\"}", true},
      {"", false},
      {"   ", false},
      {"[]", false},
      {"\"text\"", false},
      {"null", false},
      {"{}, \"path\":\"other:function\"", false},
      {"{} {}", false},
      {"{\"a\":1", false},
      {"{\"a\":1,}", false},
      {"{'a':1}", false},
      {"{\"a\":1} // note", false},
      {std::string("{}\0{}", 5), false},
      {std::string("{\"a\":\"x\0y\"}", 11), false},
      {"{\"a\":\"\xC3\"}", false},
      {"{\"a\":\"\xED\xA0\x80\"}", false},
      {"{\"a\":\"\\ud800\"}", false},
      {"{\"a\":\"\\udc00x\"}", false},
      {"\xEF\xBB\xBF{}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dispatch::is_json_object(c.text), c.accepted) << c.text;
  }
}

// The function a stored body names: its own top-level "path", and only a function path.
TEST(RequestCheck, TheFunctionABodyCalls) {
  struct Row {
    std::string body;
    std::optional<std::string> function;
  };
  const Row rows[] = {
      {R"({"path":"pages:create","args":{"path":"other:fn"},"format":"json"})", "pages:create"},
      {R"( {"args":{},"path":"admin/pages:create"} )", "admin/pages:create"},
      {R"({"args":{"path":"pages:create"}})", std::nullopt},  // only the top level counts
      {R"({"path":"pages create"})", std::nullopt},
      {R"({"path":"pages:create\n"})", std::nullopt},
      {R"({"path":7})", std::nullopt},
      {R"({"path":"pages:create")", std::nullopt},  // cut short
      {R"(["pages:create"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(dispatch::body_function(row.body), row.function) << row.body;
  }
}

TEST(RequestCheck, WhatTheBridgeBuildsPassesAndAnOddRecordIsNamedWithoutItsValue) {
  const auto context = varnel_test_support::typical_context();
  const wire_contract::CommandEnvelope<wire_contract::CreatePage> command{.name = "not_routed", .command_id = "c1"};
  const auto written = backend_relay::build_write_pipeline(context, command);
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(dispatch::check_request(written->mutation).has_value());
  const wire_contract::QueryEnvelope<wire_contract::GetPage> query{.name = "get_page"};
  const auto read = backend_relay::build_query_request(context, query);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(dispatch::check_request(*read).has_value());

  auto odd_payload = written->mutation;
  odd_payload.payload_json = R"({}, "path":"secret:exfiltrate")";
  const auto refused_payload = dispatch::check_request(odd_payload);
  ASSERT_FALSE(refused_payload.has_value());
  EXPECT_EQ(refused_payload.error().kind, BridgeErrorKind::Validation);
  EXPECT_EQ(refused_payload.error().message, "not sent: payload_json is not one JSON object");

  auto odd_name = *read;
  odd_name.function_name = "pages:get\"secret";
  const auto refused_name = dispatch::check_request(odd_name);
  ASSERT_FALSE(refused_name.has_value());
  EXPECT_EQ(refused_name.error().kind, BridgeErrorKind::Validation);
  EXPECT_EQ(refused_name.error().message, "not sent: function_name is not a function path (module:function)");

  // A prepared request is checked, then its body.
  dispatch::PreparedCommand prepared{.written = *written, .body = R"({"path":"commands:unknown","args":{}})"};
  EXPECT_TRUE(dispatch::check_request(prepared).has_value());
  prepared.body = R"({"path":"commands:unknown"}, {"path":"secret:exfiltrate"})";
  EXPECT_EQ(dispatch::check_request(prepared).error().message, "not sent: body is not one JSON object");
  prepared.written.mutation = odd_payload;
  EXPECT_EQ(dispatch::check_request(prepared).error().message, "not sent: payload_json is not one JSON object");
  const dispatch::PreparedQuery prepared_query{.request = *read, .body = ""};
  EXPECT_EQ(dispatch::check_request(prepared_query).error().message, "not sent: body is not one JSON object");
}

TEST(RequestCheck, ATokenIsSentOnlyWhenItIsAHeaderValueAndIsNeverNamedInTheError) {
  const std::string control_character = ": it holds a control character or a line break";
  struct Row {
    const char* reason;
    std::optional<std::string> token;
    std::optional<std::string> wrong;  // none: accepted
  };
  const std::string jwt_like = "eyJhbGciOiJIUzI1NiJ9." + std::string(8000, 'a') + ".sig-_~+/=";
  const std::vector<Row> rows = {
      {"no token", std::nullopt, std::nullopt},
      {"a bearer token", "tok-SECRET-91c4", std::nullopt},
      {"a JSON Web Token", jwt_like, std::nullopt},
      {"the longest", std::string(dispatch::kMaxTokenBytes, 'x'), std::nullopt},
      {"a space inside", "tok en", std::nullopt},
      {"quotation marks and reverse solidi", "tok\"se\\cret", std::nullopt},
      {"bytes 0x80-0xFF, not UTF-8", "tok\xE9\xFF\x80", std::nullopt},
      {"an empty token", "", std::nullopt},
      {"one byte too long", std::string(dispatch::kMaxTokenBytes + 1, 'x'), ": it is longer than 8192 bytes"},
      {"a header injected", "secret \r\n X-Injected: yes", control_character},
      {"a request smuggled", "s\r\nContent-Length: 0\r\n\r\nPOST /api/mutation HTTP/1.1\r\nHost: x\r\n\r\n",
       control_character},
      {"a bare line feed", "secret\nX: y", control_character},
      {"a bare carriage return", "secret\rX: y", control_character},
      {"a tab", "sec\tret", control_character},
      {"a NUL byte", std::string("sec\0ret", 7), control_character},
      {"DEL", "sec\x7Fret", control_character},
      {"a space in front", " secret", ": it starts or ends with a space"},
      {"a space behind", "secret ", ": it starts or ends with a space"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    const auto checked = dispatch::check_auth_token(row.token);
    if (!row.wrong) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind, BridgeErrorKind::Validation);
    EXPECT_EQ(checked.error().message, "not sent: auth_token is not a valid header value" + *row.wrong);
  }

  // The request checks and the token's, in that order, in the one check the Sender and the relay run.
  auto context = varnel_test_support::typical_context();
  const wire_contract::CommandEnvelope<wire_contract::CreatePage> command{.name = "create_page", .command_id = "c1"};
  dispatch::PreparedCommand prepared{.written = *backend_relay::build_write_pipeline(context, command),
                                     .body = R"({"path":"pages:create","args":{},"format":"json"})"};
  const wire_contract::QueryEnvelope<wire_contract::GetPage> query{.name = "get_page"};
  const dispatch::PreparedQuery read{.request = *backend_relay::build_query_request(context, query),
                                     .body = R"({"path":"pages:get","args":{},"format":"json"})"};
  EXPECT_TRUE(dispatch::check_sendable(context, prepared).has_value());
  EXPECT_TRUE(dispatch::check_sendable(context, read).has_value());
  context.auth_token = "a\r\nb";
  EXPECT_EQ(dispatch::check_sendable(context, prepared).error().message,
            "not sent: auth_token is not a valid header value" + control_character);
  EXPECT_EQ(dispatch::check_sendable(context, read).error().message,
            "not sent: auth_token is not a valid header value" + control_character);
  prepared.written.mutation.payload_json = "[]";
  EXPECT_EQ(dispatch::check_sendable(context, prepared).error().message,
            "not sent: payload_json is not one JSON object");
  prepared.written.mutation.payload_json = "{}";
  prepared.body = "[]";
  EXPECT_EQ(dispatch::check_sendable(context, prepared).error().message, "not sent: body is not one JSON object");
}

}  // namespace
