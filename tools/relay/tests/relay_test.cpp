/*
 * Tests the relay at two levels: relay_stream, which turns a stream of request lines into output
 * lines and counts, and relay_line, which handles one line and reports its outcome. Stream tests
 * go through relay_text, which captures text and summary together, and then either compare bytes
 * or parse each line. The golden file is tied to the relay by a byte comparison, and other tests
 * check its content against values written out here. Requests mostly start from command_line() and
 * query_line() and are changed in one or two places, so expected texts such as req_1 depend on
 * what those builders return.
 */
#include "relay.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace varnel_relay {
namespace {

using testing::command_line;
using testing::json;
using testing::kToken;
using testing::query_line;

// Binary mode keeps line endings as stored, which the byte comparison with the golden file needs.
// A file that can't be opened records a failure and gives an empty string; ASSERT_TRUE can't be
// used here because it returns without a value.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Relayed {
  std::string output;
  StreamSummary summary;
};

// The text is taken only after relay_stream has returned, so whatever the relay buffers must be
// written out by then.
Relayed relay_text(const std::string& input, OutputMode mode = OutputMode::Records) {
  std::istringstream in(input);
  std::ostringstream out;
  const StreamSummary summary = relay_stream(in, out, mode);
  return {out.str(), summary};
}

// Every output line, parsed; fails the test on a line that is not one JSON object.
std::vector<json> parsed_lines(const std::string& output) {
  std::vector<json> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(json::accept(line)) << line;
    // With exceptions off, a bad line gives a discarded value instead of ending the test. It still
    // takes its place in the vector, so the indexes of later lines stay right.
    lines.push_back(json::parse(line, nullptr, false));
    EXPECT_TRUE(lines.back().is_object()) << line;
  }
  return lines;
}

// Both paths are joined to their macros as adjacent literals, so the build has to define the
// macros as quoted strings.
const std::string kExamples = VARNEL_EXAMPLES_DIR "/requests.jsonl";
const std::string kGolden = VARNEL_RELAY_SOURCE_DIR "/tests/golden/requests.out.jsonl";

TEST(RelayStream, ExamplesGiveTheGoldenOutputByteForByte) {
  const Relayed relayed = relay_text(read_file(kExamples));
  EXPECT_EQ(relayed.output, read_file(kGolden));
  // The eight example lines are half good and half bad; the bad ones must be counted without
  // stopping the run.
  EXPECT_EQ(relayed.summary.succeeded, 4U);
  EXPECT_EQ(relayed.summary.failed, 4U);
  EXPECT_FALSE(relayed.summary.read_error);
}

