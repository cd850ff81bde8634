/*
 * Checks what one command turns into: a mutation request, a command log record, a domain event and
 * a command result, returned together by build_write_pipeline or replaced by one error. A worked
 * example compares the outputs field for field, and a table then edits its inputs and follows the
 * workspace, the keys and the event type through them. The ids tie the outputs together, since log
 * and event ids are both built from command_id. Further tests cover JSON escaping, repeatable
 * output, errors handed through from build_write_request, and the two record builders called on
 * their own.
 */
#include "backend_relay/write_path.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "test_support.hpp"

namespace backend_relay {
namespace {

using namespace backend_relay::testing;
using event_log::CommandLogRecord;
using event_log::CommandLogStatus;
using event_log::DomainEventRecord;
using event_log::EventStatus;
using notebook_model::External;
using notebook_model::Timestamp;
using notebook_model::WorkspaceId;
using wire_contract::CommandEnvelope;
using wire_contract::CreateWorkspace;
using wire_contract::TargetRef;

// The context of the worked write: the typical one without the fields no audit record reads, which
// leaves what they read and the required workspace.
BridgeContext audit_context() {
  BridgeContext context = typical_context();
  context.deployment_id.reset();
  context.project_id.reset();
  context.session_id.reset();
  context.tenant_id.reset();
  return context;
}

CommandEnvelope<CreateWorkspace> create_workspace() {
  auto command = command_named("create_workspace", CreateWorkspace{.name = "demo", .slug = "demo"});
  // The record ids are prefixes put before this value, so the expected clog_cmd_2 and evt_cmd_2
  // depend on it.
  command.command_id = "cmd_2";
  return command;
}

TEST(WritePipelineTest, WorkedExampleFieldForField) {
  const BridgeContext context = audit_context();
  const auto written = build_write_pipeline(context, create_workspace());
  // Stops the test on failure, because the reads through written below need a value to be present.
  ASSERT_TRUE(written.has_value()) << written.error();

  // The pipeline's mutation must equal what build_write_request gives for the same inputs. The
  // right side is still the wrapped result, so the comparison also fails if that call returned an
  // error.
  EXPECT_EQ(written->mutation, build_write_request(context, create_workspace()));
  EXPECT_EQ(written->mutation.function_name, "workspaces:create");
  EXPECT_EQ(written->mutation.workspace_id, "ws_1");
  EXPECT_EQ(written->mutation.idempotency_key, "idem_ctx");

  // Pending goes with an empty finished_at: the record describes a command that has not been
  // completed. payload_summary joins the name and the two context ids with semicolons, while
  // refs_json holds the same two ids as prefixed strings in a JSON array. The target object is the
  // workspace itself, written as an external link with the prefix "workspace:".
  EXPECT_EQ(written->command_log, (CommandLogRecord{
                                      .command_log_id = "clog_cmd_2",
                                      .command_name = "create_workspace",
                                      .actor_type = "human",
                                      .actor_id = "user_1",
                                      .source = "cli",
                                      .workspace_id = WorkspaceId("ws_1"),
                                      .target_objects = {External{"workspace:ws_1"}},
                                      .payload_summary = "command=create_workspace;request_id=req_1;trace_id=trace_1",
                                      .refs_json = R"(["request:req_1","trace:trace_1"])",
                                      .idempotency_key = "idem_ctx",
                                      .status = CommandLogStatus::Pending,
                                      .created_at = Timestamp("2026-04-11T00:00:00Z"),
                                      .finished_at = std::nullopt,
                                      .trace_id = "trace_1",
                                      .request_id = "req_1",
                                  }));

  // The event repeats clog_cmd_2 as its command_log_id, which leads from an event back to its log
  // record. Its type is the command name with "_requested" appended, and the workspace is its own
  // aggregate, so workspace_id and aggregate_id agree. payload_json is compared as text, which
  // makes key order and the absence of spaces part of the expectation.
  EXPECT_EQ(
      written->domain_event,
      (DomainEventRecord{
          .event_id = "evt_cmd_2",
          .workspace_id = "ws_1",
          .aggregate_type = "workspace",
          .aggregate_id = "ws_1",
          .event_type = "create_workspace_requested",
          .event_version = 1,
          .payload_json =
              R"({"request_id":"req_1","trace_id":"trace_1","command_id":"cmd_2","command_name":"create_workspace"})",
          .command_log_id = "clog_cmd_2",
          .actor_type = "human",
          .created_at = Timestamp("2026-04-11T00:00:00Z"),
          .status = EventStatus::Pending,
          .trace_id = "trace_1",
          .request_id = "req_1",
          .command_id = "cmd_2",
      }));

  // The result refers to the event by id and names the workspace as the affected object. ok is
  // true while the log and the event are still Pending, so it must not be read as proof that the
  // command has finished.
  EXPECT_EQ(written->result, (wire_contract::CommandResult{
                                 .ok = true,
                                 .command_id = "cmd_2",
                                 .event_ids = {"evt_cmd_2"},
                                 .affected_objects = {{.object_type = "workspace", .object_id = "ws_1"}},
                                 .revision = 1,
                                 .warnings = {},
                             }));
}

// What every row below checks about one pipeline output.
struct Expected {
  std::string workspace;                    // in both records and the result
  std::optional<std::string> mutation_key;  // the request's resolved key
  std::optional<std::string> log_key;       // the command log's key
  std::string event_type;
};

// The idempotency key follows two rules. The mutation prefers the envelope's key and falls back to
// the context's, while the log copies the context's key alone. With idem_cmd in the envelope and
// idem_ctx in the context, the mutation gets idem_cmd and the log idem_ctx. Sharing one lookup
// between them would break the second and third rows.
TEST(WritePipelineTest, RulesAroundTheWorkedExample) {
  using Command = CommandEnvelope<CreateWorkspace>;
  const struct {
    const char* reason;
    std::function<void(BridgeContext&, Command&)> change;
    Expected expected;
  } cases[] = {
      {"worked example",
       [](BridgeContext&, Command&) {},
       {"ws_1", "idem_ctx", "idem_ctx", "create_workspace_requested"}},
      {"envelope key goes to the mutation only",
       [](BridgeContext&, Command& c) { c.idempotency_key = "idem_cmd"; },
       {"ws_1", "idem_cmd", "idem_ctx", "create_workspace_requested"}},
      {"no context key: no log key even with an envelope key",
       [](BridgeContext& x, Command& c) {
         x.idempotency_key.reset();
         c.idempotency_key = "idem_cmd";
       },
       {"ws_1", "idem_cmd", std::nullopt, "create_workspace_requested"}},
      {"target workspace everywhere",
       [](BridgeContext&, Command& c) { c.target = TargetRef{.workspace_id = "ws_2"}; },
       {"ws_2", "idem_ctx", "idem_ctx", "create_workspace_requested"}},
      {"empty target workspace",
       [](BridgeContext&, Command& c) { c.target = TargetRef{.workspace_id = ""}; },
       {"", "idem_ctx", "idem_ctx", "create_workspace_requested"}},
      {"flags change nothing",
       [](BridgeContext& x, Command& c) { x.dry_run = x.validate_only = c.dry_run = c.validate_only = true; },
       {"ws_1", "idem_ctx", "idem_ctx", "create_workspace_requested"}},
      {"unknown name still succeeds",
       [](BridgeContext&, Command& c) { c.name = "rename_page"; },
       {"ws_1", "idem_ctx", "idem_ctx", "rename_page_requested"}},
      {"envelope refs never reach the records",
       [](BridgeContext&, Command& c) { c.refs = {"checklist:c3"}; },
       {"ws_1", "idem_ctx", "idem_ctx", "create_workspace_requested"}},
      {"padded name is copied verbatim",
       [](BridgeContext&, Command& c) { c.name = " create_workspace "; },
       {"ws_1", "idem_ctx", "idem_ctx", " create_workspace _requested"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    BridgeContext context = audit_context();
    Command command = create_workspace();
    c.change(context, command);
    const auto written = build_write_pipeline(context, command);
    ASSERT_TRUE(written.has_value()) << written.error();
    const Expected& e = c.expected;

    // One resolved workspace has to reach the mutation, both records and the result. A target of
    // ws_2 gives the link "workspace:ws_2" and the affected object ws_2. A present but empty
    // target workspace also wins over ws_1, so the link shrinks to "workspace:" and the write
    // still succeeds.
    EXPECT_EQ(written->mutation.workspace_id, e.workspace);
    EXPECT_EQ(written->mutation.idempotency_key, e.mutation_key);
    EXPECT_EQ(written->command_log.idempotency_key, e.log_key);
    EXPECT_EQ(written->command_log.workspace_id.as_str(), e.workspace);
    EXPECT_EQ(written->command_log.target_objects,
              std::vector<notebook_model::RefLink>{External{"workspace:" + e.workspace}});
    // The same text fits the whole table because it is built from the context's request and trace
    // ids, which no row edits. The row that fills the envelope's refs shows that they are not
    // mixed in.
    EXPECT_EQ(written->command_log.refs_json, R"(["request:req_1","trace:trace_1"])");
    // Compared with the edited command, so the padded name has to come back with its spaces. They
    // also stay inside the event type, where the suffix follows the trailing space.
    EXPECT_EQ(written->command_log.command_name, command.name);
    EXPECT_EQ(written->domain_event.workspace_id, e.workspace);
    EXPECT_EQ(written->domain_event.aggregate_id, e.workspace);
    EXPECT_EQ(written->domain_event.event_type, e.event_type);
    EXPECT_EQ(written->result.affected_objects,
              (std::vector<wire_contract::AffectedObject>{{.object_type = "workspace", .object_id = e.workspace}}));
    // An unknown name, an empty workspace or the dry-run flags lead to the same ok and the same
    // revision as the worked example.
    EXPECT_TRUE(written->result.ok);
    EXPECT_EQ(written->result.revision, 1U);
  }
}

// The context still carries ws_1 here, so a builder that read the context's workspace in place of
// the resolved one would leave it in one of the collected texts.
TEST(WritePipelineTest, TargetWorkspaceLeavesNoTraceOfTheContextsOwn) {
  auto command = create_workspace();
  command.target = TargetRef{.workspace_id = "ws_2"};
  const auto written = build_write_pipeline(audit_context(), command);
  ASSERT_TRUE(written.has_value());
  // at(0) throws on an empty list, so a missing link or affected object fails the test instead of
  // slipping past the search below.
  const std::string texts[] = {written->command_log.workspace_id.value,
                               to_string(written->command_log.target_objects.at(0)), written->domain_event.workspace_id,
                               written->domain_event.aggregate_id, written->result.affected_objects.at(0).object_id};
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find("ws_1"), std::string::npos) << text;
  }
}

// The two JSON texts need a backslash before the quotation mark, while payload_summary is plain
// text and takes the trace id as it is. In the raw literals the backslash is a real character of
// the expected text; in the ordinary ones it just lets the quotation mark into the literal.
TEST(WritePipelineTest, QuotationMarkInTraceIsEscapedInJsonAndRawInSummary) {
  BridgeContext context = audit_context();
  context.trace_id = "tr\"ace";
  const auto written = build_write_pipeline(context, create_workspace());
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->command_log.refs_json, R"(["request:req_1","trace:tr\"ace"])");
  EXPECT_EQ(written->domain_event.payload_json,
            R"({"request_id":"req_1","trace_id":"tr\"ace","command_id":"cmd_2","command_name":"create_workspace"})");
  EXPECT_EQ(written->command_log.payload_summary, "command=create_workspace;request_id=req_1;trace_id=tr\"ace");
  // Parsing gives the original id back, so the backslash belongs to the JSON notation and not to
  // the value.
  EXPECT_EQ(parse_json(written->command_log.refs_json)[1], "trace:tr\"ace");
}

