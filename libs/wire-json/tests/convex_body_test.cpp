/*
 * Checks convex_body, which renders the HTTP body of a mutation or a query in one of two argument
 * forms. Most tests take a full request line from test_support, change some members, decode it,
 * build the bridge's request from the decoded context and envelope, and render that; the helpers
 * are these steps in this order. A form-1 body is taken apart by appended_member, while a
 * payload-form body is compared with backend_relay::convex_http_body for the same request. Two
 * tests leave the request line out: one renders hand-built requests, the other compares the cases
 * of body_cases.hpp with recorded lines.
 */
#include "wire_json/convex_body.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "backend_relay/convex_http.hpp"
#include "backend_relay/read_path.hpp"
#include "backend_relay/write_path.hpp"
#include "body_cases.hpp"
#include "test_support.hpp"
#include "wire_json/decode.hpp"

namespace wire_json {
namespace {

using nlohmann::ordered_json;
using testing::json;

// Parses with exceptions off, so a text that isn't JSON gives a discarded value, recorded here as
// a failure that shows the text, and the test goes on. ordered_json keeps members in the order of
// the text, which the order checks rely on.
ordered_json parsed(const std::string& text) {
  ordered_json value = ordered_json::parse(text, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << "not JSON: " << text;
  return value;
}

// Lists the names in the order the object holds them. For ordered_json that is the order of the
// text; a plain nlohmann json would give them sorted, and the order checks would prove nothing.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) {
    keys.push_back(item.key());
  }
  return keys;
}

// Goes through the real decoder. A refused line is recorded as a failure with the decoder's
// message, and an empty CommandRequest lets the caller run on; a line that decodes to a query
// makes std::get throw instead.
CommandRequest command_request(const json& line) {
  auto request = decode_request(line.dump());
  EXPECT_TRUE(request.has_value()) << request.error().message;
  return request ? std::get<CommandRequest>(*request) : CommandRequest{};
}

// The same for a query line, with an empty QueryRequest after a refusal.
QueryRequest query_request(const json& line) {
  auto request = decode_request(line.dump());
  EXPECT_TRUE(request.has_value()) << request.error().message;
  return request ? std::get<QueryRequest>(*request) : QueryRequest{};
}

// Visits the command so that build_write_request gets the concrete envelope type. If the bridge
// refuses the request, the failure is recorded and an empty mutation is returned, so later
// comparisons in the caller fail as well.
backend_relay::ConvexMutationRequest mutation_of(const CommandRequest& request) {
  auto built =
      std::visit([&](const auto& envelope) { return backend_relay::build_write_request(request.context, envelope); },
                 request.command);
  EXPECT_TRUE(built.has_value());
  return built.value_or(backend_relay::ConvexMutationRequest{});
}

// The read path's counterpart: build_query_request on the concrete query envelope, with an empty
// query after a refusal.
backend_relay::ConvexQueryRequest query_of(const QueryRequest& request) {
  auto built =
      std::visit([&](const auto& envelope) { return backend_relay::build_query_request(request.context, envelope); },
                 request.query);
  EXPECT_TRUE(built.has_value());
  return built.value_or(backend_relay::ConvexQueryRequest{});
}

// Checks the frame of a form-1 body: {"path":...,"args":<payload_json, then `member`>,"format":"json"}, the
// payload JSON unchanged, byte for byte, before the appended member. Returns the member's value.
ordered_json appended_member(const std::string& body, const std::string& function, const std::string& payload_json,
                             const std::string& member) {
  // Drops the last character of payload_json, which has to be its closing brace, and goes on with
  // a comma: {"a":1} and "command" give {"a":1,"command": as the start of the arguments. The
  // payload object therefore needs at least one member, and the function name must need no JSON
  // escaping.
  const std::string head = R"({"path":")" + function + R"(","args":)" +
                           payload_json.substr(0, payload_json.size() - 1) + ",\"" + member + "\":";
  EXPECT_EQ(body.substr(0, head.size()), head);
  // Of the two leading braces the first closes the member's value and the second closes the
  // arguments, so the appended value has to be an object and the last member.
  EXPECT_TRUE(body.ends_with(R"(}},"format":"json"})")) << body;
  const ordered_json whole = parsed(body);
  EXPECT_EQ(keys_of(whole), (std::vector<std::string>{"path", "args", "format"}));
  // A copy, since the member is erased from it: what is left must equal the payload JSON, which
  // shows that nothing else was added to the arguments.
  ordered_json args = whole["args"];
  const ordered_json value = args[member];
  args.erase(member);
  EXPECT_EQ(args, parsed(payload_json));
  return value;
}

// A payload as the caller writes it, and as form 1 carries it: every field, absent ones null.
struct PayloadCase {
  const char* name;
  // Null puts a null payload in the line.
  json given;
  // Kept as ordered_json so that the comparison covers the order of the fields too.
  ordered_json sent;
};

TEST(ConvexBody, ACommandCarriesEveryPayloadFieldItsResolvedKeyAndWorkspace) {
  // The line's name and the payload's "type" are set side by side in each row. Fields the caller
  // leaves out are expected as null, such as "slug" of the first row. The revision
  // 18446744073709551615 is the largest unsigned 64-bit value and must arrive digit for digit, and
  // content_json stays a string with escaped quotes instead of becoming a nested object.
  const std::vector<PayloadCase> cases = {
      {"create_workspace",
       {{"type", "CreateWorkspace"}, {"name", "演示"}},
       parsed(R"({"type":"CreateWorkspace","name":"演示","slug":null})")},
      {"create_page",
       {{"type", "CreatePage"}, {"title", "第一页"}, {"position", "a0"}},
       parsed(R"({"type":"CreatePage","title":"第一页","parent_page_id":null,"position":"a0"})")},
      {"documents.save",
       {{"type", "SavePageContent"},
        {"page_id", "page_1"},
        {"workspace_id", "ws_1"},
        {"revision", 18446744073709551615ULL},
        {"content_json", R"({"type":"doc"})"},
        {"conflict_detection_key", "rev:42"}},
       parsed(R"({"type":"SavePageContent","page_id":"page_1","workspace_id":"ws_1","revision":18446744073709551615,)"
              R"("content_json":"{\"type\":\"doc\"}","conflict_detection_key":"rev:42"})")},
      {"documents.title.update",
       {{"type", "UpdatePageTitle"}, {"page_id", "page_1"}, {"title", "新标题"}},
       parsed(R"({"type":"UpdatePageTitle","page_id":"page_1","title":"新标题"})")},
      {"documents.stats.update",
       {{"type", "UpdatePageStats"},
        {"page_id", "page_1"},
        {"word_count", 10},
        {"character_count", 20},
        {"block_count", 3},
        {"todo_total", 4},
        {"todo_done", -1}},
       parsed(R"({"type":"UpdatePageStats","page_id":"page_1","word_count":10,"character_count":20,"block_count":3,)"
              R"("todo_total":4,"todo_done":-1})")},
      {"documents.options.update",
       {{"type", "UpdatePageOptions"}, {"page_id", "page_1"}, {"show_toc", true}, {"layout_density", "compact"}},
       parsed(R"({"type":"UpdatePageOptions","page_id":"page_1","wide_layout":null,"small_text":null,)"
              R"("show_heading_numbers":null,"show_toc":true,"show_structure":null,"protect_editing":null,)"
              R"("show_word_count":null,"collapse_backlinks":null,"page_font":null,"layout_density":"compact",)"
              R"("hide_child_pages":null,"show_block_ref_count":null,"embed_default_block_id":null})")},
      {"insert_block",
       {{"type", "InsertBlock"},
        {"page_id", "page_1"},
        {"after_block_id", "block_2"},
        {"block_type", "todo"},
        {"content_json", R"({"text":"买菜"})"}},
       parsed(R"({"type":"InsertBlock","page_id":"page_1","parent_block_id":null,"after_block_id":"block_2",)"
              R"("block_type":"todo","content_json":"{\"text\":\"买菜\"}"})")},
      {"update_block",
       {{"type", "UpdateBlock"}, {"block_id", "block_1"}, {"block_type", "heading"}},
       parsed(R"({"type":"UpdateBlock","block_id":"block_1","block_type":"heading","content_json":null})")},
      {"move_block",
       {{"type", "MoveBlock"}, {"block_id", "block_1"}, {"parent_block_id", "block_0"}},
       parsed(R"({"type":"MoveBlock","block_id":"block_1","parent_block_id":"block_0","after_block_id":null})")},
      {"delete_block",
       {{"type", "DeleteBlock"}, {"block_id", "block_1"}},
       parsed(R"({"type":"DeleteBlock","block_id":"block_1"})")},
      {"create_page", nullptr, nullptr},
  };
  for (const PayloadCase& row : cases) {
    SCOPED_TRACE(std::string(row.name) + " " + row.given.dump());
    // A fresh line for each row, so one row's changes don't reach the next.
    json line = testing::command_line();
    line["command"]["name"] = row.name;
    line["command"]["payload"] = row.given;
    const CommandRequest request = command_request(line);
    const backend_relay::ConvexMutationRequest mutation = mutation_of(request);
    // No form is given here, so the default applies; appended_member then expects the frame of
    // form 1.
    const std::string body = convex_body(request.context, mutation, request.command);
    const ordered_json command = appended_member(body, mutation.function_name, mutation.payload_json, "command");
    // The whole object is compared, so a member beyond these seven fails the test; the envelope's
    // actor, source, dry_run and validate_only are not among them. The key is the command's
    // "idem_cmd", although the context has a key of its own.
    EXPECT_EQ(command,
              ordered_json({{"command_id", "cmd_1"},
                            {"idempotency_key", "idem_cmd"},
                            {"workspace_id", "ws_1"},
                            {"target", {{"workspace_id", "ws_1"}, {"page_id", "page_1"}, {"block_id", "block_1"}}},
                            {"payload", row.sent},
                            {"reason", "整理"},
                            {"refs", {"checklist:c3", "ticket:7"}}}));
    EXPECT_EQ(keys_of(command), (std::vector<std::string>{"command_id", "idempotency_key", "workspace_id", "target",
                                                          "payload", "reason", "refs"}));
    // The decoded context does hold this token, so the check would notice it if it were written
    // anywhere in the body.
    EXPECT_EQ(body.find(testing::kToken), std::string::npos);
    // The payload form is today's body, byte for byte.
    EXPECT_EQ(convex_body(request.context, mutation, request.command, ArgsForm::Payload),
              backend_relay::convex_http_body(mutation));
  }
}

TEST(ConvexBody, AQueryCarriesEveryPayloadField) {
  const std::vector<PayloadCase> cases = {
      {"get_page", {{"type", "GetPage"}, {"page_id", "page_1"}}, parsed(R"({"type":"GetPage","page_id":"page_1"})")},
      {"documents.meta.get",
       {{"type", "GetPageMeta"}, {"page_id", "page_1"}},
       parsed(R"({"type":"GetPageMeta","page_id":"page_1","workspace_id":null})")},
      {"documents.content.get",
       {{"type", "GetPageContent"}, {"page_id", "page_1"}, {"workspace_id", "ws_demo"}},
       parsed(R"({"type":"GetPageContent","page_id":"page_1","workspace_id":"ws_demo"})")},
      {"list_page_blocks",
       {{"type", "ListPageBlocks"}, {"page_id", "page_1"}},
       parsed(R"({"type":"ListPageBlocks","page_id":"page_1"})")},
      {"search_pages",
       {{"type", "SearchPages"}, {"text", "周报"}, {"limit", 20}},
       parsed(R"({"type":"SearchPages","text":"周报","limit":20})")},
      {"search_blocks",
       {{"type", "SearchBlocks"}, {"text", "say \"hi\"\n"}},
       parsed(R"({"type":"SearchBlocks","text":"say \"hi\"\n","page_id":null,"limit":null})")},
      {"get_page", nullptr, nullptr},
  };
  for (const PayloadCase& row : cases) {
    SCOPED_TRACE(std::string(row.name) + " " + row.given.dump());
    json line = testing::query_line();
    line["query"] = {{"name", row.name}, {"payload", row.given}};
    const QueryRequest request = query_request(line);
    const backend_relay::ConvexQueryRequest query = query_of(request);
    const std::string body = convex_body(request.context, query, request.query);
    // For a query the appended object has "payload" as its one member; the query's name is already
    // among the arguments.
    EXPECT_EQ(appended_member(body, query.function_name, query.payload_json, "query"),
              ordered_json({{"payload", row.sent}}));
    EXPECT_EQ(body.find(testing::kToken), std::string::npos);
    EXPECT_EQ(convex_body(request.context, query, request.query, ArgsForm::Payload),
              backend_relay::convex_http_body(query));
  }
}

// Two commands with keys of their own are told apart whatever their contexts share; a command without
// one carries its context's.
TEST(ConvexBody, TheCommandCarriesTheRequestsResolvedKeyAndWorkspace) {
  // Keys and workspaces are json values, not strings, so that a row can tell an absent one (null)
  // from a present but empty one ("").
  struct Case {
    const char* reason;
    json context_key;
    json command_key;  // null: the command has none
    json target;
    json sent_key;
    json sent_workspace;
    json payload_form_key;  // what the payload form carries
  };
  // All three members are spelled out, with null for the absent ones, because the target in the
  // body is compared with the row's target as it stands and the body writes absent members as
  // null.
  const json page_only = {{"workspace_id", nullptr}, {"page_id", "page_1"}, {"block_id", nullptr}};
  const json other_workspace = {{"workspace_id", "ws_2"}, {"page_id", nullptr}, {"block_id", nullptr}};
  // Presence decides, not content: the empty command key "" beats "idem_ctx" in form 1. The
  // payload form ignores the command's key, so the same row expects "idem_ctx" there.
  const std::vector<Case> cases = {
      {"the command's key wins", "idem_ctx", "idem_cmd", nullptr, "idem_cmd", "ws_1", "idem_ctx"},
      {"the context's key when the command has none", "idem_ctx", nullptr, nullptr, "idem_ctx", "ws_1", "idem_ctx"},
      {"a command key without a context key", nullptr, "idem_cmd", nullptr, "idem_cmd", "ws_1", nullptr},
      {"an empty command key is present", "idem_ctx", "", nullptr, "", "ws_1", "idem_ctx"},
      {"no key at all", nullptr, nullptr, nullptr, nullptr, "ws_1", nullptr},
      {"the target's workspace wins", "k", nullptr, other_workspace, "k", "ws_2", "k"},
      {"a target without a workspace", "k", nullptr, page_only, "k", "ws_1", "k"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.reason);
    json line = testing::command_line();
    line["context"]["idempotency_key"] = row.context_key;
    line["command"]["idempotency_key"] = row.command_key;
    line["command"]["target"] = row.target;
    const CommandRequest request = command_request(line);
    const backend_relay::ConvexMutationRequest mutation = mutation_of(request);
    const json args = json::parse(convex_body(request.context, mutation, request.command))["args"];
    EXPECT_EQ(args["command"]["idempotency_key"], row.sent_key);
    EXPECT_EQ(args["command"]["workspace_id"], row.sent_workspace);
    EXPECT_EQ(args["command"]["target"], row.target);
    // The context's own values stay where the payload JSON has them.
    EXPECT_EQ(args["idempotency_key"], row.context_key);
    // Holds in the row whose target names "ws_2" as well: the resolved workspace shows up inside
    // "command" alone.
    EXPECT_EQ(args["workspace_id"], "ws_1");

    const auto as_json = [](const std::optional<std::string>& key) { return key ? json(*key) : json(nullptr); };
    // carried_idempotency_key is checked against the same row values as the rendered bodies, so
    // the key it reports for a form and the key that form really sends can't drift apart
    // unnoticed.
    EXPECT_EQ(as_json(carried_idempotency_key(request.context, mutation, ArgsForm::Form1)), row.sent_key);
    EXPECT_EQ(as_json(carried_idempotency_key(request.context, mutation, ArgsForm::Payload)), row.payload_form_key);
    EXPECT_EQ(
        parsed(convex_body(request.context, mutation, request.command, ArgsForm::Payload))["args"]["idempotency_key"],
        row.payload_form_key);
  }
}

// The whole text of the typical command's and query's bodies, as a deployment's functions receive them.
TEST(ConvexBody, TypicalBodiesInFull) {
  const CommandRequest command = command_request(testing::command_line());
  EXPECT_EQ(
      convex_body(command.context, mutation_of(command), command.command),
      R"({"path":"pages:create","args":{"kind":"command","name":"create_page","request_id":"req_1",)"
      R"("trace_id":"trace_1","deployment_id":"dep_1","project_id":"proj_1","workspace_id":"ws_1",)"
      R"("tenant_id":"tenant_1","idempotency_key":"idem_ctx","actor":{"type":"human","id":"user_1",)"
      R"("session_id":"session_1"},"source":{"channel":"cli","client":"varnel-cli"},"command":{"command_id":"cmd_1",)"
      R"("idempotency_key":"idem_cmd","workspace_id":"ws_1","target":{"workspace_id":"ws_1","page_id":"page_1",)"
      R"("block_id":"block_1"},"payload":{"type":"CreatePage","title":"第一页","parent_page_id":"page_0",)"
      R"("position":"a0"},"reason":"整理","refs":["checklist:c3","ticket:7"]}},"format":"json"})");
  // A query's arguments differ from a command's: a flat "actor_id" in place of the "actor" object,
  // and no "idempotency_key".
  const QueryRequest query = query_request(testing::query_line());
  EXPECT_EQ(convex_body(query.context, query_of(query), query.query),
            R"({"path":"pages:get","args":{"kind":"query","name":"get_page","request_id":"req_1","trace_id":"trace_1",)"
            R"("deployment_id":"dep_1","project_id":"proj_1","workspace_id":"ws_1","tenant_id":"tenant_1",)"
            R"("actor_id":"user_1","source":{"channel":"cli","client":"varnel-cli"},)"
            R"("query":{"payload":{"type":"GetPage","page_id":"page_1"}}},"format":"json"})");
}

// Form 1 writes the arguments from the context, so a hand-built request gives one JSON object whatever
// its payload_json holds: the payload JSON the bridge renders for the context, then the command.
TEST(ConvexBody, AHandBuiltPayloadObjectStillGivesJson) {
  const AnyCommand command = CommandEnvelope<DeleteBlock>{.name = "delete_block", .command_id = "c"};
  const backend_relay::BridgeContext context = decode_context(testing::full_context().dump()).value();
  // Spliced into the arguments, these texts would break the JSON or, with the second "path", name
  // another function. None of them may show in the result.
  for (const char* payload_json : {"{}", " { } \n", "{\"a\":1}\t", "", "{}, \"path\":\"other:function\"", "}"}) {
    SCOPED_TRACE(payload_json);
    const backend_relay::ConvexMutationRequest request{
        .function_name = "blocks:delete", .workspace_id = "ws", .payload_json = payload_json};
    const std::string text = convex_body(context, request, command);
    const ordered_json body = parsed(text);
    EXPECT_EQ(body["path"], "blocks:delete");
    EXPECT_EQ(body["args"]["command"]["payload"], parsed(R"({"type":"DeleteBlock","block_id":""})"));
    // The expected arguments are rendered anew from the context, not taken from the request; the
    // returned value is not needed, as the call makes the checks itself.
    appended_member(text, "blocks:delete", backend_relay::payload_json_for_command(context, "delete_block"), "command");
  }
}

// Every body, in both forms, is byte for byte the body the earlier writer gave for the same context and
// envelope (data/bodies.txt, written by the build that spliced the command into the request's
// payload_json): escapes, ill-formed UTF-8, absent and empty optionals, texts too long for the writer's
// buffer on the stack.
TEST(ConvexBody, EveryBodyIsTheOneTheEarlierWriterGave) {
  // Opened as binary so that no line-end translation touches the recorded bytes.
  std::ifstream file(VARNEL_WIRE_JSON_TEST_DATA "/bodies.txt", std::ios::binary);
  ASSERT_TRUE(file.is_open());
  std::vector<std::string> expected;
  for (std::string line; std::getline(file, line);) {
    expected.push_back(line);
  }
  const std::vector<testing::BodyCase> cases = testing::body_cases();
  // Two lines per case, so the 13 cases need 26. Rows are matched by position: case i, counted
  // from 0, has its Form1 line at 2i and its Payload line at 2i + 1. A case added to body_cases
  // needs its two lines at the same place in the file.
  ASSERT_EQ(expected.size(), cases.size() * 2);
  std::size_t row = 0;
  for (const testing::BodyCase& item : cases) {
    for (const ArgsForm form : {ArgsForm::Form1, ArgsForm::Payload}) {
      SCOPED_TRACE(item.label + " " + std::string(to_string(form)));
      std::string body;
      if (const auto* command = std::get_if<AnyCommand>(&item.call)) {
        body = convex_body(item.context, testing::body_mutation(item.context, *command), *command, form);
      } else {
        const auto& query = std::get<AnyQuery>(item.call);
        body = convex_body(item.context, testing::body_query(item.context, query), query, form);
      }
      // A recorded line is label, form and body, separated by tabs. The body can share a line
      // because JSON writes a newline inside a text as an escape.
      EXPECT_EQ(item.label + '\t' + std::string(to_string(form)) + '\t' + body, expected[row]);
      // nlohmann's parser refuses ill-formed UTF-8, so this also shows that the cases built from
      // kIllFormed came out as well-formed text.
      EXPECT_FALSE(parsed(body).is_discarded());
      ++row;
    }
  }
}

TEST(ConvexBody, EveryFormIsNamed) {
  for (const auto& [form, name] : {std::pair{ArgsForm::Payload, "Payload"}, std::pair{ArgsForm::Form1, "Form1"}}) {
    EXPECT_EQ(to_string(form), name);
    std::ostringstream out;
    out << form;
    EXPECT_EQ(out.str(), name);
  }
  // The calls above that leave out the form rely on this default.
  EXPECT_EQ(kDefaultArgsForm, ArgsForm::Form1);
}

}  // namespace
}  // namespace wire_json
