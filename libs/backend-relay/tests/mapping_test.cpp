/*
 * Checks how command and query names are routed to backend functions, and how a context is
 * rendered as a JSON payload line. One pair of case tables drives both the lookup tests and the
 * listing tests, so the map functions and the listed routes are held to the same rows in the same
 * order. The JSON tests start with single optional texts, covering escaping and ill-formed UTF-8,
 * and then move to whole payloads. Those payloads are compared as exact text for a plain context
 * and parsed back for one full of awkward characters. The tests share no mutable state, so their
 * order does not matter.
 */
#include "backend_relay/mapping.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string_view>
#include <vector>

#include "test_support.hpp"

namespace backend_relay {
namespace {

using namespace backend_relay::testing;

// A name, the function it routes to, and the payload record of its row ("" for the fallback).
struct RouteCase {
  // Matching is exact, with no trimming or case folding: "Create_Page" and "create_page " both
  // fall back although "create_page" is a row.
  const char* name;
  const char* function;
  // Read only when rows_of builds the expected listing; the routing tests ignore it. The empty
  // text of a fallback case never reaches a Route, because rows_of drops those cases first.
  const char* payload;
};

// The rows of the command table in routing order, then names that fall back.
constexpr RouteCase kCommandCases[] = {
    {"create_workspace", "workspaces:create", "CreateWorkspace"},
    {"create_page", "pages:create", "CreatePage"},
    {"documents.save", "documents:updateContent", "SavePageContent"},
    {"documents.title.update", "documents:updateTitle", "UpdatePageTitle"},
    {"documents.stats.update", "documents:updateStats", "UpdatePageStats"},
    {"documents.options.update", "documents:updateOptions", "UpdatePageOptions"},
    {"insert_block", "blocks:insert", "InsertBlock"},
    {"update_block", "blocks:update", "UpdateBlock"},
    {"move_block", "blocks:move", "MoveBlock"},
    {"delete_block", "blocks:delete", "DeleteBlock"},
    {"rename_page", "commands:unknown", ""},
    {"Create_Page", "commands:unknown", ""},
    {" create_page", "commands:unknown", ""},
    {"create_page ", "commands:unknown", ""},
    {"create_pag", "commands:unknown", ""},
    {"pages:create", "commands:unknown", ""},
    {"get_page", "commands:unknown", ""},
    {"", "commands:unknown", ""},
};

// The same for the query table.
constexpr RouteCase kQueryCases[] = {
    {"documents.meta.get", "documents:getMeta", "GetPageMeta"},
    {"documents.content.get", "documents:getContent", "GetPageContent"},
    {"get_page", "pages:get", "GetPage"},
    {"list_page_blocks", "blocks:list_by_page", "ListPageBlocks"},
    {"search_pages", "search:pages", "SearchPages"},
    {"search_blocks", "search:blocks", "SearchBlocks"},
    {"Get_page", "queries:unknown", ""},
    {" get_page", "queries:unknown", ""},
    {"pages:get", "queries:unknown", ""},
    {"create_page", "queries:unknown", ""},
    {"", "queries:unknown", ""},
};

// The rows a listing should show: the cases that do not fall back, in order.
std::vector<Route> rows_of(std::span<const RouteCase> cases, std::string_view fallback) {
  // The filter goes by function, not by an empty payload. Because fallback is a string_view, the
  // comparison below is on text and not on pointers. Of the 18 command cases 10 remain, and of the
  // 11 query cases 6 remain.
  std::vector<Route> rows;
  for (const RouteCase& c : cases) {
    if (c.function != fallback) {
      rows.push_back(Route{.name = c.name, .function = c.function, .payload = c.payload});
    }
  }
  return rows;
}

// A new command row needs a case at the matching position in kCommandCases, since the listing test
// compares order as well. "get_page" is a fallback here although the query table routes it: the
// two tables do not see each other's names.
TEST(CommandRoutingTest, EveryRowAndTheFallback) {
  for (const RouteCase& c : kCommandCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map_command_name_to_convex(c.name), c.function);
  }
  // The length is given explicitly because a view built from the pointer alone would stop at the
  // NUL and be the plain 11-byte "create_page", which does route. With 12 bytes the NUL is part of
  // the name, so the name must fall back.
  EXPECT_EQ(map_command_name_to_convex(std::string_view("create_page\0", 12)), "commands:unknown");
}

TEST(QueryRoutingTest, EveryRowAndTheFallback) {
  for (const RouteCase& c : kQueryCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map_query_name_to_convex(c.name), c.function);
  }
}

