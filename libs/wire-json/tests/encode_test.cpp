/*
 * Checks the JSON encoder in two ways. Commands, queries, contexts and requests are encoded, read
 * back by the project's own decoder and compared with the value that went in, so both sides must
 * agree. The records that go out are instead read by nlohmann's parser or compared with literal
 * text, which fixes key order, nulls and escapes without relying on that decoder. The full and
 * bare helpers build the two extremes of a command envelope, and kAwkward runs through both
 * approaches as the hard text. The cases hold no state between them except that constant.
 */
#include "wire_json/encode.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend_relay/write_path.hpp"
#include "test_support.hpp"
#include "varnel_test_support/context.hpp"
#include "wire_json/decode.hpp"

namespace wire_json {
namespace {

using nlohmann::ordered_json;
using namespace wire_contract;

// Texts that need every kind of care: quotes, backslashes, control characters, a line break, non-ASCII
// of two, three and four bytes, and a text that is itself JSON.
const std::string kAwkward = "say \"hi\"\\ \x01\x1f\n\t第一页 é 😀 {\"type\":\"doc\"}";

// The awkward text sits in the actor id, so each envelope made by full also exercises escaping
// inside a nested object, whatever its payload is.
ActorPayload actor() { return {.actor_type = "human", .actor_id = kAwkward, .session_id = "s"}; }

template <class Payload>
CommandEnvelope<Payload> full(Payload payload) {
  // The values are picked to expose mix-ups. In the target, page_id is absent while block_id is an
  // empty string, and the two must stay distinct after a round trip. The two flags differ, so
  // swapping them would be noticed. The name is create_page for whatever payload is passed, so the
  // round trips can't pass with a decoder that picks the payload type from the name alone.
  return {.name = "create_page",
          .command_id = "cmd_1",
          .idempotency_key = kAwkward,
          .actor = actor(),
          .source = {.channel = "cli", .client = "c"},
          .target = TargetRef{.workspace_id = "ws_1", .page_id = std::nullopt, .block_id = ""},
          .payload = std::move(payload),
          .reason = "整理",
          .refs = {"checklist:c3", kAwkward},
          .dry_run = true,
          .validate_only = false};
}

// The least of each: required texts empty, optionals absent, flags false, lists empty.
template <class Payload>
CommandEnvelope<Payload> bare(Payload payload) {
  // Members left out here take the defaults of the envelope type, so a change to those defaults
  // changes what the bare cases cover.
  return {.name = "", .command_id = "", .payload = std::move(payload)};
}

// Most payloads appear twice, once in a full envelope and once in a bare one with their optionals
// absent. The comparison covers the whole envelope, so a field that the encoder drops, or writes
// under a key the decoder doesn't read, fails as soon as a row gives it a value other than its
// default.
TEST(EncodeRoundTrip, EveryCommandPayloadDecodesToTheSameEnvelope) {
  struct Case {
    const char* reason;
    AnyCommand command;
  };
  // Numbers sit at the limits of their types. The revision is 2^64 - 1, which a reader going
  // through double would round to 2^64. The lowest word count is written as -9223372036854775807LL
  // - 1 because the positive literal 9223372036854775808 doesn't fit in long long. The
  // content_json values include an empty string and kAwkward, neither of which is JSON, so that
  // field has to travel as an escaped string and not as a nested object. Options set to false must
  // come back as false, not as absent.
  const std::vector<Case> cases = {
      {"no payload", full(NoPayload{})},
      {"bare, no payload", bare(NoPayload{})},
      {"workspace", full(CreateWorkspace{.name = kAwkward, .slug = "s"})},
      {"workspace without slug", bare(CreateWorkspace{.name = "w"})},
      {"page", full(CreatePage{.title = kAwkward, .parent_page_id = "p0", .position = ""})},
      {"page, optionals absent", bare(CreatePage{.title = "t"})},
      {"content at the top of the revisions",
       full(SavePageContent{.page_id = "p",
                            .workspace_id = "ws",
                            .revision = 18446744073709551615ULL,
                            .content_json = R"({"type":"doc","content":[{"text":"\"q\""}]})",
                            .conflict_detection_key = "rev:1"})},
      {"content, optionals absent", bare(SavePageContent{.page_id = "p", .content_json = ""})},
      {"title", full(UpdatePageTitle{.page_id = "p", .title = kAwkward})},
      {"stats at both ends of the range", full(UpdatePageStats{.page_id = "p",
                                                               .word_count = -9223372036854775807LL - 1,
                                                               .character_count = 9223372036854775807LL,
                                                               .block_count = 0,
                                                               .todo_total = -1,
                                                               .todo_done = 1})},
      {"options set, unset and absent", full(UpdatePageOptions{.page_id = "p",
                                                               .wide_layout = true,
                                                               .small_text = false,
                                                               .show_toc = true,
                                                               .collapse_backlinks = false,
                                                               .page_font = kAwkward,
                                                               .hide_child_pages = true,
                                                               .embed_default_block_id = "b"})},
      {"options all absent", bare(UpdatePageOptions{.page_id = "p"})},
      {"block insert, every field", full(InsertBlock{.page_id = "p",
                                                     .parent_block_id = "b0",
                                                     .after_block_id = "",
                                                     .block_type = kAwkward,
                                                     .content_json = R"({"text":"\"q\""})"})},
      {"block insert, optionals absent", bare(InsertBlock{.page_id = "p", .block_type = "", .content_json = ""})},
      {"block update", full(UpdateBlock{.block_id = "b", .block_type = "todo", .content_json = kAwkward})},
      {"block update, nothing changed", bare(UpdateBlock{.block_id = "b"})},
      {"block move", full(MoveBlock{.block_id = "b", .parent_block_id = "b0", .after_block_id = "b1"})},
      {"block move to the top, first", bare(MoveBlock{.block_id = "b"})},
      {"block delete", full(DeleteBlock{.block_id = kAwkward})},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.reason);
    // Kept in a variable so that a failed decode can print the exact text that was rejected.
    const std::string text = to_json(row.command);
    const auto decoded = decode_command(text);
    // The assertion has to come before the dereference below, since a failed decode holds an error
    // and no envelope. It also ends the test at the first row that can't be decoded, whereas a
    // mere mismatch lets the remaining rows run.
    ASSERT_TRUE(decoded.has_value()) << decoded.error() << " in " << text;
    EXPECT_EQ(*decoded, row.command);
  }
}

