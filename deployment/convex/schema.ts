// The deployment's tables. Workspaces are named by the sender's workspace identifier (the resolved
// workspace of a command); pages and blocks by their document ids, which the creating command returns.
import { defineSchema, defineTable } from "convex/server";
import { v } from "convex/values";
import { nullable, pageOptionFields, pageStatFields } from "./args";
import { commandLogRecord, commandResult, domainEventRecord } from "./records";

export default defineSchema({
  workspaces: defineTable({
    workspace_id: v.string(),
    name: v.string(),
    slug: nullable(v.string()),
    created_by: v.string(),
    created_at: v.string(),
  }).index("by_workspace_id", ["workspace_id"]),

  // Who may act in a workspace: the token identifier of an authenticated identity.
  members: defineTable({
    workspace_id: v.string(),
    member: v.string(),
    role: v.union(v.literal("owner"), v.literal("member")),
    added_at: v.string(),
  }).index("by_workspace_member", ["workspace_id", "member"]),

  pages: defineTable({
    workspace_id: v.string(),
    title: v.string(),
    parent_page_id: nullable(v.id("pages")),
    position: nullable(v.string()),
    // Revisions count from 1: 1 for a new page; each applied save moves it to the next.
    revision: v.number(),
    content_json: nullable(v.string()),
    conflict_detection_key: nullable(v.string()),
    stats: nullable(v.object(pageStatFields)),
    options: v.object(pageOptionFields),
    created_by: v.string(),
    created_at: v.string(),
    updated_at: v.string(),
  }).searchIndex("search_title", { searchField: "title", filterFields: ["workspace_id"] }),

  // The blocks of a page: a tree under the page, siblings ordered by `rank` (see ordering.ts).
  blocks: defineTable({
    workspace_id: v.string(),
    page_id: v.id("pages"),
    parent_block_id: nullable(v.id("blocks")),
    rank: v.string(),
    block_type: v.string(),
    content_json: v.string(),
    // The words of the content, for search: at most SEARCH_WORDS_BYTES (limits.ts), so that the
    // content is the one large member of the row.
    text: v.string(),
  })
    .index("by_page_parent_rank", ["page_id", "parent_block_id", "rank"])
    .searchIndex("search_text", { searchField: "text", filterFields: ["workspace_id", "page_id"] }),

  // One row per idempotency key used in a workspace: what the command was, who sent it, what it got.
  idempotency_keys: defineTable({
    workspace_id: v.string(),
    key: v.string(),
    digest: v.string(),
    caller: v.string(),
    command_id: v.string(),
    result: commandResult,
  }).index("by_workspace_key", ["workspace_id", "key"]),

  // The audit trail; `caller` is the identity that carried the command out.
  command_log: defineTable({ ...commandLogRecord.fields, caller: v.string() }).index("by_workspace_log_id", [
    "workspace_id",
    "command_log_id",
  ]),
  domain_events: defineTable(domainEventRecord).index("by_workspace_command", ["workspace_id", "command_id"]),
});
