/*
 * Checks how build_write_request turns a context and a command envelope into a
 * ConvexMutationRequest, or into an error with a fixed message. Blank checks come first and UTF-8
 * checks second; a command that passes both is routed by its name. The request's workspace and key
 * are resolved between envelope and context, while payload_json describes the context's own
 * values. Other tests edit inputs that must not matter and expect an identical request, or look
 * for text that must not appear in the output.
 */
#include "backend_relay/write_path.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "test_support.hpp"

namespace backend_relay {
namespace {

using namespace backend_relay::testing;
using wire_contract::CommandEnvelope;
using wire_contract::CreatePage;
using wire_contract::TargetRef;

// The adjacent raw literals join into one line of JSON without line breaks. It is compared as
// text, so key order and spacing count: a new, moved or renamed key in the writer has to be
// repeated here.
const std::string kTypicalCommandJson =
    R"({"kind":"command","name":"create_page","request_id":"req_1","trace_id":"trace_1",)"
    R"("deployment_id":"dep_1","project_id":"proj_1","workspace_id":"ws_1","tenant_id":"tenant_1",)"
    R"("idempotency_key":"idem_ctx","actor":{"type":"human","id":"user_1","session_id":"session_1"},)"
    R"("source":{"channel":"cli","client":"varnel-cli"}})";

TEST(WriteRequestTest, CreatePageUnderTheTypicalContext) {
  // The title, and the reason and refs set below, appear nowhere in the expected request.
  // payload_json carries the command's name and the context, not the page to be created.
  auto command = command_named("create_page", CreatePage{.title = "第一页"});
  // Differs from the context's key so that the two can be told apart: the request's
  // idempotency_key becomes idem_cmd, while payload_json keeps idem_ctx.
  command.idempotency_key = "idem_cmd";
  command.target = TargetRef{.workspace_id = "ws_1"};
  command.reason = "初始化页面";
  command.refs = {"checklist:c3"};

  const auto request = build_write_request(typical_context(), command);
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(*request, (ConvexMutationRequest{
                          .function_name = "pages:create",
                          .deployment_id = "dep_1",
                          .project_id = "proj_1",
                          .workspace_id = "ws_1",
                          .request_id = "req_1",
                          .trace_id = "trace_1",
                          .idempotency_key = "idem_cmd",
                          .actor_id = "user_1",
                          .payload_json = kTypicalCommandJson,
                      }));
}

// The function is chosen by the exact text of the name. A name without a route is not an error:
// the request is still built, with commands:unknown as its function, and payload_json keeps the
// name as given.
TEST(WriteRequestTest, RoutesByNameWhateverThePayload) {
  const BridgeContext context = typical_context();
  // Generic because a different payload type makes a different CommandEnvelope type, so these
  // commands could not share one plain array as the rows of other tests do.
  const auto check = [&](const auto& command, const char* function) {
    SCOPED_TRACE(command.name);
    const auto request = build_write_request(context, command);
    ASSERT_TRUE(request.has_value()) << request.error();
    EXPECT_EQ(request->function_name, function);
    EXPECT_EQ(request->workspace_id, "ws_1");
    EXPECT_EQ(parse_json(request->payload_json)["name"], command.name);
  };
  check(command_named("documents.title.update", wire_contract::UpdatePageTitle{.page_id = "page_1"}),
        "documents:updateTitle");
  check(command_named("documents.save", wire_contract::SavePageContent{.revision = 42}), "documents:updateContent");
  check(command_named("documents.stats.update", wire_contract::UpdatePageStats{.word_count = 10}),
        "documents:updateStats");
  check(command_named("documents.options.update", wire_contract::UpdatePageOptions{.show_toc = true}),
        "documents:updateOptions");
  // The name and the payload disagree on purpose. A CreatePage payload still goes to
  // documents:updateTitle, so the payload's type has no say in the routing.
  check(command_named("documents.title.update", CreatePage{}), "documents:updateTitle");
  check(command_named("insert_block", wire_contract::CreateWorkspace{}), "blocks:insert");
  // Near misses are not repaired: the second name differs from create_page just in letter case and
  // the third just by a leading space, and both are treated like a name without a route.
  check(command_named("rename_page"), "commands:unknown");
  check(command_named("Create_Page"), "commands:unknown");
  check(command_named(" create_page"), "commands:unknown");
}

// The two optionals are the values expected in the request. nullopt demands an absent field, which
// is a different outcome from a present empty string.
struct PresenceCase {
  const char* reason;
  std::function<void(BridgeContext&, CommandEnvelope<CreatePage>&)> change;
  std::optional<std::string> workspace_id;
  std::optional<std::string> idempotency_key;
};

// Presence decides, not content. A target workspace or command key that is set wins even when it
// is empty or blank, so a target of "" gives "" and not ws_1. The context's value is used when the
// envelope has none, also when a target exists but names just a page. Testing for emptiness in
// place of presence would break these rows.
TEST(WriteRequestTest, WorkspaceAndKeyResolveByPresence) {
  using Command = CommandEnvelope<CreatePage>;
  const PresenceCase cases[] = {
      {"no target, no command key: the context's", [](BridgeContext&, Command&) {}, "ws_1", "idem_ctx"},
      {"target workspace wins", [](BridgeContext&, Command& c) { c.target = TargetRef{.workspace_id = "ws_2"}; },
       "ws_2", "idem_ctx"},
      {"present empty target workspace wins",
       [](BridgeContext&, Command& c) { c.target = TargetRef{.workspace_id = ""}; }, "", "idem_ctx"},
      {"present blank target workspace wins",
       [](BridgeContext&, Command& c) { c.target = TargetRef{.workspace_id = "  "}; }, "  ", "idem_ctx"},
      {"target with only a page: the context's",
       [](BridgeContext&, Command& c) { c.target = TargetRef{.page_id = "page_1"}; }, "ws_1", "idem_ctx"},
      {"command key wins", [](BridgeContext&, Command& c) { c.idempotency_key = "idem_cmd"; }, "ws_1", "idem_cmd"},
      {"present empty command key wins", [](BridgeContext&, Command& c) { c.idempotency_key = ""; }, "ws_1", ""},
      {"command key without a context key",
       [](BridgeContext& x, Command& c) {
         x.idempotency_key.reset();
         c.idempotency_key = "idem_cmd";
       },
       "ws_1", "idem_cmd"},
      {"both keys absent", [](BridgeContext& x, Command&) { x.idempotency_key.reset(); }, "ws_1", std::nullopt},
      {"padded context workspace is copied with its spaces",
       [](BridgeContext& x, Command&) { x.workspace_id = " ws_1 "; }, " ws_1 ", "idem_ctx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    BridgeContext context = typical_context();
    auto command = command_named("create_page");
    c.change(context, command);
    const auto request = build_write_request(context, command);
    ASSERT_TRUE(request.has_value()) << request.error();
    EXPECT_EQ(request->workspace_id, c.workspace_id);
    EXPECT_EQ(request->idempotency_key, c.idempotency_key);
    // The payload JSON always carries the context's own workspace and key.
    const auto json = parse_json(request->payload_json);
    // With a target of ws_2, the request's field reads ws_2 while this one still reads ws_1. The
    // expected values come from the edited context, which also covers the padded workspace and the
    // removed key.
    EXPECT_EQ(json["workspace_id"], json_of(context.workspace_id));
    EXPECT_EQ(json["idempotency_key"], json_of(context.idempotency_key));
  }
}

// Absence takes two forms: the request's own fields hold no value, while the JSON keeps the key
// and writes null.
TEST(WriteRequestTest, AbsentContextOptionalsAreAbsentAndNull) {
  BridgeContext context = typical_context();
  context.deployment_id.reset();
  context.project_id.reset();
  context.tenant_id.reset();
  context.session_id.reset();
  const auto request = build_write_request(context, command_named("create_page"));
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_FALSE(request->deployment_id.has_value());
  EXPECT_FALSE(request->project_id.has_value());
  const auto json = parse_json(request->payload_json);
  // A lookup with operator[] on a non-const JSON object would insert a missing key as null. json
  // is const, so the lookup adds nothing.
  EXPECT_EQ(json["deployment_id"], nullptr);
  EXPECT_EQ(json["project_id"], nullptr);
  EXPECT_EQ(json["tenant_id"], nullptr);
  EXPECT_EQ(json["actor"]["session_id"], nullptr);
}

TEST(WriteRequestTest, FieldsTheBridgeDoesNotReadChangeNothing) {
  // The unedited pair supplies the baseline. A row passes when its edited inputs give the same
  // request, payload_json included, so a field newly read by the builder shows up here as a
  // difference.
  const BridgeContext base_context = typical_context();
  const auto base_command = command_named("create_page");
  const auto expected = build_write_request(base_context, base_command);
  ASSERT_TRUE(expected.has_value());

  using Command = CommandEnvelope<CreatePage>;
  const struct {
    const char* reason;
    std::function<void(BridgeContext&, Command&)> change;
  } cases[] = {
      {"envelope actor", [](BridgeContext&, Command& c) { c.actor = {"robot", "user_9", "session_9"}; }},
      {"envelope source", [](BridgeContext&, Command& c) { c.source = {"next-route", "web"}; }},
      {"reason", [](BridgeContext&, Command& c) { c.reason = "保存正文"; }},
      {"refs", [](BridgeContext&, Command& c) { c.refs = {"checklist:c3", "checklist:c4"}; }},
      {"payload", [](BridgeContext&, Command& c) { c.payload = {.title = "x", .parent_page_id = "p"}; }},
      {"envelope flags",
       [](BridgeContext&, Command& c) {
         c.dry_run = true;
         c.validate_only = true;
       }},
      {"context flags",
       [](BridgeContext& x, Command&) {
         // The flags leave the request as it is, so the request for a dry run cannot be told from
         // that for a real one by looking at it.
         x.dry_run = true;
         x.validate_only = true;
       }},
      {"auth token", [](BridgeContext& x, Command&) { x.auth_token = "another-token"; }},
      {"no auth token", [](BridgeContext& x, Command&) { x.auth_token.reset(); }},
      {"ill-formed auth token is never read", [](BridgeContext& x, Command&) { x.auth_token = "\xFF\xFE"; }},
      {"target page and block",
       [](BridgeContext&, Command& c) { c.target = TargetRef{.page_id = "p", .block_id = "b"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Copies keep the baseline pair untouched, since change edits its arguments in place.
    BridgeContext context = base_context;
    Command command = base_command;
    c.change(context, command);
    // The whole results are compared. expected is known to hold a value, so a row that turned into
    // an error would fail too, for example if the ill-formed token were checked for UTF-8.
    EXPECT_EQ(build_write_request(context, command), expected);
  }
}

TEST(WriteRequestTest, AuthTokenAppearsInNoOutput) {
  const auto request = build_write_request(typical_context(), command_named("create_page"));
  ASSERT_TRUE(request.has_value());
  // Searching inside the texts, instead of comparing them whole, also finds a token embedded in a
  // longer value such as payload_json.
  for (const std::string* text : {&request->function_name, &request->request_id, &request->trace_id, &request->actor_id,
                                  &request->payload_json}) {
    EXPECT_EQ(text->find(kToken), std::string::npos) << *text;
  }
}

// The request's fields carry the ids as they were given, while the JSON carries the same ids in
// escaped form. Escaping before the copy would put stray backslashes into the fields.
TEST(WriteRequestTest, EscapesInJsonAndCopiesRawInFields) {
  BridgeContext context = typical_context();
  context.trace_id = "trace\"1";
  context.actor_id = "用户\\1";
  const auto request = build_write_request(context, command_named("create_page"));
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(request->trace_id, "trace\"1");
  EXPECT_EQ(request->actor_id, "用户\\1");
  EXPECT_NE(request->payload_json.find(R"("trace_id":"trace\"1")"), std::string::npos);
  // The single backslash of the id is doubled in the JSON, and the Chinese characters are expected
  // as they are. A writer set to ASCII output would turn them into numeric escapes and fail here.
  EXPECT_NE(request->payload_json.find(R"("id":"用户\\1")"), std::string::npos);
}

TEST(WriteRequestTest, ValidationFailuresComeBackUnchanged) {
  // The two calls cover both sources of blank text: first a fault in the context under a good
  // envelope, then an empty name under a good context.
  BridgeContext context = typical_context();
  context.request_id = " \t ";
  expect_validation_error(build_write_request(context, command_named("create_page")), "request_id 不能为空");
  expect_validation_error(build_write_request(typical_context(), command_named("")), "command name 不能为空");
}

// The message begins with a label that tells apart fields of the same name: "command
// idempotency_key" is the envelope's and "idempotency_key" the context's, and likewise "target
// workspace_id" and "workspace_id". A changed label therefore changes the error text that callers
// receive.
TEST(WriteRequestTest, TextThatIsNotUtf8IsRejectedByLabel) {
  using Command = CommandEnvelope<CreatePage>;
  // The byte C3 opens a two-byte sequence, but the bracket after it is not a continuation byte, so
  // the text is invalid. The leading "x" keeps it from being blank, which lets it reach the
  // encoding check.
  const std::string bad = "x\xC3(";
  const struct {
    const char* reason;
    std::function<void(BridgeContext&, Command&)> change;
    const char* message;
  } cases[] = {
      {"name", [&](BridgeContext&, Command& c) { c.name = bad; }, "command name 不是有效的 UTF-8"},
      {"command_id", [&](BridgeContext&, Command& c) { c.command_id = bad; }, "command_id 不是有效的 UTF-8"},
      {"command key", [&](BridgeContext&, Command& c) { c.idempotency_key = bad; },
       "command idempotency_key 不是有效的 UTF-8"},
      {"target workspace", [&](BridgeContext&, Command& c) { c.target = TargetRef{.workspace_id = bad}; },
       "target workspace_id 不是有效的 UTF-8"},
      {"deployment", [&](BridgeContext& x, Command&) { x.deployment_id = bad; }, "deployment_id 不是有效的 UTF-8"},
      {"project", [&](BridgeContext& x, Command&) { x.project_id = bad; }, "project_id 不是有效的 UTF-8"},
      {"workspace", [&](BridgeContext& x, Command&) { x.workspace_id = bad; }, "workspace_id 不是有效的 UTF-8"},
      {"request", [&](BridgeContext& x, Command&) { x.request_id = bad; }, "request_id 不是有效的 UTF-8"},
      {"trace", [&](BridgeContext& x, Command&) { x.trace_id = bad; }, "trace_id 不是有效的 UTF-8"},
      {"actor type", [&](BridgeContext& x, Command&) { x.actor_type = bad; }, "actor_type 不是有效的 UTF-8"},
      {"actor", [&](BridgeContext& x, Command&) { x.actor_id = bad; }, "actor_id 不是有效的 UTF-8"},
      {"session", [&](BridgeContext& x, Command&) { x.session_id = bad; }, "session_id 不是有效的 UTF-8"},
      {"tenant", [&](BridgeContext& x, Command&) { x.tenant_id = bad; }, "tenant_id 不是有效的 UTF-8"},
      {"channel", [&](BridgeContext& x, Command&) { x.source_channel = bad; }, "source_channel 不是有效的 UTF-8"},
      {"client", [&](BridgeContext& x, Command&) { x.source_client = bad; }, "source_client 不是有效的 UTF-8"},
      {"context key", [&](BridgeContext& x, Command&) { x.idempotency_key = bad; }, "idempotency_key 不是有效的 UTF-8"},
      {"blank checks come first",
       [&](BridgeContext& x, Command& c) {
         // The ill-formed name comes earlier in the order than the empty actor_id, yet actor_id is
         // reported. The blank checks therefore finish before encoding is looked at; checking both
         // field by field would report the name.
         c.name = bad;
         x.actor_id = "";
       },
       "actor_id 不能为空"},
      {"envelope before context",
       [&](BridgeContext& x, Command& c) {
         // Both values are ill-formed, so the message for command_id shows that it is checked
         // before the context's request_id in the encoding pass as well.
         c.command_id = bad;
         x.request_id = bad;
       },
       "command_id 不是有效的 UTF-8"},
      {"a lone invalid byte is not white space", [&](BridgeContext& x, Command&) { x.trace_id = "\xA0"; },
       "trace_id 不是有效的 UTF-8"},
      {"target workspace without a target is not read", [&](BridgeContext&, Command& c) { c.actor.actor_id = bad; },
       nullptr},
      {"unread envelope fields are never checked",
       [&](BridgeContext&, Command& c) {
         // Ill-formed text passes here because none of these fields is copied into the request or
         // its JSON. The context's source_client does reach the JSON and is rejected when
         // ill-formed, unlike the envelope's client edited here.
         c.reason = bad;
         c.refs = {bad};
         c.payload.title = bad;
         c.source.client = bad;
         c.target = TargetRef{.page_id = bad};
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    BridgeContext context = typical_context();
    Command command = command_named("create_page");
    c.change(context, command);
    const auto request = build_write_request(context, command);
    expect_outcome(request, c.message);
    // Rows that expect an error have no payload to parse, so the JSON check runs just for those
    // that produced a request.
    if (request) {
      parse_json(request->payload_json);  // fails the test when the payload is not JSON
    }
  }
}

}  // namespace
}  // namespace backend_relay