TEST(EncodeRoundTrip, EveryQueryPayloadDecodesToTheSameEnvelope) {
  // The limit is tried at 4294967295 (2^32 - 1), at zero and absent. Zero and absent must not
  // collapse into one another, so an encoder that skipped the field when it is zero would fail the
  // zero-limit row.
  const std::vector<std::pair<const char*, AnyQuery>> cases = {
      {"no payload", QueryEnvelope<NoPayload>{.name = kAwkward}},
      {"page", QueryEnvelope<GetPage>{.name = "get_page", .payload = {.page_id = kAwkward}}},
      {"meta with workspace",
       QueryEnvelope<GetPageMeta>{.name = "documents.meta.get", .payload = {.page_id = "p", .workspace_id = "ws"}}},
      {"content without workspace", QueryEnvelope<GetPageContent>{.name = "", .payload = {.page_id = ""}}},
      {"blocks of a page", QueryEnvelope<ListPageBlocks>{.name = "list_page_blocks", .payload = {.page_id = "p"}}},
      {"pages at the largest limit",
       QueryEnvelope<SearchPages>{.name = "search_pages", .payload = {.text = kAwkward, .limit = 4294967295U}}},
      {"pages without a limit", QueryEnvelope<SearchPages>{.name = "search_pages", .payload = {.text = ""}}},
      {"blocks of a page, a zero limit",
       QueryEnvelope<SearchBlocks>{.name = "search_blocks", .payload = {.text = "t", .page_id = "p", .limit = 0}}},
      {"blocks everywhere", QueryEnvelope<SearchBlocks>{.name = "search_blocks", .payload = {.text = "t"}}},
  };
  for (const auto& [reason, query] : cases) {
    SCOPED_TRACE(reason);
    const auto decoded = decode_query(to_json(query));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, query);
  }
}

