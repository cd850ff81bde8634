/*
 * Checks decode_request and its parts decode_command, decode_query and decode_context, which turn
 * JSON text into typed contexts and envelopes, or into a DecodeError with a kind and a message.
 * The accepting tests mostly change a full valid line, decode it and compare whole records, so a
 * dropped or misread field shows. The rejecting tests list BadLine rows, whose kind and message
 * must match exactly; changed, without and the _at literal build many of those texts by JSON
 * pointer. Texts a json value can't hold, such as repeated members or raw NUL bytes, are put
 * together as strings.
 */
#include "wire_json/decode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "test_support.hpp"
#include "varnel_test_support/context.hpp"

namespace wire_json {
namespace {

using testing::command_line;
using testing::json;
using testing::kToken;
using testing::query_line;
using wire_contract::CommandEnvelope;
using wire_contract::QueryEnvelope;

// The context of testing::full_context(): the typical one, with the token of those lines.
backend_relay::BridgeContext expected_full_context() {
  // The token is set here because the comparisons cover the whole context, and the lines carry
  // kToken.
  backend_relay::BridgeContext context = varnel_test_support::typical_context();
  context.auth_token = kToken;
  return context;
}

// The envelope of testing::full_command() with `payload` in place of its own.
template <class Payload>
CommandEnvelope<Payload> expected_full_command(Payload payload) {
  // The name stays "create_page" whatever the payload is, as the tests that use this change the
  // payload of the line and not its name. Both flags are true so that a decoder that skipped them,
  // leaving false, would be noticed.
  return {
      .name = "create_page",
      .command_id = "cmd_1",
      .idempotency_key = "idem_cmd",
      .actor = {.actor_type = "human", .actor_id = "user_1", .session_id = "session_1"},
      .source = {.channel = "cli", .client = "varnel-cli"},
      .target = wire_contract::TargetRef{.workspace_id = "ws_1", .page_id = "page_1", .block_id = "block_1"},
      .payload = std::move(payload),
      .reason = "整理",
      .refs = {"checklist:c3", "ticket:7"},
      .dry_run = true,
      .validate_only = true,
  };
}

// A refusal is recorded with the decoder's message, and a default Request is returned in its
// place. Callers therefore go on and usually report a second, less telling mismatch; the first
// failure is the one to read.
Request decoded(const json& line) {
  auto request = decode_request(line.dump());
  EXPECT_TRUE(request.has_value()) << request.error().message;
  return request.value_or(Request{});
}

// The codec's earlier names of the block, list and search payload records name wire_contract's records,
// so that code written against either names one type.
static_assert(std::is_same_v<InsertBlock, wire_contract::InsertBlock> &&
              std::is_same_v<UpdateBlock, wire_contract::UpdateBlock> &&
              std::is_same_v<MoveBlock, wire_contract::MoveBlock> &&
              std::is_same_v<DeleteBlock, wire_contract::DeleteBlock> &&
              std::is_same_v<ListPageBlocks, wire_contract::ListPageBlocks> &&
              std::is_same_v<SearchPages, wire_contract::SearchPages> &&
              std::is_same_v<SearchBlocks, wire_contract::SearchBlocks>);

TEST(DecodeRequest, CommandLineFillsEveryFieldOfContextAndEnvelope) {
  // Held as a Request, not as a CommandRequest, so the comparison checks the chosen alternative
  // along with its content.
  const Request expected = CommandRequest{
      .context = expected_full_context(),
      .command = expected_full_command(
          wire_contract::CreatePage{.title = "第一页", .parent_page_id = "page_0", .position = "a0"}),
  };
  EXPECT_EQ(decoded(command_line()), expected);
}

TEST(DecodeRequest, QueryLineFillsContextAndEnvelope) {
  // Same context as for a command line; the query envelope itself consists of no more than a name
  // and a payload here.
  const Request expected = QueryRequest{
      .context = expected_full_context(),
      .query = QueryEnvelope<wire_contract::GetPage>{.name = "get_page", .payload = {.page_id = "page_1"}},
  };
  EXPECT_EQ(decoded(query_line()), expected);
}

TEST(DecodeRequest, MissingAndNullMeanAbsentFalseOrEmpty) {
  json line = command_line();
  // The seven optional texts of the context are removed outright; the lines after the loop mix
  // removal and null, so that both ways of saying "absent" are covered for texts, flags, the
  // payload and the refs.
  for (const char* key :
       {"deployment_id", "project_id", "workspace_id", "session_id", "tenant_id", "auth_token", "idempotency_key"}) {
    line["context"].erase(key);
  }
  line["context"]["validate_only"] = nullptr;
  line["command"]["idempotency_key"] = nullptr;
  line["command"]["actor"].erase("session_id");
  // A target object with members missing is still a target: workspace_id is null, block_id is left
  // out, and the result below has a TargetRef with page_id alone.
  line["command"]["target"] = {{"workspace_id", nullptr}, {"page_id", "page_1"}};
  line["command"]["payload"] = nullptr;
  line["command"].erase("reason");
  line["command"]["refs"] = nullptr;
  line["command"].erase("dry_run");
  line["command"]["validate_only"] = nullptr;

  const Request result = decoded(line);
  // The pointer leads into `result`, which is why the decoded request is kept in a named variable
  // first.
  const auto* request = std::get_if<CommandRequest>(&result);
  ASSERT_NE(request, nullptr);
  // Members not named here keep their defaults: the optionals are empty and the flags false. These
  // six texts are what remains of the context after the removals.
  const backend_relay::BridgeContext context{
      .request_id = "req_1",
      .trace_id = "trace_1",
      .actor_type = "human",
      .actor_id = "user_1",
      .source_channel = "cli",
      .source_client = "varnel-cli",
  };
  EXPECT_EQ(request->context, context);
  // The null payload selects NoPayload, although the name is still "create_page": the payload's
  // type, not the name, decides which envelope is built. The null refs become an empty list.
  const CommandEnvelope<NoPayload> command{
      .name = "create_page",
      .command_id = "cmd_1",
      .actor = {.actor_type = "human", .actor_id = "user_1"},
      .source = {.channel = "cli", .client = "varnel-cli"},
      .target = wire_contract::TargetRef{.page_id = "page_1"},
  };
  EXPECT_EQ(request->command, AnyCommand(command));
}

// An empty text must not be folded into an absent one. The difference matters later on: when the
// body's key is resolved, an empty command key still takes precedence over the context's key.
TEST(DecodeRequest, PresentEmptyTextsStayPresent) {
  json line = command_line();
  line["context"]["workspace_id"] = "";
  line["command"]["idempotency_key"] = "";
  line["command"]["target"] = {{"workspace_id", ""}};
  const Request result = decoded(line);
  // A reference into `result`, which has to outlive it.
  const auto& request = std::get<CommandRequest>(result);
  EXPECT_EQ(request.context.workspace_id, std::optional<std::string>(""));
  // Also checks the envelope type, since std::get throws if another alternative was built.
  const auto& command = std::get<CommandEnvelope<wire_contract::CreatePage>>(request.command);
  EXPECT_EQ(command.idempotency_key, std::optional<std::string>(""));
  EXPECT_EQ(command.target, wire_contract::TargetRef{.workspace_id = ""});
}

// Each payload "type" picks its record, with every field read.
TEST(DecodeRequest, PayloadTypeChoosesTheEnvelopeType) {
  using namespace wire_contract;
  struct Case {
    const char* reason;
    json payload;
    AnyCommand expected;
  };
  // The smallest signed 64-bit value is written as -9223372036854775807LL - 1 because its digits
  // without the sign don't fit a long long. The options row covers the states of an optional flag:
  // true, false, left out and null; the last two both give an empty optional, while false stays a
  // present value. Optional fields that a row leaves out of its JSON are left out of the expected
  // record too.
  const std::vector<Case> cases = {
      {"workspace with slug",
       {{"type", "CreateWorkspace"}, {"name", "demo"}, {"slug", "demo-1"}},
       expected_full_command(CreateWorkspace{.name = "demo", .slug = "demo-1"})},
      {"page without parent",
       {{"type", "CreatePage"}, {"title", "t"}},
       expected_full_command(CreatePage{.title = "t"})},
      {"content save, all fields",
       {{"type", "SavePageContent"},
        {"page_id", "page_1"},
        {"workspace_id", "ws_1"},
        {"revision", 18446744073709551615ULL},
        {"content_json", R"({"type":"doc"})"},
        {"conflict_detection_key", "rev:42"}},
       expected_full_command(SavePageContent{.page_id = "page_1",
                                             .workspace_id = "ws_1",
                                             .revision = 18446744073709551615ULL,
                                             .content_json = R"({"type":"doc"})",
                                             .conflict_detection_key = "rev:42"})},
      {"title update",
       {{"type", "UpdatePageTitle"}, {"page_id", "page_1"}, {"title", "新标题"}},
       expected_full_command(UpdatePageTitle{.page_id = "page_1", .title = "新标题"})},
      {"stats at both ends of the signed range",
       {{"type", "UpdatePageStats"},
        {"page_id", "page_1"},
        {"word_count", -9223372036854775807LL - 1},
        {"character_count", 9223372036854775807ULL},
        {"block_count", 0},
        {"todo_total", 3},
        {"todo_done", 2}},
       expected_full_command(UpdatePageStats{.page_id = "page_1",
                                             .word_count = -9223372036854775807LL - 1,
                                             .character_count = 9223372036854775807LL,
                                             .block_count = 0,
                                             .todo_total = 3,
                                             .todo_done = 2})},
      {"options: set true, set false, absent, null",
       {{"type", "UpdatePageOptions"},
        {"page_id", "page_1"},
        {"wide_layout", true},
        {"small_text", false},
        {"show_toc", nullptr},
        {"page_font", "serif"},
        {"layout_density", "compact"},
        {"show_block_ref_count", true},
        {"embed_default_block_id", "block_9"}},
       expected_full_command(UpdatePageOptions{.page_id = "page_1",
                                               .wide_layout = true,
                                               .small_text = false,
                                               .page_font = "serif",
                                               .layout_density = "compact",
                                               .show_block_ref_count = true,
                                               .embed_default_block_id = "block_9"})},
      {"block insert at the top, first",
       {{"type", "InsertBlock"}, {"page_id", "page_1"}, {"block_type", "paragraph"}, {"content_json", "{}"}},
       expected_full_command(InsertBlock{.page_id = "page_1", .block_type = "paragraph", .content_json = "{}"})},
      {"block insert under a parent, after a sibling",
       {{"type", "InsertBlock"},
        {"page_id", "page_1"},
        {"parent_block_id", "block_0"},
        {"after_block_id", "block_2"},
        {"block_type", "todo"},
        {"content_json", R"({"text":"买菜"})"}},
       expected_full_command(InsertBlock{.page_id = "page_1",
                                         .parent_block_id = "block_0",
                                         .after_block_id = "block_2",
                                         .block_type = "todo",
                                         .content_json = R"({"text":"买菜"})"})},
      {"block update of the content only",
       {{"type", "UpdateBlock"}, {"block_id", "block_1"}, {"content_json", "{}"}, {"block_type", nullptr}},
       expected_full_command(UpdateBlock{.block_id = "block_1", .content_json = "{}"})},
      {"block move to the top",
       {{"type", "MoveBlock"}, {"block_id", "block_1"}, {"after_block_id", "block_3"}},
       expected_full_command(MoveBlock{.block_id = "block_1", .after_block_id = "block_3"})},
      {"block delete",
       {{"type", "DeleteBlock"}, {"block_id", "block_1"}},
       expected_full_command(DeleteBlock{.block_id = "block_1"})},
      {"no payload at all", nullptr, expected_full_command(NoPayload{})},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.reason);
    json line = command_line();
    // A null in the table stands for a line without the member; an explicit null payload is
    // covered by the test of missing and null members.
    if (row.payload.is_null()) {
      line["command"].erase("payload");
    } else {
      line["command"]["payload"] = row.payload;
    }
    const Request request = decoded(line);
    // Guards the std::get that follows, which would throw on a query. Being an ASSERT, it ends the
    // whole test, so the rows after a failing one are not run.
    ASSERT_TRUE(std::holds_alternative<CommandRequest>(request));
    EXPECT_EQ(std::get<CommandRequest>(request).command, row.expected);
  }
}

TEST(DecodeRequest, QueryPayloadTypeChoosesTheEnvelopeType) {
  using namespace wire_contract;
  struct Case {
    const char* reason;
    json payload;
    AnyQuery expected;
  };
  // The expected name is "get_page" in all rows because the loop replaces the payload alone, which
  // again shows that "type" chooses the record whatever the name says. Limits and page ids that a
  // row doesn't give must come out as empty optionals.
  const std::vector<Case> cases = {
      {"page",
       {{"type", "GetPage"}, {"page_id", "page_1"}},
       QueryEnvelope<GetPage>{.name = "get_page", .payload = {.page_id = "page_1"}}},
      {"meta with workspace",
       {{"type", "GetPageMeta"}, {"page_id", "page_1"}, {"workspace_id", "ws_demo"}},
       QueryEnvelope<GetPageMeta>{.name = "get_page", .payload = {.page_id = "page_1", .workspace_id = "ws_demo"}}},
      {"content without workspace",
       {{"type", "GetPageContent"}, {"page_id", "page_1"}},
       QueryEnvelope<GetPageContent>{.name = "get_page", .payload = {.page_id = "page_1"}}},
      {"blocks of a page",
       {{"type", "ListPageBlocks"}, {"page_id", "page_1"}},
       QueryEnvelope<ListPageBlocks>{.name = "get_page", .payload = {.page_id = "page_1"}}},
      {"pages without a limit",
       {{"type", "SearchPages"}, {"text", "周报"}},
       QueryEnvelope<SearchPages>{.name = "get_page", .payload = {.text = "周报"}}},
      {"blocks of one page, at most 20",
       {{"type", "SearchBlocks"}, {"text", "todo"}, {"page_id", "page_1"}, {"limit", 20}},
       QueryEnvelope<SearchBlocks>{.name = "get_page", .payload = {.text = "todo", .page_id = "page_1", .limit = 20}}},
      {"null payload", nullptr, QueryEnvelope<NoPayload>{.name = "get_page"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.reason);
    json line = query_line();
    // Here the null of the last row is stored in the line as it is, where the command test removes
    // the member.
    line["query"]["payload"] = row.payload;
    const Request request = decoded(line);
    ASSERT_TRUE(std::holds_alternative<QueryRequest>(request));
    EXPECT_EQ(std::get<QueryRequest>(request).query, row.expected);
  }
}

// A line built from a valid one by a change, and the message its decoding must fail with.
struct BadLine {
  const char* reason;
  std::string text;
  // Compared as a whole, so a change of wording in the decoder means a change here.
  std::string message;
  // Member is the default because most rows are valid JSON with a wrong, missing or unknown
  // member. Syntax is for texts that fail before their members are looked at.
  DecodeErrorKind kind = DecodeErrorKind::Member;
};

// Checks that `decode` (decode_request unless given) refuses each row's text with the row's error.
template <class Decode = decltype(&decode_request)>
void expect_rejected(const std::vector<BadLine>& cases, Decode decode = &decode_request) {
  for (const BadLine& row : cases) {
    SCOPED_TRACE(row.reason);
    // The options are passed although they are the defaults: `decode` may be a plain function
    // pointer, and default arguments don't carry over to a call through a pointer.
    const auto request = decode(row.text, DecodeOptions{});
    // Stops at the first row that is accepted, since there is no error to compare; this form of
    // assertion is also why the function returns void.
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error(), (DecodeError{.kind = row.kind, .message = row.message}));
  }
}

// The same for rows that all fail as Syntax.
void expect_syntax_errors(std::vector<BadLine> cases) {
  // The rows are taken by value, so setting the kind changes this function's copy and leaves the
  // caller's table alone.
  for (BadLine& row : cases) {
    row.kind = DecodeErrorKind::Syntax;
  }
  expect_rejected(cases);
}

// Works on its own copy of the line. With a JSON pointer, operator[] on an object creates a
// missing last member, so the same helper replaces a value ("/command/refs/1") and adds one
// ("/extra").
std::string changed(json line, const json::json_pointer& where, const json& value) {
  line[where] = value;
  return line.dump();
}

// Splits the pointer into the containing object and the last name: "/command/payload/title" erases
// "title" from "/command/payload", and "/context" erases from the root. A misspelt name erases
// nothing, which leaves the line valid and makes the row fail as accepted.
std::string without(json line, const json::json_pointer& where) {
  line[where.parent_pointer()].erase(where.back());
  return line.dump();
}

// Lets the rows write a JSON pointer as "/context/trace_id"_at. A text that isn't a valid pointer
// makes the constructor throw.
const json::json_pointer operator""_at(const char* text, std::size_t size) {
  return json::json_pointer(std::string(text, size));
}

TEST(DecodeRequest, RejectsMalformedLinesWithThePathAndWhatWasExpected) {
  const json command = command_line();
  const json query = query_line();
  const std::string valid_query = query.dump();
  // Positions in messages are 1-based bytes. The cut text {"context": has 11 bytes, so the error
  // is at byte 12, one past its end; garbage after a whole object is at size + 1 for the same
  // reason. A required member that is null reads as "missing". A number of the wrong kind says
  // "out of range or not whole", whereas a value that isn't a number at all gets the plain
  // "expected" message.
  const std::vector<BadLine> cases = {
      // The line as a whole.
      {"not JSON", "{\"context\":", "not valid JSON: syntax error at byte 12", DecodeErrorKind::Syntax},
      {"trailing garbage", valid_query + "x",
       "not valid JSON: syntax error at byte " + std::to_string(valid_query.size() + 1), DecodeErrorKind::Syntax},
      {"two values on one line", valid_query + valid_query,
       "not valid JSON: syntax error at byte " + std::to_string(valid_query.size() + 1), DecodeErrorKind::Syntax},
      {"an array", "[1,2]", R"(expected an object with "context" and one of "command" or "query")"},
      {"a string", "\"x\"", R"(expected an object with "context" and one of "command" or "query")"},
      {"both command and query",
       [&] {
         // Starts from the command line, so its context is valid and having both members is the
         // one thing wrong with it.
         json both = command;
         both["query"] = query["query"];
         return both.dump();
       }(),
       "command, query: expected exactly one of the two, not both"},
      {"neither command nor query", without(command, "/command"_at),
       "command, query: missing, expected exactly one of the two"},
      {"an unknown top-level member", changed(query, "/extra"_at, 1), "extra: unknown field"},
      {"no context", without(query, "/context"_at), "context: missing, expected an object"},
      {"context not an object", changed(query, "/context"_at, "ctx"), "context: expected an object"},
      {"command not an object", changed(command, "/command"_at, json::array()), "command: expected an object"},
      // The context.
      {"request_id a number", changed(query, "/context/request_id"_at, 42), "context.request_id: expected a string"},
      {"trace_id null", changed(query, "/context/trace_id"_at, nullptr),
       "context.trace_id: missing, expected a string"},
      {"actor_type missing", without(query, "/context/actor_type"_at),
       "context.actor_type: missing, expected a string"},
      {"source_client missing", without(query, "/context/source_client"_at),
       "context.source_client: missing, expected a string"},
      {"auth_token a number", changed(query, "/context/auth_token"_at, 7), "context.auth_token: expected a string"},
      {"auth_token an object", changed(query, "/context/auth_token"_at, {{"value", kToken}}),
       "context.auth_token: expected a string"},
      {"workspace_id a boolean", changed(query, "/context/workspace_id"_at, true),
       "context.workspace_id: expected a string"},
      {"dry_run a string", changed(query, "/context/dry_run"_at, "yes"), "context.dry_run: expected a boolean"},
      {"misspelt optional field", changed(query, "/context/idempotency_kye"_at, "k"),
       "context.idempotency_kye: unknown field"},
      // The command envelope.
      {"command name missing", without(command, "/command/name"_at), "command.name: missing, expected a string"},
      {"command_id missing", without(command, "/command/command_id"_at),
       "command.command_id: missing, expected a string"},
      {"actor missing", without(command, "/command/actor"_at), "command.actor: missing, expected an object"},
      {"actor_id a number", changed(command, "/command/actor/actor_id"_at, 1),
       "command.actor.actor_id: expected a string"},
      {"unknown actor member", changed(command, "/command/actor/role"_at, "admin"),
       "command.actor.role: unknown field"},
      {"source channel missing", without(command, "/command/source/channel"_at),
       "command.source.channel: missing, expected a string"},
      {"target a string", changed(command, "/command/target"_at, "ws_1"), "command.target: expected an object"},
      {"target page_id a number", changed(command, "/command/target/page_id"_at, 3),
       "command.target.page_id: expected a string"},
      {"refs a string", changed(command, "/command/refs"_at, "checklist:c3"),
       "command.refs: expected an array of strings"},
      {"refs element a number", changed(command, "/command/refs/1"_at, 5), "command.refs[1]: expected a string"},
      {"validate_only a number", changed(command, "/command/validate_only"_at, 1),
       "command.validate_only: expected a boolean"},
      {"reason a number", changed(command, "/command/reason"_at, 1), "command.reason: expected a string"},
      // Payloads.
      {"payload a string", changed(command, "/command/payload"_at, "x"), "command.payload: expected an object"},
      {"payload without type", without(command, "/command/payload/type"_at),
       "command.payload.type: missing, expected a string"},
      {"unknown command payload type", changed(command, "/command/payload/type"_at, "DeletePage"),
       "command.payload.type: expected one of CreateWorkspace, CreatePage, SavePageContent, UpdatePageTitle, "
       "UpdatePageStats, UpdatePageOptions, InsertBlock, UpdateBlock, MoveBlock, DeleteBlock"},
      {"query payload in a command", changed(command, "/command/payload"_at, query["query"]["payload"]),
       "command.payload.type: expected one of CreateWorkspace, CreatePage, SavePageContent, UpdatePageTitle, "
       "UpdatePageStats, UpdatePageOptions, InsertBlock, UpdateBlock, MoveBlock, DeleteBlock"},
      {"command payload in a query", changed(query, "/query/payload"_at, command["command"]["payload"]),
       "query.payload.type: expected one of GetPage, GetPageMeta, GetPageContent, ListPageBlocks, SearchPages, "
       "SearchBlocks"},
      {"payload field of another record", changed(command, "/command/payload/page_id"_at, "page_1"),
       "command.payload.page_id: unknown field"},
      {"title missing", without(command, "/command/payload/title"_at),
       "command.payload.title: missing, expected a string"},
      {"query page_id a number", changed(query, "/query/payload/page_id"_at, 1),
       "query.payload.page_id: expected a string"},
      {"query name missing", without(query, "/query/name"_at), "query.name: missing, expected a string"},
      {"query member of a command", changed(query, "/query/command_id"_at, "cmd_1"), "query.command_id: unknown field"},
      {"option not a boolean",
       changed(command, "/command/payload"_at, {{"type", "UpdatePageOptions"}, {"page_id", "p"}, {"show_toc", 1}}),
       "command.payload.show_toc: expected a boolean"},
      {"revision negative",
       changed(command, "/command/payload"_at,
               {{"type", "SavePageContent"}, {"page_id", "p"}, {"content_json", "{}"}, {"revision", -1}}),
       "command.payload.revision: out of range or not whole, expected an unsigned 64-bit integer"},
      {"revision a string",
       changed(command, "/command/payload"_at,
               {{"type", "SavePageContent"}, {"page_id", "p"}, {"content_json", "{}"}, {"revision", "1"}}),
       "command.payload.revision: expected an unsigned 64-bit integer"},
      {"revision fractional",
       changed(command, "/command/payload"_at,
               {{"type", "SavePageContent"}, {"page_id", "p"}, {"content_json", "{}"}, {"revision", 1.5}}),
       "command.payload.revision: out of range or not whole, expected an unsigned 64-bit integer"},
      {"count above the signed range",
       R"({"context":)" + command["context"].dump() +
           R"(,"command":{"name":"n","command_id":"c","actor":{"actor_type":"h","actor_id":"u"},)"
           R"("source":{"channel":"cli","client":"x"},"payload":{"type":"UpdatePageStats","page_id":"p",)"
           R"("word_count":9223372036854775808,"character_count":0,"block_count":0,"todo_total":0,"todo_done":0}}})",
       "command.payload.word_count: out of range or not whole, expected a signed 64-bit integer"},
      {"count beyond 64 bits",
       R"({"context":)" + command["context"].dump() +
           R"(,"command":{"name":"n","command_id":"c","actor":{"actor_type":"h","actor_id":"u"},)"
           R"("source":{"channel":"cli","client":"x"},"payload":{"type":"UpdatePageStats","page_id":"p",)"
           R"("word_count":1,"character_count":99999999999999999999999,"block_count":0,"todo_total":0,"todo_done":0}}})",
       "command.payload.character_count: out of range or not whole, expected a signed 64-bit integer"},
      {"block insert without its content",
       changed(command, "/command/payload"_at,
               {{"type", "InsertBlock"}, {"page_id", "p"}, {"block_type", "paragraph"}}),
       "command.payload.content_json: missing, expected a string"},
      {"block move without the block",
       changed(command, "/command/payload"_at, {{"type", "MoveBlock"}, {"parent_block_id", "b0"}}),
       "command.payload.block_id: missing, expected a string"},
      {"search limit negative",
       changed(query, "/query/payload"_at, {{"type", "SearchBlocks"}, {"text", "t"}, {"limit", -1}}),
       "query.payload.limit: out of range or not whole, expected an unsigned 32-bit integer"},
      {"search limit a string",
       changed(query, "/query/payload"_at, {{"type", "SearchPages"}, {"text", "t"}, {"limit", "5"}}),
       "query.payload.limit: expected an unsigned 32-bit integer"},
      {"search limit fractional",
       changed(query, "/query/payload"_at, {{"type", "SearchPages"}, {"text", "t"}, {"limit", 2.5}}),
       "query.payload.limit: out of range or not whole, expected an unsigned 32-bit integer"},
      {"count missing",
       changed(command, "/command/payload"_at,
               {{"type", "UpdatePageStats"},
                {"page_id", "p"},
                {"word_count", 1},
                {"character_count", 1},
                {"block_count", 1},
                {"todo_total", 1}}),
       "command.payload.todo_done: missing, expected a signed 64-bit integer"},
  };
  // Paths in these messages start at the line's root and join names with dots and array places
  // with brackets: the pointer "/command/refs/1" is reported as command.refs[1].
  expect_rejected(cases);
}

TEST(DecodeRequest, RejectsTextThatIsNotUnicode) {
  const std::string valid = query_line().dump();
  // The 0-based offset of the first character of the request_id, just behind its opening quote, so
  // inserted bytes land inside a JSON string.
  const std::size_t at = valid.find("req_1");
  // Inserts `bytes` into the request_id, 1-based byte position at + 1 in the line.
  const auto with_request_id_bytes = [&](std::string_view bytes) {
    // Edits the finished text, not the json value: nlohmann's dump throws on ill-formed UTF-8 by
    // default and would double the backslash of an escape.
    std::string line = valid;
    line.insert(at, bytes);
    return line;
  };
  const std::string position = std::to_string(at + 1);
  const std::vector<BadLine> cases = {
      {"a stray continuation byte", with_request_id_bytes("\x80"), "not valid UTF-8 at byte " + position},
      {"a lead byte cut short", with_request_id_bytes("\xE4\xB8"), "not valid UTF-8 at byte " + position},
      {"an overlong slash", with_request_id_bytes("\xC0\xAF"), "not valid UTF-8 at byte " + position},
      {"a surrogate encoded as UTF-8", with_request_id_bytes("\xED\xA0\x80"), "not valid UTF-8 at byte " + position},
      {"beyond U+10FFFF", with_request_id_bytes("\xF4\x90\x80\x80"), "not valid UTF-8 at byte " + position},
      {"a byte that never starts a sequence", with_request_id_bytes("\xFF"), "not valid UTF-8 at byte " + position},
      {"invalid byte outside any string", "\xFE" + valid, "not valid UTF-8 at byte 1"},
      {"a lone high surrogate escape", with_request_id_bytes("\\ud800"),
       "not valid JSON: a \\u escape gives a lone surrogate, at byte " + std::to_string(at + 7)},
      {"a lone low surrogate escape", with_request_id_bytes("\\udc00"),
       "not valid JSON: a \\u escape gives a lone surrogate, at byte " + std::to_string(at + 6)},
      {"a high surrogate followed by a letter escape", with_request_id_bytes("\\ud800\\u0041"),
       "not valid JSON: a \\u escape gives a lone surrogate, at byte " + std::to_string(at + 12)},
  };
  // The rows leave the kind at its default; this helper sets it to Syntax for the whole table.
  expect_syntax_errors(cases);
}

TEST(DecodeRequest, AcceptsEveryWellFormedUnicodeText) {
  // The request_id set below holds the first and last code points of the two-, three- and
  // four-byte lengths, and U+D7FF and U+E000, the neighbours of the surrogate range, which a range
  // check off by one would refuse.
  json line = query_line();
  // Two-, three- and four-byte sequences at the edges of their ranges, and a surrogate pair escape.
  line["context"]["request_id"] = "\u0080\u07FF\u0800\uD7FF\uE000\uFFFF\U00010000\U0010FFFF 第一页";
  std::string text = line.dump();
  // Put into the text after dump, because a backslash in a json value would itself be escaped. The
  // + 1 steps over the opening quote, so the pair becomes the start of the trace_id.
  text.insert(text.find("\"trace_1\"") + 1, "\\ud83d\\ude00");
  const auto request = decode_request(text);
  ASSERT_TRUE(request.has_value()) << request.error().message;
  const auto& context = std::get<QueryRequest>(*request).context;
  EXPECT_EQ(context.request_id, "\u0080\u07FF\u0800\uD7FF\uE000\uFFFF\U00010000\U0010FFFF 第一页");
  // The two escapes join into one character: 0x10000 + (0xD83D - 0xD800) * 0x400 + (0xDE00 -
  // 0xDC00) = 0x1F600.
  EXPECT_EQ(context.trace_id, "\U0001F600trace_1");
}

// No error message repeats a value from the line: a secret in a line that fails in any way stays out.
TEST(DecodeRequest, ErrorMessagesNeverQuoteTheLine) {
  const std::string valid = command_line().dump();
  // The offset of the token in the text; the rows cut the line or insert bytes relative to it, so
  // that the parser stops inside the token or right behind it.
  const std::size_t token = valid.find(kToken);
  // The first six rows break the text itself, at a point where a parser's usual message would
  // quote what it read last. The other three are valid JSON with the token as a value of the wrong
  // kind, as an unknown type name, and behind an array element that fails first.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"cut off inside the token", valid.substr(0, token + 5)},
      {"cut off after the token", valid.substr(0, token + std::string(kToken).size() + 1)},
      {"a control character after the token", valid.substr(0, token + 3) + "\x01" + valid.substr(token + 3)},
      {"an invalid escape after the token", valid.substr(0, token + 3) + "\\q" + valid.substr(token + 3)},
      {"a lone surrogate inside the token", valid.substr(0, token + 3) + "\\udc00" + valid.substr(token + 3)},
      {"invalid UTF-8 inside the token", valid.substr(0, token + 3) + "\xC3" + valid.substr(token + 3)},
      {"the token where a boolean belongs", changed(command_line(), "/context/dry_run"_at, kToken)},
      {"the token as a payload type", changed(command_line(), "/command/payload/type"_at, kToken)},
      {"the token in an array", changed(command_line(), "/command/refs"_at, json::array({1, kToken}))},
  };
  for (const auto& [reason, text] : cases) {
    SCOPED_TRACE(reason);
    const auto request = decode_request(text);
    ASSERT_FALSE(request.has_value());
    // Looks for a piece of the token, so a message that quotes no more than a part around that
    // piece fails too. kToken has to contain this piece, or the check would pass whatever the
    // message says.
    EXPECT_EQ(request.error().message.find("SECRET"), std::string::npos) << request.error().message;
  }
}

