/*
 * Checks that dispatch::prepare_command and dispatch::prepare_query give just what the bridge
 * builders and the codec give when called directly. The first two tests run table rows through
 * both argument forms, rebuild the expected records and body from the same context and envelope,
 * compare them, and then pass the result to check_sendable. The last test feeds in input the
 * bridge refuses and expects the identical error. The expected values come from live calls, so
 * agreement is tested rather than fixed output text.
 */
#include "dispatch/prepare.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backend_relay/read_path.hpp"
#include "backend_relay/write_path.hpp"
#include "dispatch/request_check.hpp"
#include "varnel_test_support/context.hpp"
#include "wire_json/convex_body.hpp"

namespace {

using backend_relay::BridgeContext;
using backend_relay::BridgeError;
using backend_relay::BridgeErrorKind;
using dispatch::CheckOnly;
using wire_json::ArgsForm;
using wire_json::CommandEnvelope;
using wire_json::QueryEnvelope;

// Texts that need escaping, and ill-formed UTF-8, which the bridge never reads in a payload.
const std::string kEscaped = "say \"hi\"\\\n\t\x01 第一页";
// Holds a stray continuation byte, a three-byte sequence cut after two bytes, and 0xFF, which no
// UTF-8 text contains. The zero byte is appended as a char because the constructor from a literal
// would stop at it and lose the "d".
const std::string kIllFormed = std::string("a\x80 b\xE4\xBD c\xFF ") + '\0' + "d";

// Both accepting tests loop over this list, so a form left out here goes untested in both.
const std::vector<ArgsForm> kForms = {ArgsForm::Form1, ArgsForm::Payload};

// Each command is prepared as the bridge builds it and the codec writes it, in both forms, and the
// records are ones the Sender's own check accepts, so that it need not run again.
TEST(Prepare, ACommandIsTheBridgesRecordsWithTheBodyAndTheKeyOfItsForm) {
  struct Case {
    const char* reason;
    BridgeContext context;
    wire_json::AnyCommand command;
    // The expected mode; nullopt means the row sets neither dry_run nor validate_only.
    std::optional<CheckOnly> check_only;
  };
  BridgeContext keyless = varnel_test_support::typical_context();
  // The page envelope sets no key either, so pairing the two gives a command with no key from any
  // source.
  keyless.idempotency_key = std::nullopt;
  BridgeContext dry = varnel_test_support::typical_context();
  dry.dry_run = true;
  BridgeContext escaped = varnel_test_support::typical_context();
  escaped.request_id = kEscaped;
  escaped.source_client = kEscaped;

  CommandEnvelope<wire_contract::CreatePage> page{.name = "create_page", .command_id = "cmd_1"};
  page.payload.title = kEscaped;
  CommandEnvelope<wire_contract::InsertBlock> block{.name = "insert_block", .command_id = "cmd_2"};
  // Paired with the keyless context, this is the only key present, so it must come from the
  // envelope.
  block.idempotency_key = "idem_cmd";
  block.target = wire_contract::TargetRef{.workspace_id = "ws_2"};
  // Ill-formed bytes must pass here, while the same bytes in a context's trace_id are refused in
  // the last test.
  block.payload = {.page_id = "page_1", .block_type = "todo", .content_json = kIllFormed};
  block.reason = kIllFormed;
  block.refs = {"checklist:c3", kEscaped};
  // Run with the dry context, so both flags are set at once and the expected result is
  // ValidateOnly, not DryRun.
  CommandEnvelope<wire_json::NoPayload> checked{.name = "delete_block", .command_id = "cmd_3", .validate_only = true};

  const std::vector<Case> cases = {
      {"the context's key", varnel_test_support::typical_context(), page, std::nullopt},
      {"no key at all", keyless, page, std::nullopt},
      {"a key and a workspace of the command's own, ill-formed payload texts", keyless, block, std::nullopt},
      {"escaped context texts", escaped, block, std::nullopt},
      {"dry_run on the context", dry, page, CheckOnly::DryRun},
      {"validate_only on the envelope wins over dry_run", dry, checked, CheckOnly::ValidateOnly},
  };
  for (const Case& row : cases) {
    // Six rows in two forms make twelve preparations, each with its own trace.
    for (const ArgsForm form : kForms) {
      SCOPED_TRACE(std::string(row.reason) + " " + std::string(wire_json::to_string(form)));
      const wire_json::CommandRequest request{.context = row.context, .command = row.command};
      const auto prepared = dispatch::prepare_command(request, form);
      // The message is streamed only on failure, so error() is not called on a result that holds a
      // value. A failed ASSERT also leaves the whole test, which protects the dereferences below.
      ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
      // The visit hands the builder the concrete envelope type held in the variant.
      const auto written =
          std::visit([&](const auto& envelope) { return backend_relay::build_write_pipeline(row.context, envelope); },
                     row.command);
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(prepared->written, *written);
      // The body is computed from the separately built mutation, not from prepared->written, so a
      // wrong record cannot also skew the expected body.
      EXPECT_EQ(prepared->body, wire_json::convex_body(row.context, written->mutation, row.command, form));
      EXPECT_EQ(prepared->idempotency_key, wire_json::carried_idempotency_key(row.context, written->mutation, form));
      EXPECT_EQ(prepared->check_only, row.check_only);
      EXPECT_TRUE(prepared->built.has_value());
      EXPECT_TRUE(dispatch::check_sendable(row.context, *prepared).has_value());
    }
  }
}

TEST(Prepare, AQueryIsTheBridgesRequestWithTheBodyOfItsForm) {
  BridgeContext escaped = varnel_test_support::typical_context();
  escaped.actor_id = kEscaped;
  // The last row, with no payload and the name no_such_query, must still be prepared.
  const std::vector<std::pair<BridgeContext, wire_json::AnyQuery>> cases = {
      {varnel_test_support::typical_context(),
       QueryEnvelope<wire_contract::GetPage>{.name = "get_page", .payload = {.page_id = "page_1"}}},
      {escaped, QueryEnvelope<wire_contract::SearchBlocks>{.name = "search_blocks", .payload = {.text = kIllFormed}}},
      {escaped, QueryEnvelope<wire_json::NoPayload>{.name = "no_such_query"}},
  };
  for (const auto& [context, query] : cases) {
    for (const ArgsForm form : kForms) {
      // The lambda returns the name by value, giving visit one result type for every envelope.
      SCOPED_TRACE(std::visit([](const auto& envelope) { return envelope.name; }, query));
      const auto prepared = dispatch::prepare_query(wire_json::QueryRequest{.context = context, .query = query}, form);
      ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
      const auto built = std::visit(
          [&](const auto& envelope) { return backend_relay::build_query_request(context, envelope); }, query);
      ASSERT_TRUE(built.has_value());
      EXPECT_EQ(prepared->request, *built);
      EXPECT_EQ(prepared->body, wire_json::convex_body(context, *built, query, form));
      EXPECT_TRUE(prepared->built.has_value());
      EXPECT_TRUE(dispatch::check_sendable(context, *prepared).has_value());
    }
  }
}

// What the bridge refuses is refused with its own error, and nothing is prepared.
TEST(Prepare, TheBridgesRefusalIsGivenAsItIs) {
  BridgeContext ill_formed = varnel_test_support::typical_context();
  ill_formed.trace_id = kIllFormed;
  BridgeContext blank_actor = varnel_test_support::typical_context();
  // A single space is not empty, yet it must be refused, as must the tab used as a command id
  // below.
  blank_actor.actor_id = " ";
  const CommandEnvelope<wire_contract::CreatePage> page{.name = "create_page", .command_id = "cmd_1"};
  const CommandEnvelope<wire_contract::CreatePage> blank_id{.name = "create_page", .command_id = "\t"};
  // Each row carries one fault: trace_id, actor_id, then command_id.
  const std::vector<std::pair<BridgeContext, CommandEnvelope<wire_contract::CreatePage>>> commands = {
      {ill_formed, page}, {blank_actor, page}, {varnel_test_support::typical_context(), blank_id}};
  for (const auto& [context, envelope] : commands) {
    SCOPED_TRACE(envelope.command_id + " " + context.actor_id);
    // No form is passed, so the default argument applies.
    const auto prepared = dispatch::prepare_command({.context = context, .command = envelope});
    const auto written = backend_relay::build_write_pipeline(context, envelope);
    // Both results must be known to be refusals before error() is read from either.
    ASSERT_FALSE(written.has_value());
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error(), written.error());
    EXPECT_EQ(prepared.error().kind, BridgeErrorKind::Validation);
  }
  const QueryEnvelope<wire_contract::GetPage> blank_name{.name = " "};
  // This request has two faults, an ill-formed trace_id and a blank name, so the comparison also
  // holds prepare_query to whichever error the bridge reports.
  const auto query = dispatch::prepare_query({.context = ill_formed, .query = blank_name});
  ASSERT_FALSE(query.has_value());
  EXPECT_EQ(query.error(), backend_relay::build_query_request(ill_formed, blank_name).error());
}

}  // namespace
