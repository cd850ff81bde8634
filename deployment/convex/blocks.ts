// The block commands ("insert_block", "update_block", "move_block", "delete_block") and the query
// "list_page_blocks". A page's blocks form a tree: each block is at the top level of its page or under
// a parent block of the same page, and the children of one parent are in order.
import { blockIn, pageIn, readablePage } from "./access";
import { DeleteBlock, InsertBlock, ListPageBlocks, MoveBlock, UpdateBlock } from "./args";
import { refuse } from "./errors";
import { commandMutation } from "./ledger";
import { rankBetween } from "./ordering";
import { readQuery } from "./reads";
import { block, blockOf } from "./views";
import { v } from "convex/values";
import type { Doc, Id } from "./_generated/dataModel";
import type { QueryCtx } from "./_generated/server";

/**
 * Inserts a block into a page: under `parent_block_id` (null: at the top level), right after its
 * sibling `after_block_id` (null: first among its siblings). The page, the parent and the sibling must
 * be of the command's workspace and the parent and sibling blocks of that page (NotFound); the sibling
 * must be a child of that parent (Rejected). Affected: the new block (its document id).
 */
export const insert = commandMutation({
  payload: InsertBlock,
  record: "InsertBlock",
  apply: async (ctx, { payload, workspaceId }) => {
    const page = await pageIn(ctx, workspaceId, payload.page_id);
    const parent = await parentIn(ctx, workspaceId, page._id, payload.parent_block_id);
    const rank = await placeAfter(ctx, workspaceId, page._id, parent, payload.after_block_id, null);
    const blockId = await ctx.db.insert("blocks", {
      workspace_id: workspaceId,
      page_id: page._id,
      parent_block_id: parent,
      rank,
      block_type: payload.block_type,
      content_json: payload.content_json,
      text: searchTextOf(payload.content_json),
    });
    return { affected: [{ object_type: "block", object_id: blockId }] };
  },
});

/** Sets a block's type and content, each where the command gives one (null: stays as it was). A
 * command that gives neither changes nothing and says so in a warning. Affected: the block. */
export const update = commandMutation({
  payload: UpdateBlock,
  record: "UpdateBlock",
  apply: async (ctx, { payload, workspaceId }) => {
    const found = await blockIn(ctx, workspaceId, payload.block_id);
    const affected = [{ object_type: "block" as const, object_id: found._id }];
    if (payload.block_type === null && payload.content_json === null) {
      return { affected, warnings: ["the command gives neither a block type nor content; the block stays as it was"] };
    }
    await ctx.db.patch("blocks", found._id, {
      ...(payload.block_type === null ? {} : { block_type: payload.block_type }),
      ...(payload.content_json === null
        ? {}
        : { content_json: payload.content_json, text: searchTextOf(payload.content_json) }),
    });
    return { affected };
  },
});

/**
 * Moves a block, with its children, within its page: under `parent_block_id` (null: to the top level),
 * right after `after_block_id` (null: first). The same rules as for an insertion hold; moreover a block
 * cannot go under itself or one of its descendants, nor after itself (Rejected). Affected: the block.
 */
export const move = commandMutation({
  payload: MoveBlock,
  record: "MoveBlock",
  apply: async (ctx, { payload, workspaceId }) => {
    const moving = await blockIn(ctx, workspaceId, payload.block_id);
    const parent = await parentIn(ctx, workspaceId, moving.page_id, payload.parent_block_id);
    for (let ancestor = parent; ancestor !== null;) {
      if (ancestor === moving._id) {
        refuse("Rejected", `block ${moving._id} cannot be moved under itself or one of its descendants`);
      }
      const up: Doc<"blocks"> | null = await ctx.db.get("blocks", ancestor);
      ancestor = up === null ? null : up.parent_block_id;
    }
    if (payload.after_block_id !== null && ctx.db.normalizeId("blocks", payload.after_block_id) === moving._id) {
      refuse("Rejected", `block ${moving._id} cannot be moved after itself`);
    }
    const rank = await placeAfter(ctx, workspaceId, moving.page_id, parent, payload.after_block_id, moving._id);
    await ctx.db.patch("blocks", moving._id, { parent_block_id: parent, rank });
    return { affected: [{ object_type: "block", object_id: moving._id }] };
  },
});