// The tables as listings see them: exactly the routed rows of the cases above, in routing order, with
// the payload record of each.
TEST(RoutingTablesTest, ListTheRowsTheMapFunctionsRoute) {
  // The two iterators come from separate calls, so command_routes() has to give access to one
  // lasting table; a fresh container per call would make the pair invalid. Vector equality then
  // catches a missing, extra or reordered row, as well as a wrong payload name.
  EXPECT_EQ(std::vector<Route>(command_routes().begin(), command_routes().end()),
            rows_of(kCommandCases, kUnknownCommandFunction));
  EXPECT_EQ(std::vector<Route>(query_routes().begin(), query_routes().end()),
            rows_of(kQueryCases, kUnknownQueryFunction));
}

// Absence and emptiness must stay apart: nullopt gives the bare word null, while a present ""
// gives two quotation marks. A present text that reads null therefore comes out quoted and cannot
// be mistaken for an absent one.
TEST(JsonOptTest, AbsentIsNullPresentIsAlwaysAString) {
  const struct {
    const char* reason;
    std::optional<std::string> value;
    // The expected text includes its surrounding quotation marks. In the raw literals the outer
    // parentheses are delimiters, so R"("null")" is the six characters of a quoted null.
    std::string json;
  } cases[] = {
      {"absent", std::nullopt, "null"},
      {"present empty", "", R"("")"},
      {"the word null stays a string", "null", R"("null")"},
      {"ordinary", "idem_1", R"("idem_1")"},
      {"quotation mark and reverse solidus", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls in lower-case hex", std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"DEL and solidus are not escaped", "\x7f/", "\"\x7f/\""},
      {"Chinese text unchanged", "新标题", "\"新标题\""},
      {"four-byte character unchanged", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"long clean run with one escape at the end", std::string(40, 'a') + "\"",
       "\"" + std::string(40, 'a') + "\\\"\""},
      {"escape inside an eight-byte word", "abc\"defgh", R"("abc\"defgh")"},
  };
  // The last two cases place a quotation mark at index 40, after five full groups of eight bytes,
  // and at index 3, inside the first group. Code that scans several bytes at a time has to find
  // both and still copy the clean bytes around them unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(json_opt(c.value), c.json);
  }
}

