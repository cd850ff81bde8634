// White-box tests of the lists of texts each request path reads: every row names the text it reads,
// the ordered UTF-8 check follows the list, and a row's `rendered` flag tells the truth about whether the
// payload's render sees the text (the folded check relies on it).
#include "checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "backend_relay/read_path.hpp"
#include "backend_relay/write_path.hpp"
#include "test_support.hpp"

namespace backend_relay::detail {
namespace {

using backend_relay::testing::command_named;
using backend_relay::testing::typical_context;
using Command = wire_contract::CommandEnvelope<wire_contract::CreatePage>;

const std::string kBad = "x\xC3(";

// How a test puts an ill-formed text where a row of the list reads it.
using Change = std::function<void(BridgeContext&, Command&, wire_contract::QueryEnvelope<wire_contract::GetPage>&)>;

const std::map<std::string_view, Change>& changes() {
  static const std::map<std::string_view, Change> all = {
      {"command name", [](auto&, auto& c, auto&) { c.name = kBad; }},
      {"command_id", [](auto&, auto& c, auto&) { c.command_id = kBad; }},
      {"command idempotency_key", [](auto&, auto& c, auto&) { c.idempotency_key = kBad; }},
      {"target workspace_id", [](auto&, auto& c, auto&) { c.target = wire_contract::TargetRef{.workspace_id = kBad}; }},
      {"query name", [](auto&, auto&, auto& q) { q.name = kBad; }},
      {"deployment_id", [](auto& x, auto&, auto&) { x.deployment_id = kBad; }},
      {"project_id", [](auto& x, auto&, auto&) { x.project_id = kBad; }},
      {"workspace_id", [](auto& x, auto&, auto&) { x.workspace_id = kBad; }},
      {"request_id", [](auto& x, auto&, auto&) { x.request_id = kBad; }},
      {"trace_id", [](auto& x, auto&, auto&) { x.trace_id = kBad; }},
      {"actor_type", [](auto& x, auto&, auto&) { x.actor_type = kBad; }},
      {"actor_id", [](auto& x, auto&, auto&) { x.actor_id = kBad; }},
      {"session_id", [](auto& x, auto&, auto&) { x.session_id = kBad; }},
      {"tenant_id", [](auto& x, auto&, auto&) { x.tenant_id = kBad; }},
      {"source_channel", [](auto& x, auto&, auto&) { x.source_channel = kBad; }},
      {"source_client", [](auto& x, auto&, auto&) { x.source_client = kBad; }},
      {"idempotency_key", [](auto& x, auto&, auto&) { x.idempotency_key = kBad; }},
  };
  return all;
}

struct Inputs {
  BridgeContext context = typical_context();
  Command command = command_named("create_page");
  wire_contract::QueryEnvelope<wire_contract::GetPage> query{.name = "get_page", .payload = {.page_id = "page_1"}};
  void spoil(std::string_view label) {
    const auto found = changes().find(label);
    ASSERT_NE(found, changes().end()) << "no way to spoil " << label;
    found->second(context, command, query);
  }
};

std::string not_utf8(std::string_view label) { return std::string(label) + " 不是有效的 UTF-8"; }

// For each row of `rows`: spoilt alone, the request (`build`) names it and `rendered_well_formed` tells
// the render saw it exactly when the row says it is rendered; spoilt with every later row, the ordered
// check names it first.
template <class Fields, class Build, class RenderedWellFormed, class FieldsOf>
void expect_rows_in_order(std::span<const ReadText<Fields>> rows, const Build& build,
                          const RenderedWellFormed& rendered_well_formed, const FieldsOf& fields_of_inputs) {
  for (std::size_t first = 0; first < rows.size(); ++first) {
    SCOPED_TRACE(rows[first].label);
    Inputs one;
    one.spoil(rows[first].label);
    EXPECT_EQ(rendered_well_formed(one), !rows[first].rendered);
    const auto request = build(one);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().message, not_utf8(rows[first].label));
    Inputs many;
    for (std::size_t k = first; k < rows.size(); ++k) {
      many.spoil(rows[k].label);
    }
    const auto checked = require_utf8(rows, many.context, fields_of_inputs(many));
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message, not_utf8(rows[first].label));
  }
}

TEST(ReadTextsTest, WriteRowsReadTheirTextInOrderAndTellWhetherTheyAreRendered) {
  const auto rows = texts_read_by_write();
  expect_rows_in_order(
      rows, [](const Inputs& in) { return build_write_request(in.context, in.command); },
      [&](const Inputs& in) {
        // The folded check relies on the render and the unrendered rows together covering every row.
        EXPECT_NE(unrendered_texts_well_formed(rows, in.context, fields_of(in.command)),
                  checked_payload_for_command(in.context, in.command.name).well_formed);
        return checked_payload_for_command(in.context, in.command.name).well_formed;
      },
      [](const Inputs& in) { return fields_of(in.command); });
}

TEST(ReadTextsTest, ReadRowsReadTheirTextInOrderAndAreAllRendered) {
  const auto rows = texts_read_by_read();
  for (const auto& row : rows) {
    EXPECT_TRUE(row.rendered) << row.label << ": the read path folds every check into the render";
  }
  expect_rows_in_order(
      rows, [](const Inputs& in) { return build_query_request(in.context, in.query); },
      [](const Inputs& in) { return checked_payload_for_query(in.context, in.query.name).well_formed; },
      [](const Inputs& in) { return fields_of(in.query); });
}

TEST(ReadTextsTest, TheAuthTokenIsReadByNoPath) {
  Inputs inputs;
  inputs.context.auth_token = kBad;
  EXPECT_TRUE(build_write_request(inputs.context, inputs.command).has_value());
  EXPECT_TRUE(build_query_request(inputs.context, inputs.query).has_value());
}

}  // namespace
}  // namespace backend_relay::detail