TEST(EncodeRoundTrip, ContextAndRequestsComeBackWithoutTheAuthToken) {
  // Absent, empty and filled optionals are mixed: project_id is absent, workspace_id is empty and
  // tenant_id has a value. The token is set so that there is something to leave out.
  backend_relay::BridgeContext context = {.deployment_id = "dep",
                                          .project_id = std::nullopt,
                                          .workspace_id = "",
                                          .request_id = kAwkward,
                                          .trace_id = "t",
                                          .actor_type = "human",
                                          .actor_id = "u",
                                          .session_id = std::nullopt,
                                          .tenant_id = "tenant",
                                          .auth_token = testing::kToken,
                                          .source_channel = "cli",
                                          .source_client = "c",
                                          .idempotency_key = "k",
                                          .validate_only = true,
                                          .dry_run = false};
  const std::string text = to_json(context);
  // This search proves something only as long as testing::kToken contains the word SECRET, so the
  // two have to change together. The next check is stricter about the shape: even a null under the
  // auth_token key would fail it.
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("auth_token"), std::string::npos) << text;
  backend_relay::BridgeContext expected = context;
  // The token is the one permitted difference. The rest of the expected value is a plain copy, so
  // losing any other compared field fails the comparison.
  expected.auth_token = std::nullopt;
  const auto decoded = decode_context(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, expected);

  const std::vector<Request> requests = {
      CommandRequest{.context = context, .command = full(CreatePage{.title = "t"})},
      QueryRequest{.context = context, .query = QueryEnvelope<GetPage>{.name = "get_page", .payload = {"p"}}},
  };
  // Taken by value because the loop changes the request after encoding it, and the elements of the
  // vector are const.
  for (Request request : requests) {
    const std::string line = to_json(request);
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    // The token is cleared only after the encoding above. Clearing it earlier would leave the
    // search for SECRET with nothing to find. The generic lambda serves both alternatives, as each
    // has a context member.
    std::visit([](auto& held) { held.context.auth_token = std::nullopt; }, request);
    const auto back = decode_request(line);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, request);
  }
}

// The keys of a JSON object in the order written.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  // Relies on ordered_json, which keeps keys in the order they were parsed. Plain nlohmann::json
  // would return them sorted by name and hide a change in field order.
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

ordered_json parsed(const std::string& text) {
  EXPECT_TRUE(ordered_json::accept(text)) << text;
  // The last argument turns exceptions off, so malformed text gives a discarded value instead of a
  // throw, and the failed expectation above reports the text itself.
  return ordered_json::parse(text, nullptr, false);
}

// The typical context without a project or a key, so that the records carry nulls.
backend_relay::BridgeContext bridge_context() {
  backend_relay::BridgeContext context = varnel_test_support::typical_context();
  context.project_id.reset();
  context.idempotency_key.reset();
  return context;
}