TEST(WritePipelineTest, JsonTextsRoundTripAwkwardValues) {
  BridgeContext context = audit_context();
  // Mixes multi-byte characters with a backslash and a line break; JSON allows the former as they
  // are but requires the other two to be escaped.
  context.request_id = "请求\\\n1";
  // The length 3 is needed because the second character is a NUL: without it the string would end
  // after "t" and both control characters would be lost from the test.
  context.trace_id = std::string("t\0\x1f", 3);
  auto command = create_workspace();
  command.command_id = "cmd\t\"2\"";
  command.name = "名\b";
  const auto written = build_write_pipeline(context, command);
  ASSERT_TRUE(written.has_value()) << written.error();
  const auto refs = parse_json(written->command_log.refs_json);
  // This brace list becomes a JSON array, because its two elements are strings and not key and
  // value pairs. Order counts in the comparison: request first, then trace.
  EXPECT_EQ(refs, (nlohmann::ordered_json{"request:" + context.request_id, "trace:" + context.trace_id}));
  const auto payload = parse_json(written->domain_event.payload_json);
  // The keys are compared as a sequence, so reordering the payload's fields fails here even when
  // the values are right.
  EXPECT_EQ(keys_of(payload), (std::vector<std::string>{"request_id", "trace_id", "command_id", "command_name"}));
  EXPECT_EQ(payload["request_id"], context.request_id);
  EXPECT_EQ(payload["trace_id"], context.trace_id);
  EXPECT_EQ(payload["command_id"], command.command_id);
  EXPECT_EQ(payload["command_name"], command.name);
  // The ids are plain concatenations. The tab and the quotation marks of command_id stay in them
  // unescaped, unlike in the JSON texts.
  EXPECT_EQ(written->command_log.command_log_id, "clog_" + command.command_id);
  EXPECT_EQ(written->domain_event.event_id, "evt_" + command.command_id);
  EXPECT_EQ(written->result.event_ids, std::vector<std::string>{"evt_" + command.command_id});
}