// A truncated but so far valid prefix counts as one sequence: E6 96 gives one U+FFFD. Where the
// second byte can never follow the first, each byte is replaced by itself: ED may not be followed
// by A0, so ED A0 80 gives three, and F4 90 80 80 gives four because 90 would pass U+10FFFF.
TEST(JsonOptTest, IllFormedUtf8BecomesOneReplacementPerSequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* reason;
    std::string value;
    std::string json;
  } cases[] = {
      {"invalid byte", "a\xFFz", "\"a" + fffd + "z\""},
      {"lone continuation", "\x80", "\"" + fffd + "\""},
      {"truncated three-byte sequence", "\xE6\x96", "\"" + fffd + "\""},
      {"truncated sequence then ASCII", "\xE6\x96x", "\"" + fffd + "x\""},
      {"overlong form: each byte", "\xC0\xAF", "\"" + fffd + fffd + "\""},
      {"surrogate: each byte", "\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},
      {"valid after invalid is kept", "\xFF新", "\"" + fffd + "新\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string json = json_opt(c.value);
    EXPECT_EQ(json, c.json);
    // Parsing the expected text too guards the table itself: a case that is not valid JSON throws
    // here and fails the test.
    EXPECT_EQ(parse_json(json), nlohmann::ordered_json::parse(c.json));
  }
}

TEST(CommandPayloadTest, TypicalContextGivesTheExactLine) {
  // Comparing text rather than parsed values also pins member order and the lack of whitespace.
  // The actor is a nested object with type, id and session, unlike in a query payload.
  EXPECT_EQ(payload_json_for_command(typical_context(), "create_page"),
            R"({"kind":"command","name":"create_page","request_id":"req_1","trace_id":"trace_1",)"
            R"("deployment_id":"dep_1","project_id":"proj_1","workspace_id":"ws_1","tenant_id":"tenant_1",)"
            R"("idempotency_key":"idem_ctx","actor":{"type":"human","id":"user_1","session_id":"session_1"},)"
            R"("source":{"channel":"cli","client":"varnel-cli"}})");
}

TEST(QueryPayloadTest, SampleContextGivesTheExactLines) {
  BridgeContext context = typical_context();
  EXPECT_EQ(payload_json_for_query(context, "get_page"),
            R"({"kind":"query","name":"get_page","request_id":"req_1","trace_id":"trace_1",)"
            R"("deployment_id":"dep_1","project_id":"proj_1","workspace_id":"ws_1","tenant_id":"tenant_1",)"
            R"("actor_id":"user_1","source":{"channel":"cli","client":"varnel-cli"}})");
  // Clearing the optional identifiers must turn their values into null but keep their keys in
  // place, so the shape of the line does not depend on what the context holds.
  context.deployment_id.reset();
  context.project_id.reset();
  context.workspace_id.reset();
  context.tenant_id.reset();
  EXPECT_EQ(payload_json_for_query(context, "get_page"),
            R"({"kind":"query","name":"get_page","request_id":"req_1","trace_id":"trace_1",)"
            R"("deployment_id":null,"project_id":null,"workspace_id":null,"tenant_id":null,)"
            R"("actor_id":"user_1","source":{"channel":"cli","client":"varnel-cli"}})");
}

// A context whose every text needs escaping or holds non-ASCII text.
BridgeContext awkward_context() {
  // The project is present but empty while session and idempotency key are absent, so both forms
  // are covered. The actor id is built with length 7 to keep the NUL after "user"; without the
  // length it would end there. Both flags are set so that the key lists in the tests below would
  // reveal them if they were rendered.
  return BridgeContext{
      .deployment_id = "dep\"1",
      .project_id = "",
      .workspace_id = "工作区\\1",
      .request_id = "req\n1",
      .trace_id = "trace\"\"1",
      .actor_type = "人",
      .actor_id = std::string("user\0_1", 7),
      .session_id = std::nullopt,
      .tenant_id = "\x1f\t",
      .auth_token = kToken,
      .source_channel = "next-route\r",
      .source_client = "\\\\",
      .idempotency_key = std::nullopt,
      .validate_only = true,
      .dry_run = true,
  };
}

TEST(CommandPayloadTest, EveryValueRoundTripsThroughAParser) {
  const BridgeContext context = awkward_context();
  const std::string name = "documents.\"save\"\n";
  const auto json = parse_json(payload_json_for_command(context, name));
  // The ordered parser keeps members as written, so this comparison checks order and rules out
  // extra keys. As json is const, operator[] cannot add a missing member, and each key read below
  // has to exist.
  EXPECT_EQ(keys_of(json),
            (std::vector<std::string>{"kind", "name", "request_id", "trace_id", "deployment_id", "project_id",
                                      "workspace_id", "tenant_id", "idempotency_key", "actor", "source"}));
  EXPECT_EQ(json["kind"], "command");
  EXPECT_EQ(json["name"], name);
  EXPECT_EQ(json["request_id"], context.request_id);
  EXPECT_EQ(json["trace_id"], context.trace_id);
  EXPECT_EQ(json["deployment_id"], json_of(context.deployment_id));
  EXPECT_EQ(json["project_id"], json_of(context.project_id));
  EXPECT_EQ(json["workspace_id"], json_of(context.workspace_id));
  EXPECT_EQ(json["tenant_id"], json_of(context.tenant_id));
  // An absent key is rendered as null, not left out.
  EXPECT_EQ(json["idempotency_key"], nullptr);
  EXPECT_EQ(keys_of(json["actor"]), (std::vector<std::string>{"type", "id", "session_id"}));
  EXPECT_EQ(json["actor"]["type"], context.actor_type);
  // Both sides are seven bytes long, so an id cut off at its NUL would fail here.
  EXPECT_EQ(json["actor"]["id"], context.actor_id);
  EXPECT_EQ(json["actor"]["session_id"], nullptr);
  EXPECT_EQ(keys_of(json["source"]), (std::vector<std::string>{"channel", "client"}));
  EXPECT_EQ(json["source"]["channel"], context.source_channel);
  EXPECT_EQ(json["source"]["client"], context.source_client);
}

TEST(QueryPayloadTest, EveryValueRoundTripsThroughAParser) {
  const BridgeContext context = awkward_context();
  const auto json = parse_json(payload_json_for_query(context, "get\tpage"));
  // The actor appears as a flat actor_id; its type and session, and the idempotency key, have no
  // place in a query.
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"kind", "name", "request_id", "trace_id", "deployment_id",
                                                     "project_id", "workspace_id", "tenant_id", "actor_id", "source"}));
  EXPECT_EQ(json["kind"], "query");
  // This name is in no table. The payload carries the name it was given, whether or not it can be
  // routed.
  EXPECT_EQ(json["name"], "get\tpage");
  EXPECT_EQ(json["request_id"], context.request_id);
  EXPECT_EQ(json["trace_id"], context.trace_id);
  EXPECT_EQ(json["deployment_id"], json_of(context.deployment_id));
  EXPECT_EQ(json["project_id"], "");
  EXPECT_EQ(json["workspace_id"], json_of(context.workspace_id));
  EXPECT_EQ(json["tenant_id"], json_of(context.tenant_id));
  EXPECT_EQ(json["actor_id"], context.actor_id);
  EXPECT_EQ(json["source"]["channel"], context.source_channel);
  EXPECT_EQ(json["source"]["client"], context.source_client);
}