// The golden file holds the values of the worked requests; checked here member by member so that a
// regenerated golden file cannot drift from them unnoticed.
TEST(RelayStream, GoldenOutputHoldsTheWorkedValues) {
  // This reads the golden file rather than fresh output. The byte comparison in the previous test
  // is what carries these values over to relay_stream.
  const std::vector<json> lines = parsed_lines(read_file(kGolden));
  // Has to stop the test on a mismatch, since lines[0] to lines[7] are indexed below without
  // further checks.
  ASSERT_EQ(lines.size(), 8U);

  // create_page under the typical context, with its own key and target workspace.
  const json& create_page = lines[0];
  EXPECT_EQ(create_page["line"], 1);
  EXPECT_EQ(create_page["ok"], true);
  // Two keys are in play: the mutation takes idem_cmd, while the payload and the command log keep
  // the context's idem_ctx. payload_json is a string holding JSON, so its member order and spacing
  // are compared character by character.
  EXPECT_EQ(create_page["mutation"], json::parse(R"({
      "function_name":"pages:create","deployment_id":"dep_1","project_id":"proj_1","workspace_id":"ws_1",
      "request_id":"req_1","trace_id":"trace_1","idempotency_key":"idem_cmd","actor_id":"user_1",
      "payload_json":"{\"kind\":\"command\",\"name\":\"create_page\",\"request_id\":\"req_1\",\"trace_id\":\"trace_1\",\"deployment_id\":\"dep_1\",\"project_id\":\"proj_1\",\"workspace_id\":\"ws_1\",\"tenant_id\":\"tenant_1\",\"idempotency_key\":\"idem_ctx\",\"actor\":{\"type\":\"human\",\"id\":\"user_1\",\"session_id\":\"session_1\"},\"source\":{\"channel\":\"cli\",\"client\":\"varnel-cli\"}}"})"));
  EXPECT_EQ(create_page["command_log"]["idempotency_key"], "idem_ctx");

  // get_page under the sample context, then under the context without deployment, project, workspace
  // and tenant.
  EXPECT_EQ(lines[1], json::parse(R"({"line":2,"ok":true,"query":{
      "function_name":"pages:get","deployment_id":"dep_1","project_id":"proj_1","workspace_id":"ws_1",
      "request_id":"req_1","trace_id":"trace_1","actor_id":"user_1",
      "payload_json":"{\"kind\":\"query\",\"name\":\"get_page\",\"request_id\":\"req_1\",\"trace_id\":\"trace_1\",\"deployment_id\":\"dep_1\",\"project_id\":\"proj_1\",\"workspace_id\":\"ws_1\",\"tenant_id\":\"tenant_1\",\"actor_id\":\"user_1\",\"source\":{\"channel\":\"cli\",\"client\":\"varnel-cli\"}}"}})"));
  // Absent ids appear as explicit nulls, both in the query record and inside payload_json, instead
  // of being left out.
  EXPECT_EQ(lines[2], json::parse(R"({"line":3,"ok":true,"query":{
      "function_name":"pages:get","deployment_id":null,"project_id":null,"workspace_id":null,
      "request_id":"req_1","trace_id":"trace_1","actor_id":"user_1",
      "payload_json":"{\"kind\":\"query\",\"name\":\"get_page\",\"request_id\":\"req_1\",\"trace_id\":\"trace_1\",\"deployment_id\":null,\"project_id\":null,\"workspace_id\":null,\"tenant_id\":null,\"actor_id\":\"user_1\",\"source\":{\"channel\":\"cli\",\"client\":\"varnel-cli\"}}"}})"));

  // create_workspace cmd_2: the whole write pipeline.
  const json& create_workspace = lines[3];
  EXPECT_EQ(create_workspace["mutation"]["function_name"], "workspaces:create");
  EXPECT_EQ(create_workspace["mutation"]["workspace_id"], "ws_1");
  // Here the mutation carries the context's key, unlike the first line, where the command's own
  // key took its place.
  EXPECT_EQ(create_workspace["mutation"]["idempotency_key"], "idem_ctx");
  // The log id is the command id with a prefix: cmd_2 gives clog_cmd_2. The times must repeat from
  // run to run, or the golden comparison could not hold.
  EXPECT_EQ(create_workspace["command_log"], json::parse(R"({
      "command_log_id":"clog_cmd_2","command_name":"create_workspace","actor_type":"human","actor_id":"user_1",
      "source":"cli","workspace_id":"ws_1","target_objects":[{"External":"workspace:ws_1"}],
      "payload_summary":"command=create_workspace;request_id=req_1;trace_id=trace_1",
      "refs_json":"[\"request:req_1\",\"trace:trace_1\"]","idempotency_key":"idem_ctx","status":"Pending",
      "created_at":"2026-04-11T00:00:00Z","finished_at":null,"trace_id":"trace_1","request_id":"req_1"})"));
  // The event points back to its log record through command_log_id, so clog_cmd_2 must be the same
  // in both records.
  EXPECT_EQ(create_workspace["domain_event"], json::parse(R"({
      "event_id":"evt_cmd_2","workspace_id":"ws_1","aggregate_type":"workspace","aggregate_id":"ws_1",
      "event_type":"create_workspace_requested","event_version":1,
      "payload_json":"{\"request_id\":\"req_1\",\"trace_id\":\"trace_1\",\"command_id\":\"cmd_2\",\"command_name\":\"create_workspace\"}",
      "command_log_id":"clog_cmd_2","actor_type":"human","created_at":"2026-04-11T00:00:00Z","status":"Pending",
      "trace_id":"trace_1","request_id":"req_1","command_id":"cmd_2"})"));
  // event_ids must name the event record above: evt_cmd_2, made from cmd_2 in the same way as the
  // log id.
  EXPECT_EQ(create_workspace["result"], json::parse(R"({
      "ok":true,"command_id":"cmd_2","event_ids":["evt_cmd_2"],
      "affected_objects":[{"object_type":"workspace","object_id":"ws_1"}],"revision":1,"warnings":[]})"));

  // One bad line of each kind.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"Validation", "request_id 不能为空"},
      {"Input", "not valid JSON: syntax error at byte 34"},
      {"Input", "context.request_id: expected a string"},
      {"Input", "command.command_id: missing, expected a string"},
  };
  for (std::size_t i = 0; i < errors.size(); ++i) {
    SCOPED_TRACE(i + 5);
    const json& line = lines[i + 4];
    // The outer parentheses are needed because the preprocessor does not group by braces and would
    // split the macro's arguments at the commas.
    EXPECT_EQ(
        line,
        (json{{"line", i + 5}, {"ok", false}, {"error", {{"kind", errors[i].first}, {"message", errors[i].second}}}}));
  }
}