// Inputs that would let two readers of one line see different requests, or that hide bytes after the
// request, are refused.
TEST(DecodeRequest, RefusesAnythingAfterTheObjectAndRepeatedMembers) {
  const std::string query = query_line().dump();
  const std::string command = command_line().dump();
  // The 1-based place of the first byte behind the whole query object.
  const std::string after = std::to_string(query.size() + 1);
  // Other required members are missing here too, and there is neither a command nor a query; the
  // repetition has to be the error that is reported.
  const std::string context = R"({"context":{"request_id":"first","request_id":"second","trace_id":"t"}})";
  std::string with_nul_in_text = query;
  // Overwrites the "e" of "req_1", the second character, hence the + 2 in the expected 1-based
  // position. The length of the line doesn't change.
  with_nul_in_text[query.find("req_1") + 1] = '\0';
  // NUL bytes are added as std::string(1, '\0') because a "\0" literal would be appended as an
  // empty C string. The second "context" row expects the repetition to be reported and not the
  // wrong type of the first value. In the "extra" row the repeated name is found inside a member
  // that is itself unknown, and it is still the repetition that is named. The last name is cut
  // after 32 bytes, as in unknown-field messages.
  const std::vector<BadLine> cases = {
      {"a NUL byte, then another request", query + std::string(1, '\0') + command,
       "not valid JSON: a NUL byte at byte " + after, DecodeErrorKind::Syntax},
      {"a NUL byte, then garbage", query + std::string(1, '\0') + " garbage {{{",
       "not valid JSON: a NUL byte at byte " + after, DecodeErrorKind::Syntax},
      {"a raw NUL byte inside a text", with_nul_in_text,
       "not valid JSON: a NUL byte at byte " + std::to_string(query.find("req_1") + 2), DecodeErrorKind::Syntax},
      {"white space after the object", query + " \t\r", ""},
      {"a byte order mark", "\xEF\xBB\xBF" + query, "not valid JSON: a byte order mark at byte 1",
       DecodeErrorKind::Syntax},
      {"request_id given twice", context, "context.request_id: given more than once"},
      {"the context given twice, first as a number",
       R"({"context":1,"context":)" + query_line()["context"].dump() + R"(,"query":{"name":"get_page"}})",
       "context: given more than once"},
      {"a member repeated inside an array of an unknown member", R"({"extra":[1,{"a":1,"a":2}]})",
       "extra[1].a: given more than once"},
      {"an unknown member repeated, its name cut",
       R"({"tok-SECRET-91c4-0123456789abcdef-tail":1,)"
       R"("tok-SECRET-91c4-0123456789abcdef-tail":2})",
       "tok-SECRET-91c4-0123456789abcdef...: given more than once"},
  };
  // Has a loop of its own instead of calling expect_rejected, because one row must be accepted.
  for (const BadLine& row : cases) {
    SCOPED_TRACE(row.reason);
    const auto request = decode_request(row.text);
    // An empty message marks the accepted row: spaces, a tab and a carriage return behind the
    // object are allowed.
    if (row.message.empty()) {
      EXPECT_TRUE(request.has_value()) << request.error().message;
      continue;
    }
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error(), (DecodeError{.kind = row.kind, .message = row.message}));
  }
}