/** Deletes a block and all its descendants. Affected: the block, then its descendants. */
const remove = commandMutation({
  payload: DeleteBlock,
  record: "DeleteBlock",
  apply: async (ctx, { payload, workspaceId }) => {
    const root = await blockIn(ctx, workspaceId, payload.block_id);
    const doomed: Array<Id<"blocks">> = [root._id];
    for (let index = 0; index < doomed.length; index += 1) {
      const parent = doomed[index] ?? null;
      for (const child of await children(ctx, root.page_id, parent)) {
        doomed.push(child._id);
      }
    }
    for (const id of doomed) {
      await ctx.db.delete("blocks", id);
    }
    return { affected: doomed.map((id) => ({ object_type: "block" as const, object_id: id })) };
  },
});
// "delete" is a reserved word, so the function is declared as `remove` and exported as blocks:delete.
export { remove as delete };

/** The blocks of a page in document order: each block, then its children in order (depth first). */
export const list_by_page = readQuery({
  payload: ListPageBlocks,
  record: "ListPageBlocks",
  returns: v.array(block),
  read: async (ctx, { args, payload, caller }) => {
    const page = await readablePage(ctx, caller, [args.workspace_id], payload.page_id);
    const all = await ctx.db
      .query("blocks")
      .withIndex("by_page_parent_rank", (q) => q.eq("page_id", page._id))
      .collect();
    const byParent = new Map<Id<"blocks"> | null, Array<Doc<"blocks">>>();
    for (const each of all) {
      const siblings = byParent.get(each.parent_block_id) ?? [];
      siblings.push(each);
      byParent.set(each.parent_block_id, siblings);
    }
    const ordered: Array<Doc<"blocks">> = [];
    const stack = [...(byParent.get(null) ?? [])].reverse();
    for (let next = stack.pop(); next !== undefined; next = stack.pop()) {
      ordered.push(next);
      stack.push(...[...(byParent.get(next._id) ?? [])].reverse());
    }
    return ordered.map(blockOf);
  },
});

/** The words of a block's content for search: the strings inside its JSON, or the text itself when it
 * is not JSON. */
export function searchTextOf(contentJson: string): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(contentJson);
  } catch {
    return contentJson;
  }
  const words: string[] = [];
  const visit = (value: unknown): void => {
    if (typeof value === "string") {
      words.push(value);
    } else if (Array.isArray(value)) {
      value.forEach(visit);
    } else if (value !== null && typeof value === "object") {
      Object.values(value).forEach(visit);
    }
  };
  visit(parsed);
  return words.join(" ");
}

/** The children of `parent` (null: the top level) in page `pageId`, in order. */
async function children(ctx: QueryCtx, pageId: Id<"pages">, parent: Id<"blocks"> | null) {
  return await ctx.db
    .query("blocks")
    .withIndex("by_page_parent_rank", (q) => q.eq("page_id", pageId).eq("parent_block_id", parent))
    .collect();
}

/** The parent block `parentId` of page `pageId` (null stays null); NotFound unless it is one. */
async function parentIn(
  ctx: QueryCtx,
  workspaceId: string,
  pageId: Id<"pages">,
  parentId: string | null,
): Promise<Id<"blocks"> | null> {
  if (parentId === null) {
    return null;
  }
  const parent = await blockIn(ctx, workspaceId, parentId);
  if (parent.page_id !== pageId) {
    refuse("NotFound", `block ${parentId} not found in page ${pageId}`);
  }
  return parent._id;
}

/**
 * The rank for a block put under `parent` of page `pageId` right after the sibling `afterId` (null:
 * first), leaving out the block `moving` itself where one moves.
 */
async function placeAfter(
  ctx: QueryCtx,
  workspaceId: string,
  pageId: Id<"pages">,
  parent: Id<"blocks"> | null,
  afterId: string | null,
  moving: Id<"blocks"> | null,
): Promise<string> {
  let before = "";
  if (afterId !== null) {
    const after = await blockIn(ctx, workspaceId, afterId);
    if (after.page_id !== pageId) {
      refuse("NotFound", `block ${afterId} not found in page ${pageId}`);
    }
    if (after.parent_block_id !== parent) {
      refuse("Rejected", `block ${afterId} is not a child of ${parent ?? "the top level of the page"}`);
    }
    before = after.rank;
  }
  const following = await ctx.db
    .query("blocks")
    .withIndex("by_page_parent_rank", (q) => q.eq("page_id", pageId).eq("parent_block_id", parent).gt("rank", before))
    .take(2);
  const next = following.find((sibling) => sibling._id !== moving);
  return rankBetween(before, next === undefined ? null : next.rank);
}