// Works on the raw text, because a parsed object need not keep the order in which its members were
// written.
TEST(RelayStream, OutputKeysComeInDeclarationOrder) {
  const std::string output = read_file(kGolden);
  const std::string first_line = output.substr(0, output.find('\n'));
  std::vector<std::size_t> positions;
  // The quotes are part of the search. They keep "command_log" from matching "command_log_id", and
  // they pass over the keys inside payload_json, where a backslash stands before the closing
  // quote. For a key that occurs more than once, find gives the first place, so the list must
  // follow first appearances.
  for (const char* key : {"\"line\"", "\"ok\"", "\"mutation\"", "\"function_name\"", "\"deployment_id\"",
                          "\"payload_json\"", "\"command_log\"", "\"command_log_id\"", "\"target_objects\"",
                          "\"finished_at\"", "\"domain_event\"", "\"event_id\"", "\"event_version\"", "\"result\"",
                          "\"event_ids\"", "\"affected_objects\"", "\"revision\"", "\"warnings\""}) {
    SCOPED_TRACE(key);
    positions.push_back(first_line.find(key));
    // npos is the largest value, so a missing last key would otherwise still look sorted.
    ASSERT_NE(positions.back(), std::string::npos);
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
}

// Covers lines that succeed and three ways to fail: a blank actor id, a wrong type and a text cut
// short. Error messages matter as much as records here, since a message quoting its input would
// carry the token out.
TEST(RelayStream, TheAuthTokenNeverReachesTheOutput) {
  json refused = command_line();
  refused["context"]["actor_id"] = " ";
  json mistyped = command_line();
  // Puts the token where another type is expected, so an error that repeats the offending value
  // would be caught.
  mistyped["context"]["dry_run"] = kToken;
  // dump() without an indent writes no line breaks, so each request stays on one input line and
  // the counts below come to 2 and 3.
  const std::string input = command_line().dump() + "\n" + query_line().dump() + "\n" + refused.dump() + "\n" +
                            mistyped.dump() + "\n" + command_line().dump().substr(0, 200) + "\n";
  for (const OutputMode mode : {OutputMode::Records, OutputMode::ConvexBody}) {
    const Relayed relayed = relay_text(input, mode);
    EXPECT_EQ(relayed.summary.succeeded, 2U);
    EXPECT_EQ(relayed.summary.failed, 3U);
    // The search proves something only while kToken contains this text; changing the token means
    // changing this too.
    EXPECT_EQ(relayed.output.find("SECRET"), std::string::npos) << relayed.output;
  }
}

TEST(RelayStream, BlankLinesAreSkippedButCounted) {
  const std::string good = query_line().dump();
  // Eight input lines: 1, 2, 3 and 5 are blank, 4, 6 and 8 are good, and 7 is broken. Output
  // numbers are therefore 4, 6, 7 and 8, with four lines skipped.
  const Relayed relayed = relay_text("\n   \n\t\r\n" + good + "\n\n" + good + "\r\n" + "{oops\n" + good);
  const std::vector<json> lines = parsed_lines(relayed.output);
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[0]["line"], 4);
  EXPECT_EQ(lines[1]["line"], 6);  // a CRLF line ending is JSON white space
  EXPECT_EQ(lines[1]["ok"], true);
  EXPECT_EQ(lines[2]["line"], 7);
  EXPECT_EQ(lines[2]["error"]["kind"], "Input");
  EXPECT_EQ(lines[3]["line"], 8);  // the last line needs no line break
  EXPECT_EQ(lines[3]["ok"], true);
  EXPECT_EQ(relayed.summary.skipped, 4U);
  EXPECT_EQ(relayed.summary.succeeded, 3U);
  EXPECT_EQ(relayed.summary.failed, 1U);
}