// The records the bridge returns, written by a real parser's reading: every field, in declaration order,
// with its value.
TEST(EncodeRecords, PipelineRecordsHaveEveryFieldInDeclarationOrder) {
  CommandEnvelope<CreatePage> command = full(CreatePage{.title = "t"});
  // The context and the command can each hold an idempotency key. bridge_context clears the first
  // and this line the second, so the null expected in the mutation doesn't depend on which one the
  // pipeline reads.
  command.idempotency_key = std::nullopt;
  const auto written = backend_relay::build_write_pipeline(bridge_context(), command);
  ASSERT_TRUE(written.has_value());
  const std::string text = to_json(*written);
  // The whole must equal its four parts joined in this order, with no spaces. Once that holds,
  // each part can be encoded and inspected separately below.
  EXPECT_EQ(text, R"({"mutation":)" + to_json(written->mutation) + R"(,"command_log":)" +
                      to_json(written->command_log) + R"(,"domain_event":)" + to_json(written->domain_event) +
                      R"(,"result":)" + to_json(written->result) + "}");
  EXPECT_EQ(text.find("SECRET"), std::string::npos);

  const ordered_json mutation = parsed(to_json(written->mutation));
  // Comparing complete key lists catches a missing, an extra and a misplaced field alike. A field
  // added to the record needs its name added here at the matching position.
  EXPECT_EQ(keys_of(mutation),
            (std::vector<std::string>{"function_name", "deployment_id", "project_id", "workspace_id", "request_id",
                                      "trace_id", "idempotency_key", "actor_id", "payload_json"}));
  EXPECT_EQ(mutation["function_name"], written->mutation.function_name);
  // An absent optional is written as an explicit null, and its key stays in the record.
  EXPECT_EQ(mutation["project_id"], nullptr);
  EXPECT_EQ(mutation["idempotency_key"], nullptr);
  EXPECT_EQ(mutation["payload_json"], written->mutation.payload_json);

  const event_log::CommandLogRecord& log = written->command_log;
  const ordered_json log_json = parsed(to_json(log));
  EXPECT_EQ(keys_of(log_json), (std::vector<std::string>{"command_log_id", "command_name", "actor_type", "actor_id",
                                                         "source", "workspace_id", "target_objects", "payload_summary",
                                                         "refs_json", "idempotency_key", "status", "created_at",
                                                         "finished_at", "trace_id", "request_id"}));
  EXPECT_EQ(log_json["workspace_id"], log.workspace_id.value);
  EXPECT_EQ(log_json["refs_json"], log.refs_json);
  EXPECT_EQ(log_json["status"], std::string(event_log::to_string(log.status)));
  EXPECT_EQ(log_json["created_at"], log.created_at.value);
  // The log record has no finish time when the pipeline builds it. A finished record is covered by
  // the next test.
  EXPECT_EQ(log_json["finished_at"], nullptr);
  // Equal sizes must be established before the loop, which indexes the JSON array by positions
  // taken from the record's list.
  ASSERT_EQ(log_json["target_objects"].size(), log.target_objects.size());
  for (std::size_t i = 0; i < log.target_objects.size(); ++i) {
    // Each target becomes an object with a single member, the kind as key and the id text as
    // value, for example {"Page":"p"}. The doubled braces make nlohmann build an object from one
    // key and value pair.
    EXPECT_EQ(log_json["target_objects"][i], ordered_json({{std::string(notebook_model::kind_of(log.target_objects[i])),
                                                            notebook_model::text_of(log.target_objects[i])}}));
  }

  const event_log::DomainEventRecord& event = written->domain_event;
  const ordered_json event_json = parsed(to_json(event));
  EXPECT_EQ(keys_of(event_json),
            (std::vector<std::string>{"event_id", "workspace_id", "aggregate_type", "aggregate_id", "event_type",
                                      "event_version", "payload_json", "command_log_id", "actor_type", "created_at",
                                      "status", "trace_id", "request_id", "command_id"}));
  EXPECT_EQ(event_json["event_version"], event.event_version);
  EXPECT_EQ(event_json["payload_json"], event.payload_json);

  const ordered_json result = parsed(to_json(written->result));
  EXPECT_EQ(keys_of(result),
            (std::vector<std::string>{"ok", "command_id", "event_ids", "affected_objects", "revision", "warnings"}));
  EXPECT_EQ(result["ok"], written->result.ok);
  EXPECT_EQ(result["event_ids"], written->result.event_ids);
  // Checked first because the next line dereferences the optional.
  ASSERT_TRUE(written->result.revision.has_value());
  EXPECT_EQ(result["revision"], *written->result.revision);
}