// Rendering repairs bad bytes instead of failing, whereas build_query_request rejects them. The
// lone C3 and the cut-off F0 9F are each a truncated sequence, so each gives a single replacement.
TEST(PayloadJsonTest, IllFormedTextStillGivesValidJson) {
  BridgeContext context = typical_context();
  context.request_id = "req\xC3";
  context.source_client = "\xF0\x9F";
  const std::string fffd = "\xEF\xBF\xBD";
  for (const std::string& text :
       {payload_json_for_command(context, "x\xFF"), payload_json_for_query(context, "x\xFF")}) {
    const auto json = parse_json(text);
    EXPECT_EQ(json["name"], "x" + fffd);
    EXPECT_EQ(json["request_id"], "req" + fffd);
    EXPECT_EQ(json["source"]["client"], fffd);
  }
}

TEST(PayloadJsonTest, NeverCarriesTheAuthToken) {
  const BridgeContext context = typical_context();
  // Searching the whole text, rather than looking for a key, also finds a token placed inside some
  // other value.
  EXPECT_EQ(payload_json_for_command(context, "create_page").find(kToken), std::string::npos);
  EXPECT_EQ(payload_json_for_query(context, "get_page").find(kToken), std::string::npos);
}

}  // namespace
}  // namespace backend_relay
