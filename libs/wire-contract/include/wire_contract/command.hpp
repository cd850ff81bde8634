// SPDX-License-Identifier: MIT
// Commands: the envelope, the ten payload records and the result.
//
//   using namespace wire_contract;
//   CommandEnvelope<CreatePage> command{
//       .name = "create_page",
//       .command_id = "cmd_1",
//       .idempotency_key = "idem_cmd",
//       .actor = {.actor_type = "human", .actor_id = "user_1"},
//       .source = {.channel = "cli", .client = "varnel-cli"},
//       .target = TargetRef{.workspace_id = "ws_1"},
//       .payload = {.title = "第一页"},
//       .refs = {"checklist:c3"},
//   };
//
// The envelope does not tie a name to a payload record: the storage bridge routes by the name alone and
// reads only `name`, `command_id`, `idempotency_key` and the target's `workspace_id`. Every other field
// travels unread. Nothing here checks a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire_contract/common.hpp"

namespace wire_contract {

// One command: a named request to change data, with the payload record `Payload`.
template <class Payload>
struct CommandEnvelope {
  // The protocol command name, for example "create_page" or "documents.save". It selects the backend
  // function. The bridge requires it to be non-blank.
  std::string name;
  // The sender's identifier of the command, for example "cmd_1"; the audit records derive their
  // identifiers from it. The bridge requires it to be non-blank.
  std::string command_id;
  // The key that recognises a repeated delivery; when present it wins over the request's own key.
  std::optional<std::string> idempotency_key = std::nullopt;
  // Who issues the command (carried, never read by the bridge).
  ActorPayload actor{};
  // Through which channel and client it arrives (carried, never read by the bridge).
  SourcePayload source{};
  // What it acts on; a present target workspace scopes the write.
  std::optional<TargetRef> target = std::nullopt;
  // The payload record (carried, never read by the bridge).
  Payload payload{};
  // Why the command is issued, free text in any language.
  std::optional<std::string> reason = std::nullopt;
  // References to related material, in the order given, for example "checklist:c3".
  std::vector<std::string> refs{};
  // The sender asks for a trial run.
  bool dry_run = false;
  // The sender asks only for validation.
  bool validate_only = false;

  friend bool operator==(const CommandEnvelope&, const CommandEnvelope&) = default;
};

// Payload of "create_workspace".
struct CreateWorkspace {
  // The new workspace's name, for example "demo".
  std::string name;
  // Its short name, for example "demo".
  std::optional<std::string> slug = std::nullopt;

  friend bool operator==(const CreateWorkspace&, const CreateWorkspace&) = default;
};

// Payload of "create_page".
struct CreatePage {
  // The new page's title, for example "第一页".
  std::string title;
  // The page under which it is created; absent for a page without parent.
  std::optional<std::string> parent_page_id = std::nullopt;
  // Its position, as text.
  std::optional<std::string> position = std::nullopt;

  friend bool operator==(const CreatePage&, const CreatePage&) = default;
};

// Payload of "documents.save".
struct SavePageContent {
  // The page whose content is saved.
  std::string page_id;
  // The workspace that holds the page.
  std::optional<std::string> workspace_id = std::nullopt;
  // The page revision the save refers to, for example 42.
  std::optional<std::uint64_t> revision = std::nullopt;
  // The content as a JSON text, for example {"type":"doc"}; never parsed here.
  std::string content_json;
  // The key by which the receiver detects conflicting saves, for example "rev:42".
  std::optional<std::string> conflict_detection_key = std::nullopt;

  friend bool operator==(const SavePageContent&, const SavePageContent&) = default;
};

// Payload of "documents.title.update".
struct UpdatePageTitle {
  // The page to rename.
  std::string page_id;
  // The new title, for example "新标题".
  std::string title;

  friend bool operator==(const UpdatePageTitle&, const UpdatePageTitle&) = default;
};

// Payload of "documents.stats.update": counts reported for a page.
struct UpdatePageStats {
  // The page whose statistics are reported.
  std::string page_id;
  // Words in the page.
  std::int64_t word_count = 0;
  // Characters in the page.
  std::int64_t character_count = 0;
  // Blocks in the page.
  std::int64_t block_count = 0;
  // To-do items in the page.
  std::int64_t todo_total = 0;
  // To-do items that are done.
  std::int64_t todo_done = 0;