TEST(EncodeRecords, SmallRecordsGiveTheirExactText) {
  // Built by hand to reach what the pipeline record above doesn't show: a finish time, the
  // Succeeded status and an External target. Only fragments of the text are compared, so the
  // fields left at their defaults aren't pinned here.
  event_log::CommandLogRecord finished{.command_log_id = "clog_1",
                                       .workspace_id = notebook_model::WorkspaceId("ws"),
                                       .target_objects = {notebook_model::PageId("p"), notebook_model::External{"x"}},
                                       .status = event_log::CommandLogStatus::Succeeded,
                                       .created_at = notebook_model::Timestamp("t0"),
                                       .finished_at = notebook_model::Timestamp("t1")};
  const std::string log = to_json(finished);
  EXPECT_NE(log.find(R"("target_objects":[{"Page":"p"},{"External":"x"}])"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("status":"Succeeded","created_at":"t0","finished_at":"t1")"), std::string::npos) << log;

  struct Case {
    const char* reason;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a bridge error, non-ASCII kept", to_json(backend_relay::BridgeError::validation("request_id 不能为空")),
       R"({"kind":"Validation","message":"request_id 不能为空"})"},
      {"a bridge error with quotes and controls",
       to_json(
           backend_relay::BridgeError{.kind = backend_relay::BridgeErrorKind::Transport, .message = "a \"b\"\n\x02"}),
       R"({"kind":"Transport","message":"a \"b\"\n\u0002"})"},
      {"allow", to_json(AccessDecision(Allow{})), R"({"decision":"Allow"})"},
      {"deny", to_json(AccessDecision(Deny{.reason = AccessDenyReason::MissingTenant})),
       R"({"decision":"Deny","reason":"MissingTenant"})"},
      {"a job ticket",
       to_json(JobTicket("job-1", "rebuild-index", "req-1", "trace-1", "ws-1", JobStatus::RetryScheduled)),
       R"({"job_id":"job-1","job_type":"rebuild-index","request_id":"req-1","trace_id":"trace-1","workspace_id":"ws-1","status":"RetryScheduled"})"},
      {"a result with a revision and objects",
       to_json(CommandResult{.ok = true,
                             .command_id = "c",
                             .event_ids = {"e1", "e2"},
                             .affected_objects = {{.object_type = "page", .object_id = "p"}},
                             .revision = 7,
                             .warnings = {"w"}}),
       R"({"ok":true,"command_id":"c","event_ids":["e1","e2"],"affected_objects":[{"object_type":"page","object_id":"p"}],"revision":7,"warnings":["w"]})"},
      {"a query request",
       to_json(backend_relay::ConvexQueryRequest{
           .function_name = "pages:get", .request_id = "r", .trace_id = "t", .actor_id = "u", .payload_json = "{}"}),
       R"({"function_name":"pages:get","deployment_id":null,"project_id":null,"workspace_id":null,"request_id":"r","trace_id":"t","actor_id":"u","payload_json":"{}"})"},
      // Bytes that no decoded input holds still give valid JSON: each ill-formed sequence as U+FFFD.
      {"ill-formed UTF-8 replaced", to_json(backend_relay::BridgeError::validation("a\xC3(\xFF")),
       "{\"kind\":\"Validation\",\"message\":\"a\xEF\xBF\xBD(\xEF\xBF\xBD\"}"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.reason);
    EXPECT_EQ(row.text, row.expected);
    // Guards the expected literals too: a row whose two texts agree but aren't valid JSON still
    // fails.
    EXPECT_TRUE(ordered_json::accept(row.text));
  }
}

// append_json adds to what the string holds and leaves it intact.
TEST(EncodeRecords, AppendKeepsWhatIsAlreadyThere) {
  std::string out = "prefix:";
  // Two records of different types go into the same string. The expected text has them back to
  // back, so append_json adds no separator and a caller building a list must write its own commas.
  append_json(out, AccessDecision(Allow{}));
  append_json(out, backend_relay::BridgeError::validation("x"));
  EXPECT_EQ(out, R"(prefix:{"decision":"Allow"}{"kind":"Validation","message":"x"})");
}

}  // namespace
}  // namespace wire_json