// The full context's text with one more member, `member` ("<name>":<value> as JSON text), at its end.
std::string context_with(std::string_view member) {
  // Takes off the closing brace, adds a comma and the member, and closes the object again: {"a":1}
  // with "extra":1 becomes {"a":1,"extra":1}. The member goes in as raw text, so callers can pass
  // escapes and nesting exactly as they should appear.
  std::string text = testing::full_context().dump();
  text.pop_back();
  text += ',';
  text += member;
  text += '}';
  return text;
}

TEST(DecodeRequest, NumbersBeyondADoubleAndDeepNestingAreSyntaxErrorsWithTheirPlace) {
  // Nine bytes long, so a value written behind it starts at byte 10; the positions expected below
  // are counted from there.
  const std::string head = R"({"extra":)";
  // Arrays nested inside the context object, which is itself the first level: `levels` arrays make
  // a depth of levels + 1.
  const auto nested = [&](std::size_t levels) {
    return context_with(R"("extra":)" + std::string(levels, '[') + std::string(levels, ']'));
  };
  // A number out of range is reported at its last byte: 1e400 fills bytes 10 to 14, and in the
  // array -1e400 fills bytes 13 to 18. With kDefaultMaxDepth - 1 arrays the text just reaches the
  // limit and fails later, on the unknown member; one array more is a syntax error. The million
  // brackets are not closed either, so the depth must be noticed on the way in, before the end of
  // the text is reached.
  const std::vector<BadLine> cases = {
      {"1e400", head + "1e400}", "not valid JSON: number out of range at byte 14", DecodeErrorKind::Syntax},
      {"-1e400 in an array", head + "[0,-1e400]}", "not valid JSON: number out of range at byte 18",
       DecodeErrorKind::Syntax},
      {"nesting at the limit parses, and fails on the member", nested(kDefaultMaxDepth - 1), "extra: unknown field"},
      {"one level past the limit", nested(kDefaultMaxDepth),
       "not valid JSON: nested deeper than " + std::to_string(kDefaultMaxDepth) + " levels", DecodeErrorKind::Syntax},
      {"a million brackets", head + std::string(1'000'000, '['),
       "not valid JSON: nested deeper than " + std::to_string(kDefaultMaxDepth) + " levels", DecodeErrorKind::Syntax},
  };
  // decode_context reads these texts as contexts of their own, which is why the path is "extra"
  // without a "context." in front.
  expect_rejected(cases, &decode_context);
}