// No bytes means no lines, not one blank line, so the skipped count stays at zero as well.
TEST(RelayStream, EmptyInputGivesNoOutput) {
  const Relayed relayed = relay_text("");
  EXPECT_EQ(relayed.output, "");
  EXPECT_EQ(relayed.summary.succeeded + relayed.summary.failed + relayed.summary.skipped, 0U);
}

// Bytes no parser accepts, in every position, still give one valid JSON line each.
TEST(RelayLine, BrokenBytesGiveAnInputErrorLineThatIsValidJson) {
  const std::string valid = query_line().dump();
  // The NUL case passes its length because construction from a plain literal would stop at the
  // NUL. The surrogate and control character go in just before req_1, inside a string value, so
  // query_line() must contain that text or substr throws. The nesting case is well-formed JSON,
  // yet must come back as an ordinary error without exhausting the stack.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"NUL byte", std::string("{\"a\0\":1}", 9)},
      {"lone continuation byte", valid.substr(0, 20) + "\x80" + valid.substr(20)},
      {"truncated sequence at the end", valid + "\xE4"},
      {"lone surrogate escape", valid.substr(0, valid.find("req_1")) + "\\udfff" + valid.substr(valid.find("req_1"))},
      {"control character in a string",
       valid.substr(0, valid.find("req_1")) + "\x1b" + valid.substr(valid.find("req_1"))},
      {"only a quotation mark", "\""},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
  };
  for (const auto& [reason, text] : cases) {
    SCOPED_TRACE(reason);
    std::string out;
    // The caller supplies the line number; 9 has to come back unchanged even when nothing could be
    // parsed.
    EXPECT_EQ(relay_line(text, 9, OutputMode::Records, out), LineOutcome::Failed);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    // Parsing also checks the encoding, so a message that copied the broken bytes unescaped would
    // be rejected here.
    const json line = json::parse(out.substr(0, out.size() - 1), nullptr, false);
    ASSERT_FALSE(line.is_discarded()) << out;
    EXPECT_EQ(line["line"], 9);
    EXPECT_EQ(line["ok"], false);
    EXPECT_EQ(line["error"]["kind"], "Input");
  }
}

// Texts the bridge copies into its output come out escaped and parse back to the same text.
TEST(RelayLine, TextsWithQuotesControlsAndNonAsciiRoundTrip) {
  json input = command_line();
  // Mixes a quote, a backslash, control characters with and without a short escape, three-byte
  // characters and one outside the basic plane.
  const std::string trace = "tr\"ace\\1\x01\x1f\t\n第一页\U0001F600";
  input["context"]["trace_id"] = trace;
  std::string out;
  ASSERT_EQ(relay_line(input.dump(), 1, OutputMode::Records, out), LineOutcome::Succeeded);
  const json line = json::parse(out);
  EXPECT_EQ(line["mutation"]["trace_id"], trace);
  EXPECT_EQ(line["command_log"]["trace_id"], trace);
  EXPECT_EQ(line["command_log"]["payload_summary"], "command=create_page;request_id=req_1;trace_id=" + trace);
  // payload_json and refs_json are JSON inside a JSON string, so the trace is escaped twice and
  // needs a second parse to come back.
  EXPECT_EQ(json::parse(line["mutation"]["payload_json"].get<std::string>())["trace_id"], trace);
  EXPECT_EQ(json::parse(line["command_log"]["refs_json"].get<std::string>()),
            json::array({"request:req_1", "trace:" + trace}));
  EXPECT_NE(out.find(R"(tr\"ace\\1\u0001\u001f\t\n第一页)"), std::string::npos) << out;
}

