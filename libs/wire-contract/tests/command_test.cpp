/*
 * Checks the command and query records as plain values: how they are built, what their defaults
 * are and what makes two of them unequal. The usual pattern builds a record, copies it, changes
 * one field of the copy and expects the two to differ, which shows that the field takes part in
 * the comparison. No bridge or encoder is involved.
 */
#include "wire_contract/command.hpp"

#include <gtest/gtest.h>

#include "wire_contract/query.hpp"

namespace wire_contract {
namespace {

// The records are aggregates whose fields keep their order, so callers build them with designated
// initializers; these builds would not compile if a field moved or went missing.
TEST(CommandEnvelopeTest, FlagsAreIndependentAndKeptAsSet) {
  const CommandEnvelope<CreateWorkspace> command{
      .name = "create_workspace",
      .command_id = "cmd_1",
      .idempotency_key = "idem_1",
      .actor = {.actor_type = "human", .actor_id = "user_1", .session_id = "session_1"},
      .source = {.channel = "cli", .client = "varnel-cli"},
      .target = std::nullopt,
      .payload = {.name = "demo", .slug = "demo"},
      .reason = "初始化工作区",
      .refs = {},
      .dry_run = false,
      .validate_only = true,
  };
  // The two flags are set to opposite values, so a mix-up between them would fail one of these
  // checks.
  EXPECT_TRUE(command.validate_only);
  EXPECT_FALSE(command.dry_run);
  EXPECT_EQ(command.reason, "初始化工作区");

  // Only dry_run changes in the copy, so the inequality can come from nothing else. Both flags are
  // now true, and the record accepts that combination.
  CommandEnvelope<CreateWorkspace> other = command;
  other.dry_run = true;
  EXPECT_NE(other, command);
}

TEST(CommandEnvelopeTest, DefaultsAreEmptyAndFalse) {
  // Empty braces leave each field to its default; word_count must come out as 0 rather than
  // indeterminate.
  const CommandEnvelope<UpdatePageStats> command{};
  EXPECT_FALSE(command.dry_run);
  EXPECT_FALSE(command.validate_only);
  EXPECT_FALSE(command.idempotency_key.has_value());
  EXPECT_FALSE(command.target.has_value());
  EXPECT_EQ(command.payload.word_count, 0);
  EXPECT_TRUE(command.refs.empty());
}

// An optional field has an absent state besides its values. wide_layout can be absent, false or
// true, and a page_font of "" is a given value, so neither may compare equal to a field left out.
TEST(PayloadTest, AbsentOptionsDifferFromFalseAndEmpty) {
  const UpdatePageOptions only_two{.page_id = "page_1", .show_toc = true, .layout_density = "compact"};
  UpdatePageOptions with_false = only_two;
  with_false.wide_layout = false;
  UpdatePageOptions with_empty = only_two;
  with_empty.page_font = "";
  EXPECT_FALSE(only_two.wide_layout.has_value());
  EXPECT_FALSE(only_two.embed_default_block_id.has_value());
  EXPECT_NE(only_two, with_false);
  EXPECT_NE(only_two, with_empty);
}

TEST(PayloadTest, TextIsKeptByteForByte) {
  const UpdatePageTitle title{.page_id = "page_1", .title = "新标题"};
  // Spelling out the bytes keeps the expectation independent of how the compiler encodes the
  // literal above. Each of the three characters takes three bytes, nine in all; the first, U+65B0,
  // is E6 96 B0.
  EXPECT_EQ(title.title, "\xE6\x96\xB0\xE6\xA0\x87\xE9\xA2\x98");
  const SavePageContent save{.page_id = "page_1",
                             .workspace_id = "ws_1",
                             .revision = 42,
                             .content_json = R"({"type":"doc"})",
                             .conflict_detection_key = "rev:42"};
  EXPECT_EQ(save.revision, 42U);
  // The JSON text is held as an ordinary string and compared as one, so its quotes and braces must
  // come back unchanged.
  EXPECT_EQ(save.content_json, R"({"type":"doc"})");
}

TEST(CommandResultTest, ComparesWhole) {
  const CommandResult result{.ok = true,
                             .command_id = "cmd_1",
                             .event_ids = {"evt_cmd_1"},
                             .affected_objects = {{.object_type = "workspace", .object_id = "ws_1"}},
                             .revision = 1,
                             .warnings = {}};
  CommandResult other = result;
  // The change sits inside an element of a vector, so the inequality shows that comparison reaches
  // into the nested objects and not just the vector's size.
  other.affected_objects[0].object_id = "ws_2";
  EXPECT_NE(other, result);
  // A default result reports failure, so success has to be set explicitly.
  EXPECT_EQ(CommandResult{}.ok, false);
}

TEST(QueryEnvelopeTest, ANameMayTravelWithAnyPayload) {
  // The payload type is a template argument while the name is free text, so nothing ties the two
  // together: one name compiles with GetPage and with GetPageMeta.
  const QueryEnvelope<GetPage> query{.name = "documents.meta.get", .payload = {.page_id = "page_1"}};
  const QueryEnvelope<GetPageMeta> meta{.name = "documents.meta.get", .payload = {.page_id = "page_1"}};
  EXPECT_EQ(query.name, meta.name);
  EXPECT_FALSE(meta.payload.workspace_id.has_value());
}

}  // namespace
}  // namespace wire_contract
