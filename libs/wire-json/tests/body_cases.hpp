// Contexts and envelopes whose HTTP bodies are compared, byte for byte, with the bodies an earlier build
// wrote for them (data/bodies.txt): texts that need escaping, ill-formed UTF-8, absent and empty
// optionals, texts long enough to leave the writer's buffer on the stack, keys of the command and of
// the context.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "backend_relay/context.hpp"
#include "backend_relay/mapping.hpp"
#include "backend_relay/read_path.hpp"
#include "backend_relay/write_path.hpp"
#include "varnel_test_support/context.hpp"
#include "wire_json/envelopes.hpp"

namespace wire_json::testing {

struct BodyCase {
  std::string label;
  backend_relay::BridgeContext context;
  std::variant<AnyCommand, AnyQuery> call;
};

// The typical context of the tests, every field set.
inline backend_relay::BridgeContext body_context() { return varnel_test_support::typical_context(); }

// Texts that need escaping: quotation marks, backslashes, control characters, DEL, a solidus, non-ASCII
// text and a character outside the Basic Multilingual Plane.
inline const std::string kEscaped = "say \"hi\"\\ \n\t\r\b\f\x01\x1f\x7f </script> 第一页 \xF0\x9F\x93\x9D";
// Ill-formed UTF-8: a stray continuation byte, a cut sequence, an overlong form, an encoded surrogate,
// 0xFF, and a NUL byte between them.
inline const std::string kIllFormed = std::string("a\x80 b\xE4\xBD c\xC0\xAF d\xED\xA0\x80 e\xFF ") + '\0' + "f";

inline std::vector<BodyCase> body_cases() {
  using wire_contract::CommandEnvelope;
  using wire_contract::QueryEnvelope;
  std::vector<BodyCase> cases;
  const auto command = [](std::string name) {
    CommandEnvelope<wire_contract::CreatePage> envelope{.name = std::move(name), .command_id = "cmd_1"};
    envelope.payload.title = "第一页";
    envelope.refs = {"checklist:c3"};
    return envelope;
  };

  cases.push_back({"typical create_page", body_context(), AnyCommand(command("create_page"))});

  backend_relay::BridgeContext escaped = body_context();
  escaped.request_id = kEscaped;
  escaped.trace_id = "t\"" + kEscaped;
  escaped.deployment_id = kEscaped;
  escaped.actor_id = kEscaped;
  escaped.session_id = kEscaped;
  escaped.source_client = kEscaped;
  escaped.idempotency_key = kEscaped;
  cases.push_back({"escaped context", escaped, AnyCommand(command("create_page"))});

  backend_relay::BridgeContext ill_formed = body_context();
  ill_formed.request_id = kIllFormed;
  ill_formed.tenant_id = kIllFormed;
  ill_formed.actor_type = kIllFormed;
  ill_formed.source_channel = kIllFormed;
  cases.push_back({"ill-formed context", ill_formed, AnyCommand(command("create_page"))});

  backend_relay::BridgeContext bare = body_context();
  bare.deployment_id = std::nullopt;
  bare.project_id = std::nullopt;
  bare.workspace_id = std::nullopt;
  bare.session_id = std::nullopt;
  bare.tenant_id = std::nullopt;
  bare.idempotency_key = std::nullopt;
  bare.auth_token = std::nullopt;
  CommandEnvelope<wire_contract::CreatePage> targeted = command("create_page");
  targeted.target = wire_contract::TargetRef{.workspace_id = "ws_9"};
  cases.push_back({"absent optionals, target workspace", bare, AnyCommand(targeted)});

  backend_relay::BridgeContext empty = body_context();
  empty.deployment_id = "";
  empty.workspace_id = "";
  empty.idempotency_key = "";
  empty.session_id = "";
  CommandEnvelope<wire_contract::CreatePage> keyed = command("create_page");
  keyed.idempotency_key = "idem_cmd";
  keyed.target = wire_contract::TargetRef{.workspace_id = "ws_2", .page_id = kEscaped};
  cases.push_back({"empty optionals, command key", empty, AnyCommand(keyed)});

  // Longer than the writer's buffer on the stack holds: the bound, then the one write.
  backend_relay::BridgeContext long_texts = body_context();
  long_texts.request_id = std::string(3000, 'r');
  long_texts.trace_id = std::string(700, '"');
  long_texts.source_client = std::string(5000, 'c') + kEscaped;
  cases.push_back({"long texts", long_texts, AnyCommand(command("create_page"))});

  CommandEnvelope<InsertBlock> insert{.name = "insert_block", .command_id = kEscaped};
  insert.payload = {.page_id = "page_1", .block_type = "todo", .content_json = kIllFormed};
  insert.reason = kEscaped;
  insert.refs = {kEscaped, kIllFormed, ""};
  cases.push_back({"insert_block with escapes in the envelope", body_context(), AnyCommand(insert)});

  CommandEnvelope<wire_contract::UpdatePageStats> stats{.name = "documents.stats.update", .command_id = "cmd_2"};
  stats.payload = {.page_id = "page_1", .word_count = -9223372036854775807LL - 1, .todo_done = 7};
  cases.push_back({"stats with integers", body_context(), AnyCommand(stats)});

  cases.push_back({"unknown name without payload", escaped,
                   AnyCommand(CommandEnvelope<NoPayload>{.name = "no_such \"command\"", .command_id = "cmd_3"})});

  cases.push_back(
      {"typical get_page", body_context(),
       AnyQuery(QueryEnvelope<wire_contract::GetPage>{.name = "get_page", .payload = {.page_id = "page_1"}})});
  cases.push_back({"search_blocks with escapes", escaped,
                   AnyQuery(QueryEnvelope<SearchBlocks>{.name = "search_blocks",
                                                        .payload = {.text = kEscaped, .limit = 4294967295U}})});
  cases.push_back({"query in an ill-formed context", ill_formed,
                   AnyQuery(QueryEnvelope<SearchPages>{.name = "search_pages", .payload = {.text = kIllFormed}})});
  cases.push_back({"query with long texts", long_texts, AnyQuery(QueryEnvelope<NoPayload>{.name = "get_page"})});
  return cases;
}

// The mutation the bridge builds for a case, or, for a context it refuses (ill-formed UTF-8), the same
// record made by hand: the routed function, the resolved key and workspace, the rendered payload JSON.
inline backend_relay::ConvexMutationRequest body_mutation(const backend_relay::BridgeContext& context,
                                                          const AnyCommand& command) {
  return std::visit(
      [&](const auto& envelope) {
        auto built = backend_relay::build_write_request(context, envelope);
        if (built) {
          return *std::move(built);
        }
        return backend_relay::ConvexMutationRequest{
            .function_name = std::string(backend_relay::map_command_name_to_convex(envelope.name)),
            .deployment_id = context.deployment_id,
            .project_id = context.project_id,
            .workspace_id =
                envelope.target && envelope.target->workspace_id ? envelope.target->workspace_id : context.workspace_id,
            .request_id = context.request_id,
            .trace_id = context.trace_id,
            .idempotency_key = envelope.idempotency_key ? envelope.idempotency_key : context.idempotency_key,
            .actor_id = context.actor_id,
            .payload_json = backend_relay::payload_json_for_command(context, envelope.name)};
      },
      command);
}

// The query the bridge builds for a case, or the same record made by hand.
inline backend_relay::ConvexQueryRequest body_query(const backend_relay::BridgeContext& context,
                                                    const AnyQuery& query) {
  return std::visit(
      [&](const auto& envelope) {
        auto built = backend_relay::build_query_request(context, envelope);
        if (built) {
          return *std::move(built);
        }
        return backend_relay::ConvexQueryRequest{
            .function_name = std::string(backend_relay::map_query_name_to_convex(envelope.name)),
            .deployment_id = context.deployment_id,
            .project_id = context.project_id,
            .workspace_id = context.workspace_id,
            .request_id = context.request_id,
            .trace_id = context.trace_id,
            .actor_id = context.actor_id,
            .payload_json = backend_relay::payload_json_for_query(context, envelope.name)};
      },
      query);
}

}  // namespace wire_json::testing