TEST(RelayLine, BridgeErrorsKeepTheirKindAndMessage) {
  struct Case {
    const char* reason;
    json input;
    std::string expected;
  };
  json blank_name = command_line();
  // U+3000, the ideographic space, counts as blank. The empty request_id adds a second error, and
  // only the name's is reported, which shows that the name is checked first.
  blank_name["command"]["name"] = "\u3000";
  blank_name["context"]["request_id"] = "";
  json no_workspace = command_line();
  no_workspace["context"].erase("workspace_id");
  json blank_query = query_line();
  blank_query["query"]["name"] = " \t";
  // The closing "\n" is a separate ordinary literal because a raw string would keep it as a
  // backslash and an n.
  const std::vector<Case> cases = {
      {"envelope checks come first", blank_name,
       R"({"line":3,"ok":false,"error":{"kind":"Validation","message":"command name 不能为空"}})"
       "\n"},
      {"a write needs the context's workspace even with a target", no_workspace,
       R"({"line":3,"ok":false,"error":{"kind":"Validation","message":"workspace_id 不能为空"}})"
       "\n"},
      {"blank query name", blank_query,
       R"({"line":3,"ok":false,"error":{"kind":"Validation","message":"query name 不能为空"}})"
       "\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.reason);
    std::string out;
    EXPECT_EQ(relay_line(row.input.dump(), 3, OutputMode::Records, out), LineOutcome::Failed);
    EXPECT_EQ(out, row.expected);
  }
}

// The payload record chooses the envelope type but changes nothing the bridge builds.
TEST(RelayLine, EveryPayloadTypeGivesTheSameRecords) {
  // In these lists a group of pairs that each begin with a string becomes a JSON object, and
  // nullptr becomes JSON null, which is accepted as a payload too.
  const std::vector<json> payloads = {
      nullptr,
      {{"type", "CreateWorkspace"}, {"name", "demo"}},
      {{"type", "SavePageContent"}, {"page_id", "p"}, {"content_json", "{}"}},
      {{"type", "UpdatePageTitle"}, {"page_id", "p"}, {"title", "t"}},
      {{"type", "UpdatePageStats"},
       {"page_id", "p"},
       {"word_count", 1},
       {"character_count", 2},
       {"block_count", 3},
       {"todo_total", 4},
       {"todo_done", 5}},
      {{"type", "UpdatePageOptions"}, {"page_id", "p"}, {"wide_layout", true}},
  };
  std::string expected;
  // The unchanged command sets the reference. A failure must end the test, or the loop would
  // compare against an error line.
  ASSERT_EQ(relay_line(command_line().dump(), 1, OutputMode::Records, expected), LineOutcome::Succeeded);
  for (const json& payload : payloads) {
    SCOPED_TRACE(payload.dump());
    json input = command_line();
    input["command"]["payload"] = payload;
    std::string out;
    EXPECT_EQ(relay_line(input.dump(), 1, OutputMode::Records, out), LineOutcome::Succeeded);
    EXPECT_EQ(out, expected);
  }
}

// Runs the same examples in both modes and uses the record output as the reference for each body,
// so no expected bodies need to be written out.
TEST(RelayStream, ConvexBodyModeWritesTheBodyToPostAndItsEndpoint) {
  const Relayed records = relay_text(read_file(kExamples));
  const Relayed bodies = relay_text(read_file(kExamples), OutputMode::ConvexBody);
  const std::vector<json> record_lines = parsed_lines(records.output);
  const std::vector<json> body_lines = parsed_lines(bodies.output);
  // The loop indexes both vectors with one counter, so their sizes must match first.
  ASSERT_EQ(body_lines.size(), record_lines.size());
  for (std::size_t i = 0; i < body_lines.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const json& body_line = body_lines[i];
    const json& record_line = record_lines[i];
    EXPECT_EQ(body_line["line"], record_line["line"]);
    if (!record_line["ok"].get<bool>()) {
      EXPECT_EQ(body_line, record_line);  // errors look the same in both modes
      continue;
    }
    // The record's member decides everything below: a mutation pairs with /api/mutation and a
    // "command" argument, a query with /api/query and a "query" argument.
    const bool write = record_line.contains("mutation");
    const json& request = write ? record_line["mutation"] : record_line["query"];
    EXPECT_EQ(body_line["endpoint"], write ? "/api/mutation" : "/api/query");
    // Arguments form 1: the payload JSON and the envelope's own member.
    json args = body_line["body"]["args"];
    ASSERT_TRUE(args.contains(write ? "command" : "query"));
    // Once the envelope's member is taken out, what remains must equal the payload JSON exactly,
    // so an extra or lost argument shows up.
    args.erase(write ? "command" : "query");
    EXPECT_EQ(args, json::parse(request["payload_json"].get<std::string>()));
    EXPECT_EQ(body_line["body"]["path"], request["function_name"]);
    EXPECT_EQ(body_line["body"]["format"], "json");
  }
  EXPECT_EQ(bodies.summary.succeeded, records.summary.succeeded);
  EXPECT_EQ(bodies.summary.failed, records.summary.failed);
}

TEST(RelayStream, ConvexBodyIsEmbeddedExactlyAsItIsSent) {
  // Deliberately lacks its last closing brace: the first case below continues the object with a
  // "query" member, the second closes it at once.
  const std::string payload_json =
      R"({"kind":"query","name":"get_page","request_id":"req_1","trace_id":"trace_1","deployment_id":"dep_1",)"
      R"("project_id":"proj_1","workspace_id":"ws_1","tenant_id":"tenant_1","actor_id":"user_1",)"
      R"("source":{"channel":"cli","client":"varnel-cli"})";
  std::string out;
  ASSERT_EQ(relay_line(query_line().dump(), 1, OutputMode::ConvexBody, out), LineOutcome::Succeeded);
  EXPECT_EQ(out, R"({"line":1,"ok":true,"endpoint":"/api/query","body":{"path":"pages:get","args":)" + payload_json +
                     R"(,"query":{"payload":{"type":"GetPage","page_id":"page_1"}}},"format":"json"}})"
                     "\n");
  // Leaves only the second line to compare, whether or not relay_line appends to its output.
  out.clear();
  // The payload form sends the payload JSON alone, without the "query" member that appears when
  // only a mode is passed.
  const RelayOptions payload_form{.mode = OutputMode::ConvexBody, .args_form = wire_json::ArgsForm::Payload};
  ASSERT_EQ(relay_line(query_line().dump(), 1, payload_form, out), LineOutcome::Succeeded);
  EXPECT_EQ(out, R"({"line":1,"ok":true,"endpoint":"/api/query","body":{"path":"pages:get","args":)" + payload_json +
                     R"(},"format":"json"}})"
                     "\n");
}

// Many lines, in several kinds, through the buffered stream: one output line for each input line, in
// order, with nothing lost at the buffer's edges. Short lines keep the test quick in unoptimised builds.
TEST(RelayStream, LargeInputGivesOneLinePerLineInOrder) {
  // Must be a multiple of five, the number of kinds, so that the counts divide evenly: 20000 lines
  // of each kind.
  constexpr std::uint64_t kLines = 100000;
  const std::string context =
      R"("context":{"workspace_id":"w","request_id":"r","trace_id":"t","actor_type":"h","actor_id":"u",)"
      R"("source_channel":"c","source_client":"v"})";
  // The order matters: two good lines, two failing ones and the blank last. The line number
  // formula below relies on the blank closing each group.
  const std::vector<std::string> kinds = {
      "{" + context + R"(,"query":{"name":"get_page"}})",
      "{" + context +
          R"(,"command":{"name":"create_page","command_id":"c","actor":{"actor_type":"h","actor_id":"u"},)"
          R"("source":{"channel":"c","client":"v"}}})",
      "{" + context + R"(,"query":{"name":" "}})",
      "{not json",
      "",
  };
  std::string input;
  for (std::uint64_t i = 0; i < kLines; ++i) {
    input += kinds[i % kinds.size()];
    input += '\n';
  }
  const Relayed relayed = relay_text(input);
  // Two kinds of five succeed and two fail, 40000 lines each; the blank kind gives 20000 skipped.
  EXPECT_EQ(relayed.summary.succeeded, kLines / 5 * 2);
  EXPECT_EQ(relayed.summary.failed, kLines / 5 * 2);
  EXPECT_EQ(relayed.summary.skipped, kLines / 5);
  std::istringstream out(relayed.output);
  std::uint64_t count = 0;
  for (std::string line; std::getline(out, line);) {
    // Four output lines for each group of five input lines, whose last is blank.
    const std::uint64_t expected_line = count / 4 * 5 + count % 4 + 1;
    ++count;
    const std::string prefix = "{\"line\":" + std::to_string(expected_line) + ",\"ok\":";
    // Checking the start and the last character finds lost, swapped or cut lines without parsing
    // 80000 of them. ASSERT stops at the first bad line, since one lost line would make all later
    // ones fail.
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line.substr(0, 40);
    ASSERT_EQ(line.back(), '}') << count;
  }
  // The loop checks only lines that are there; output cut off after a complete line would be
  // noticed just here.
  EXPECT_EQ(count, kLines / 5 * 4);
}

}  // namespace
}  // namespace varnel_relay