TEST(DecodeRequest, UnknownMemberNamesAreShownEscapedAndCut) {
  // One byte short of the 32 that are shown, so the character that follows decides whether and
  // where the name is cut.
  const std::string thirty_one(31, 'a');
  // Names are decoded and then escaped again for display: quotes and control characters as
  // escapes, other characters as they are. Behind 31 letters the three-byte 第 would end at byte
  // 34, past the limit, so the cut falls before it and 31 bytes are shown. With a single "b" in
  // its place the name has exactly 32 bytes and gets no dots. The name of ten million bytes shows
  // that the message stays short whatever the input.
  const std::vector<BadLine> cases = {
      {"a short name as it is", context_with(R"("extra":1)"), "extra: unknown field"},
      {"quote, control character and non-ASCII escaped", context_with(R"("a\"b\u0001\n第":1)"),
       "a\\\"b\\u0001\\n第: unknown field"},
      {"a long name cut to 32 bytes", context_with("\"" + std::string(10'000'000, 'k') + "\":1"),
       std::string(kMaxShownNameBytes, 'k') + "...: unknown field"},
      {"a cut inside a character moves before it", context_with("\"" + thirty_one + "第一\":1"),
       thirty_one + "...: unknown field"},
      {"exactly 32 bytes not cut", context_with("\"" + thirty_one + "b\":1"), thirty_one + "b: unknown field"},
      {"a name deep in the context",
       R"({"query":{"name":"get_page"},"context":)" + context_with(R"("Bearer tok-SECRET-91c4 and the rest of it":1)") +
           "}",
       "context.Bearer tok-SECRET-91c4 and the r...: unknown field"},
  };
  // An adapter for expect_rejected: decode_request and decode_context return different types, and
  // the table needs both decoders.
  expect_rejected(cases, [](std::string_view text, const DecodeOptions& options) {
    // Each text is a context with one member too many, but for the last, which is a whole request.
    const auto error_of = [](const auto& decoded) -> std::expected<int, DecodeError> {
      // The value 0 means no more than "decoded". The decoded record is dropped, since the caller
      // looks at has_value and error alone.
      if (decoded) {
        return 0;
      }
      return std::unexpected(decoded.error());
    };
    // Tells the two kinds of text apart by their start: the whole request is the row that opens
    // with "query".
    return text.starts_with(R"({"query")") ? error_of(decode_request(text, options))
                                           : error_of(decode_context(text, options));
  });
}

