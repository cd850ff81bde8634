/*
 * Checks how build_query_request turns a context and a query envelope into either a request or a
 * validation error. The function is chosen by the envelope's name, and the identifiers and the
 * JSON payload line come from the context. The envelope's own payload must have no influence. Most
 * tests start from a fresh typical context, change one thing and compare the outcome with a fixed
 * value or a baseline. The last test fixes the error messages and the order in which the checks
 * run.
 */
#include "backend_relay/read_path.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "test_support.hpp"

namespace backend_relay {
namespace {

using namespace backend_relay::testing;
using wire_contract::GetPage;
using wire_contract::GetPageContent;
using wire_contract::GetPageMeta;
using wire_contract::QueryEnvelope;

// The sample read context: the typical context's identifiers.
BridgeContext read_context() { return typical_context(); }

TEST(QueryRequestTest, GetPageGivesTheSampleRequest) {
  const auto request = build_query_request(read_context(), query_named("get_page", GetPage{.page_id = "page_1"}));
  // The assertion has to be fatal, because reading the value of an expected that holds an error is
  // undefined behaviour.
  ASSERT_TRUE(request.has_value()) << request.error();
  // Comparing the whole struct means that a new field filled from the context must be added here
  // too. Tenant and source are expected only inside payload_json.
  EXPECT_EQ(*request, (ConvexQueryRequest{
                          .function_name = "pages:get",
                          .deployment_id = "dep_1",
                          .project_id = "proj_1",
                          .workspace_id = "ws_1",
                          .request_id = "req_1",
                          .trace_id = "trace_1",
                          .actor_id = "user_1",
                          .payload_json = R"({"kind":"query","name":"get_page","request_id":"req_1",)"
                                          R"("trace_id":"trace_1","deployment_id":"dep_1","project_id":"proj_1",)"
                                          R"("workspace_id":"ws_1","tenant_id":"tenant_1","actor_id":"user_1",)"
                                          R"("source":{"channel":"cli","client":"varnel-cli"}})",
                      }));
}

TEST(QueryRequestTest, RoutesByNameAloneWhateverThePayload) {
  const BridgeContext context = read_context();
  // The lambda is generic because each payload type makes a different envelope type. A failed
  // ASSERT inside it returns from this call alone, so the remaining checks still run; this also
  // requires the lambda to return void.
  const auto check = [&](const auto& query, const char* function) {
    SCOPED_TRACE(query.name);
    const auto request = build_query_request(context, query);
    ASSERT_TRUE(request.has_value()) << request.error();
    EXPECT_EQ(request->function_name, function);
    EXPECT_EQ(request->workspace_id, "ws_1");
    // The payload keeps the caller's name even when the function is the fallback: " get_page" goes
    // to queries:unknown but is still reported with its leading space.
    EXPECT_EQ(parse_json(request->payload_json)["name"], query.name);
  };
  check(query_named("documents.meta.get", GetPageMeta{.page_id = "page_1", .workspace_id = "ws_1"}),
        "documents:getMeta");
  check(query_named("documents.content.get", GetPageContent{.page_id = "page_1", .workspace_id = "ws_1"}),
        "documents:getContent");
  // From here on the payload types no longer fit the names, and some are left empty, yet the route
  // still follows the name.
  check(query_named("documents.meta.get", GetPage{.page_id = "page_1"}), "documents:getMeta");
  check(query_named("list_page_blocks", GetPage{}), "blocks:list_by_page");
  check(query_named("search_pages", GetPageMeta{}), "search:pages");
  check(query_named("search_blocks", GetPageContent{}), "search:blocks");
  // An unknown name is not an error: a request is still built, addressed to queries:unknown.
  check(query_named("Get_page"), "queries:unknown");
  check(query_named(" get_page"), "queries:unknown");
  check(query_named("pages:get"), "queries:unknown");
  check(query_named("create_page"), "queries:unknown");
}

TEST(QueryRequestTest, ThePayloadIsNeverRead) {
  const BridgeContext context = read_context();
  // This payload names workspace ws_demo, whereas the context says ws_1. Any use of the payload
  // would make this request differ from the two built next, one with empty fields and one with
  // another payload type.
  const auto with_demo = build_query_request(
      context, query_named("documents.meta.get", GetPageMeta{.page_id = "page_7", .workspace_id = "ws_demo"}));
  const auto without = build_query_request(context, query_named("documents.meta.get", GetPageMeta{}));
  const auto other_type = build_query_request(context, query_named("documents.meta.get", GetPage{.page_id = "p"}));
  ASSERT_TRUE(with_demo.has_value());
  // Equality of two expected values covers the whole request, including the JSON text.
  EXPECT_EQ(with_demo, without);
  EXPECT_EQ(with_demo, other_type);
  EXPECT_EQ(with_demo->workspace_id, "ws_1");
  for (const char* payload_text : {"ws_demo", "page_7"}) {
    EXPECT_EQ(with_demo->payload_json.find(payload_text), std::string::npos);
  }
}

// Absent and empty must remain distinct both in the request field and in the JSON. An empty actor
// or source is accepted, unlike an empty request_id or trace_id, which is refused.
TEST(QueryRequestTest, OptionalsAreCopiedAsTheyAre) {
  using Query = QueryEnvelope<GetPage>;
  const struct {
    const char* reason;
    std::function<void(BridgeContext&)> change;
    // The workspace the request must hold after the change; the other expectations are read from
    // the changed context itself.
    std::optional<std::string> workspace_id;
  } cases[] = {
      {"absent workspace stays absent", [](BridgeContext& x) { x.workspace_id.reset(); }, std::nullopt},
      {"present empty workspace stays present", [](BridgeContext& x) { x.workspace_id = ""; }, ""},
      {"empty actor passes", [](BridgeContext& x) { x.actor_id = ""; }, "ws_1"},
      {"empty source texts pass", [](BridgeContext& x) { x.source_channel = x.source_client = ""; }, "ws_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    BridgeContext context = read_context();
    c.change(context);
    const auto request = build_query_request(context, Query{.name = "get_page"});
    ASSERT_TRUE(request.has_value()) << request.error();
    EXPECT_EQ(request->workspace_id, c.workspace_id);
    EXPECT_EQ(request->actor_id, context.actor_id);
    const auto json = parse_json(request->payload_json);
    // An absent workspace has to appear as null, and a present empty one as "".
    EXPECT_EQ(json["workspace_id"], json_of(c.workspace_id));
    EXPECT_EQ(json["actor_id"], context.actor_id);
    EXPECT_EQ(json["source"]["channel"], context.source_channel);
    EXPECT_EQ(json["source"]["client"], context.source_client);
  }
}

TEST(QueryRequestTest, UnreadContextFieldsChangeNothing) {
  // The baseline is built once, and each case must reproduce it exactly, so a field that starts to
  // influence the request shows up here.
  const auto expected = build_query_request(read_context(), query_named("get_page"));
  ASSERT_TRUE(expected.has_value());
  const struct {
    const char* reason;
    // Only texts that end up in the request are checked for UTF-8, so a lone FF in actor type,
    // session or idempotency key passes. If a query starts to render one of these fields, its case
    // must move to the failure test.
    std::function<void(BridgeContext&)> change;
  } cases[] = {
      {"flags",
       [](BridgeContext& x) {
         x.validate_only = true;
         x.dry_run = true;
       }},
      {"no idempotency key", [](BridgeContext& x) { x.idempotency_key.reset(); }},
      {"no session", [](BridgeContext& x) { x.session_id.reset(); }},
      {"no auth token", [](BridgeContext& x) { x.auth_token.reset(); }},
      {"other actor type", [](BridgeContext& x) { x.actor_type = "robot"; }},
      {"unread fields are never checked for UTF-8",
       [](BridgeContext& x) { x.actor_type = x.session_id.emplace() = x.idempotency_key.emplace() = "\xFF"; }},
      {"ill-formed auth token", [](BridgeContext& x) { x.auth_token = "\xC0"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    BridgeContext context = read_context();
    c.change(context);
    // The context is a fresh copy for each case, so changes do not add up.
    EXPECT_EQ(build_query_request(context, query_named("get_page")), expected);
  }
  EXPECT_EQ(expected->payload_json.find(kToken), std::string::npos);
}

// The plain field keeps the five bytes of us"er, while the JSON text puts a backslash before the
// mark. Escaping the field as well would change the actor's identity.
TEST(QueryRequestTest, QuotationMarkInActorIsEscapedInJsonOnly) {
  BridgeContext context = read_context();
  context.actor_id = "us\"er";
  const auto request = build_query_request(context, query_named("get_page"));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->actor_id, "us\"er");
  // The raw text is searched because parsing would undo the escape under test.
  EXPECT_NE(request->payload_json.find(R"("actor_id":"us\"er")"), std::string::npos);
}

// Blank means empty or made up of spaces and tabs, and applies to name, request_id and trace_id.
// These blank checks come before the UTF-8 checks, so the message a caller sees depends on that
// order.
TEST(QueryRequestTest, FailuresWithTheirMessagesInOrder) {
  using Query = QueryEnvelope<GetPage>;
  // The first two bytes of a three-byte sequence. The payload functions alone would replace them
  // with U+FFFD; here they must be refused before a request is made.
  const std::string bad = "\xE2\x82";
  const struct {
    const char* reason;
    // The lambdas that use bad capture it by reference, which works because it outlives the table.
    std::function<void(BridgeContext&, Query&)> change;
    const char* message;
  } cases[] = {
      {"blank name", [](BridgeContext&, Query& q) { q.name = " \t"; }, "query name 不能为空"},
      {"blank request", [](BridgeContext& x, Query&) { x.request_id = "  \t"; }, "request_id 不能为空"},
      {"blank trace", [](BridgeContext& x, Query&) { x.trace_id = ""; }, "trace_id 不能为空"},
      {"name first",
       [](BridgeContext& x, Query& q) {
         // With both texts blank, the name is reported and the request_id error does not appear.
         q.name = "";
         x.request_id = "";
       },
       "query name 不能为空"},
      {"ill-formed name", [&](BridgeContext&, Query& q) { q.name = bad; }, "query name 不是有效的 UTF-8"},
      {"ill-formed deployment", [&](BridgeContext& x, Query&) { x.deployment_id = bad; },
       "deployment_id 不是有效的 UTF-8"},
      {"ill-formed project", [&](BridgeContext& x, Query&) { x.project_id = bad; }, "project_id 不是有效的 UTF-8"},
      {"ill-formed workspace", [&](BridgeContext& x, Query&) { x.workspace_id = bad; },
       "workspace_id 不是有效的 UTF-8"},
      {"ill-formed request", [&](BridgeContext& x, Query&) { x.request_id = bad; }, "request_id 不是有效的 UTF-8"},
      {"ill-formed trace", [&](BridgeContext& x, Query&) { x.trace_id = bad; }, "trace_id 不是有效的 UTF-8"},
      {"ill-formed actor", [&](BridgeContext& x, Query&) { x.actor_id = bad; }, "actor_id 不是有效的 UTF-8"},
      {"ill-formed tenant", [&](BridgeContext& x, Query&) { x.tenant_id = bad; }, "tenant_id 不是有效的 UTF-8"},
      {"ill-formed channel", [&](BridgeContext& x, Query&) { x.source_channel = bad; },
       "source_channel 不是有效的 UTF-8"},
      {"ill-formed client", [&](BridgeContext& x, Query&) { x.source_client = bad; }, "source_client 不是有效的 UTF-8"},
      {"blank before ill-formed",
       [&](BridgeContext& x, Query& q) {
         // The name comes first among the blank checks, but its fault is one of encoding, so the
         // blank trace_id wins. Checking each field completely before the next would report the
         // name instead.
         q.name = bad;
         x.trace_id = " ";
       },
       "trace_id 不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    BridgeContext context = read_context();
    Query query = query_named("get_page");
    c.change(context, query);
    // The whole message must match, not just a part. The helper's fatal assertion leaves only the
    // helper, so later cases still run.
    expect_validation_error(build_query_request(context, query), c.message);
  }
}

}  // namespace
}  // namespace backend_relay