  friend bool operator==(const UpdatePageStats&, const UpdatePageStats&) = default;
};

// Payload of "documents.options.update": the display options a command sets. An absent option is left
// as it is; it does not mean false or empty.
struct UpdatePageOptions {
  // The page whose display options change.
  std::string page_id;
  // Page laid out at full width.
  std::optional<bool> wide_layout = std::nullopt;
  // Page shown in small text.
  std::optional<bool> small_text = std::nullopt;
  // Headings numbered.
  std::optional<bool> show_heading_numbers = std::nullopt;
  // Table of contents shown.
  std::optional<bool> show_toc = std::nullopt;
  // Structure outline shown.
  std::optional<bool> show_structure = std::nullopt;
  // Page protected against editing.
  std::optional<bool> protect_editing = std::nullopt;
  // Word count shown.
  std::optional<bool> show_word_count = std::nullopt;
  // Backlinks section collapsed.
  std::optional<bool> collapse_backlinks = std::nullopt;
  // The page's font, as text.
  std::optional<std::string> page_font = std::nullopt;
  // The layout density, as text, for example "compact".
  std::optional<std::string> layout_density = std::nullopt;
  // List of child pages hidden.
  std::optional<bool> hide_child_pages = std::nullopt;
  // Reference counts of blocks shown.
  std::optional<bool> show_block_ref_count = std::nullopt;
  // The block used by default when the page is embedded.
  std::optional<std::string> embed_default_block_id = std::nullopt;

  friend bool operator==(const UpdatePageOptions&, const UpdatePageOptions&) = default;
};

// Payload of "insert_block": a new block in a page.
struct InsertBlock {
  // The page that gets the block, for example "page_1".
  std::string page_id;
  // The block under which it goes; absent: at the top level of the page.
  std::optional<std::string> parent_block_id = std::nullopt;
  // The sibling after which it goes; absent: first among its siblings.
  std::optional<std::string> after_block_id = std::nullopt;
  // The kind of block, for example "paragraph" or "todo".
  std::string block_type;
  // The block's content as a JSON text; never parsed here.
  std::string content_json;

  friend bool operator==(const InsertBlock&, const InsertBlock&) = default;
};

// Payload of "update_block": a block's kind or content changes.
struct UpdateBlock {
  // The block that changes.
  std::string block_id;
  // Its new kind; absent: unchanged.
  std::optional<std::string> block_type = std::nullopt;
  // Its new content as a JSON text; absent: unchanged.
  std::optional<std::string> content_json = std::nullopt;

  friend bool operator==(const UpdateBlock&, const UpdateBlock&) = default;
};

// Payload of "move_block": a block gets another place in its page.
struct MoveBlock {
  // The block that moves.
  std::string block_id;
  // The block under which it goes; absent: at the top level of the page.
  std::optional<std::string> parent_block_id = std::nullopt;
  // The sibling after which it goes; absent: first among its siblings.
  std::optional<std::string> after_block_id = std::nullopt;

  friend bool operator==(const MoveBlock&, const MoveBlock&) = default;
};

// Payload of "delete_block".
struct DeleteBlock {
  // The block that goes.
  std::string block_id;

  friend bool operator==(const DeleteBlock&, const DeleteBlock&) = default;
};

// What a carried-out command yielded.
struct CommandResult {
  // The command was carried out.
  bool ok = false;
  // The command's identifier, from its envelope.
  std::string command_id;
  // The domain events it produced, in the order produced.
  std::vector<std::string> event_ids{};
  // The objects it touched.
  std::vector<AffectedObject> affected_objects{};
  // The revision that results from it, when there is one.
  std::optional<std::uint64_t> revision = std::nullopt;
  // Non-fatal warnings; empty when there are none.
  std::vector<std::string> warnings{};

  friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

}  // namespace wire_contract