// Inputs are built anew for both calls, so a clock reading, a random id or a counter inside the
// builders would make the outputs differ. The log and the event also have to share one creation
// time.
TEST(WritePipelineTest, EqualInputsGiveEqualOutputs) {
  const auto first = build_write_pipeline(audit_context(), create_workspace());
  const auto second = build_write_pipeline(audit_context(), create_workspace());
  ASSERT_TRUE(first.has_value());
  // Checking first for a value is enough: equality then requires second to hold one as well.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->command_log.created_at.value, "2026-04-11T00:00:00Z");
  EXPECT_EQ(first->domain_event.created_at, first->command_log.created_at);
}

// Both kinds of failure are covered, blank fields and text that is not UTF-8. The last row gets
// past the blank checks, since the byte FF is not white space, and then fails because that byte
// occurs in no valid UTF-8 text.
TEST(WritePipelineTest, EveryFailureOfTheRequestComesBackUnchanged) {
  using Command = CommandEnvelope<CreateWorkspace>;
  const struct {
    const char* reason;
    std::function<void(BridgeContext&, Command&)> change;
    const char* message;
  } cases[] = {
      {"blank name", [](BridgeContext&, Command& c) { c.name = " "; }, "command name 不能为空"},
      {"blank command id", [](BridgeContext&, Command& c) { c.command_id = ""; }, "command_id 不能为空"},
      {"blank request", [](BridgeContext& x, Command&) { x.request_id = "\t"; }, "request_id 不能为空"},
      {"blank trace", [](BridgeContext& x, Command&) { x.trace_id = ""; }, "trace_id 不能为空"},
      {"blank actor", [](BridgeContext& x, Command&) { x.actor_id = ""; }, "actor_id 不能为空"},
      {"no workspace even with a target",
       [](BridgeContext& x, Command& c) {
         // A target does not stand in for the context's workspace during validation. ws_2 would
         // win when the workspace is resolved, but the command is rejected for the missing context
         // value.
         x.workspace_id.reset();
         c.target = TargetRef{.workspace_id = "ws_2"};
       },
       "workspace_id 不能为空"},
      {"ill-formed command id", [](BridgeContext&, Command& c) { c.command_id = "\xFF"; },
       "command_id 不是有效的 UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    BridgeContext context = audit_context();
    Command command = create_workspace();
    c.change(context, command);
    // Both functions receive the same edited inputs. The pipeline's error is checked against the
    // fixed message and then against the request's own error, so it may be neither reworded nor
    // wrapped.
    const auto request = build_write_request(context, command);
    const auto written = build_write_pipeline(context, command);
    expect_validation_error(written, c.message);
    // error() may be read just when no value is present, so this has to stop the row first.
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(written.error(), request.error());
  }
}

TEST(AuditRecordBuildersTest, ReadOnlyTheirArguments) {
  // Called directly, the builders take the workspace they are given and check nothing.
  const BridgeContext context = audit_context();
  // Empty arguments leave the fixed parts standing alone, which makes the prefixes "clog_",
  // "command=" and "workspace:" visible. The request and trace ids still come from the context.
  const auto log = build_command_log_record("", "", context, "");
  EXPECT_EQ(log.command_log_id, "clog_");
  EXPECT_EQ(log.payload_summary, "command=;request_id=req_1;trace_id=trace_1");
  EXPECT_EQ(log.target_objects, std::vector<notebook_model::RefLink>{External{"workspace:"}});
  // Three of the four arguments are texts, so swapping them would still compile. The distinct
  // values show where they go: "c" into the ids, "n" into the event type and "w" into the
  // aggregate.
  const auto event = build_domain_event_record("c", "n", context, "w");
  EXPECT_EQ(event.event_id, "evt_c");
  EXPECT_EQ(event.command_log_id, "clog_c");
  EXPECT_EQ(event.event_type, "n_requested");
  EXPECT_EQ(event.aggregate_id, "w");
  // The second comparison gives the first its force: if the typical channel and client were equal,
  // the source could have been copied from either.
  EXPECT_EQ(log.source, context.source_channel);
  EXPECT_NE(log.source, context.source_client);
}

}  // namespace
}  // namespace backend_relay