TEST(DecodeRequest, NullBesideTheOtherMemberCountsAsMissing) {
  json command = command_line();
  // Without this rule, having both names in the line would be refused as giving both a command and
  // a query, even though one of them carries nothing.
  command["query"] = nullptr;
  const auto as_command = decode_request(command.dump());
  ASSERT_TRUE(as_command.has_value()) << as_command.error().message;
  EXPECT_TRUE(std::holds_alternative<CommandRequest>(*as_command));

  json query = query_line();
  query["command"] = nullptr;
  const auto as_query = decode_request(query.dump());
  ASSERT_TRUE(as_query.has_value()) << as_query.error().message;
  EXPECT_TRUE(std::holds_alternative<QueryRequest>(*as_query));

  // With both null the line counts as having neither, and the message is the one for two missing
  // members.
  json neither = query_line();
  neither["query"] = nullptr;
  neither["command"] = nullptr;
  EXPECT_EQ(decode_request(neither.dump()).error(),
            (DecodeError{.kind = DecodeErrorKind::Member,
                         .message = "command, query: missing, expected exactly one of the two"}));
}

// The envelopes and the context decode on their own too, their paths starting at their own object.
TEST(DecodeParts, EnvelopesAndContextDecodeOnTheirOwn) {
  // The envelope stands alone here, without the line's outer object and its "command" member, and
  // must give the same record as it does inside a whole line.
  const auto command = decode_command(testing::full_command().dump());
  ASSERT_TRUE(command.has_value()) << command.error().message;
  EXPECT_EQ(*command, AnyCommand(expected_full_command(
                          wire_contract::CreatePage{.title = "第一页", .parent_page_id = "page_0", .position = "a0"})));
  const auto query = decode_query(testing::full_query().dump());
  ASSERT_TRUE(query.has_value()) << query.error().message;
  EXPECT_EQ(*query, AnyQuery(QueryEnvelope<wire_contract::GetPage>{.name = "get_page", .payload = {"page_1"}}));
  const auto context = decode_context(testing::full_context().dump());
  ASSERT_TRUE(context.has_value()) << context.error().message;
  EXPECT_EQ(*context, expected_full_context());

  // The two failing texts that follow show the shorter paths: "trace_id" and "actor.actor_id",
  // where a whole line would give "context.trace_id" and "command.actor.actor_id".
  json no_trace = testing::full_context();
  no_trace.erase("trace_id");
  json bad_actor = testing::full_command();
  bad_actor["actor"]["actor_id"] = 1;
  EXPECT_EQ(decode_context(no_trace.dump()).error(),
            (DecodeError{.kind = DecodeErrorKind::Member, .message = "trace_id: missing, expected a string"}));
  EXPECT_EQ(decode_command(bad_actor.dump()).error(),
            (DecodeError{.kind = DecodeErrorKind::Member, .message = "actor.actor_id: expected a string"}));
  // With the wrong value at the root there is no path to name, so the message says which object
  // was expected instead.
  EXPECT_EQ(decode_command("[]").error(),
            (DecodeError{.kind = DecodeErrorKind::Member, .message = "expected an object, a command envelope"}));
  EXPECT_EQ(decode_query("7").error(),
            (DecodeError{.kind = DecodeErrorKind::Member, .message = "expected an object, a query envelope"}));
  // The text has 12 bytes, so its end is reported at byte 13; syntax errors count bytes in the
  // part's own text.
  EXPECT_EQ(decode_context("{\"trace_id\":").error(),
            (DecodeError{.kind = DecodeErrorKind::Syntax, .message = "not valid JSON: syntax error at byte 13"}));
}

TEST(DecodeErrorKind, EveryKindIsNamed) {
  EXPECT_EQ(to_string(DecodeErrorKind::Syntax), "Syntax");
  EXPECT_EQ(to_string(DecodeErrorKind::Member), "Member");
  // Of the kinds named here, Routing is the one that no decoding test in these rows expects; the
  // rows above use Syntax and Member.
  EXPECT_EQ(to_string(DecodeErrorKind::Routing), "Routing");
}

}  // namespace
}  // namespace wire_json
