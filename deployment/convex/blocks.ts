// The block commands ("insert_block", "update_block", "move_block", "delete_block") and the query
// "list_page_blocks". A page's blocks form a tree: each block is at the top level of its page or under
// a parent block of the same page, and the children of one parent are in order.
//
// What one transaction may read bounds what a page may hold: list_page_blocks, delete_block, and a
// move under a block deep in its tree read all of the page's blocks in one indexed query, so a page's
// blocks must fit one transaction's read limits (the backend's: 32,000 documents, 16 MiB); a delete
// reads the deleted blocks once more and writes each (16,000 documents written), so a subtree of up to
// about 15,000 blocks is deleted in one command.
import { blockIn, pageIn, readablePage } from "./access";
import { DeleteBlock, InsertBlock, ListPageBlocks, MoveBlock, UpdateBlock } from "./args";
import { refuse } from "./errors";
import { commandMutation } from "./ledger";
import { SEARCH_WORDS_BYTES, prefixWithin } from "./limits";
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
  route: "blocks:insert",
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
  route: "blocks:update",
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
  route: "blocks:move",
  payload: MoveBlock,
  record: "MoveBlock",
  apply: async (ctx, { payload, workspaceId }) => {
    const moving = await blockIn(ctx, workspaceId, payload.block_id);
    const parent = await parentIn(ctx, workspaceId, moving.page_id, payload.parent_block_id);
    if (await isWithin(ctx, moving.page_id, parent, moving._id)) {
      refuse("Rejected", `block ${moving._id} cannot be moved under itself or one of its descendants`);
    }
    if (payload.after_block_id !== null && ctx.db.normalizeId("blocks", payload.after_block_id) === moving._id) {
      refuse("Rejected", `block ${moving._id} cannot be moved after itself`);
    }
    const rank = await placeAfter(ctx, workspaceId, moving.page_id, parent, payload.after_block_id, moving._id);
    await ctx.db.patch("blocks", moving._id, { parent_block_id: parent, rank });
    return { affected: [{ object_type: "block", object_id: moving._id }] };
  },
});

/** Deletes a block and all its descendants: the page's blocks read in one query, the subtree found
 * among them, then each deleted. Affected: the block, then its descendants (nearest first). */
const remove = commandMutation({
  route: "blocks:delete",
  payload: DeleteBlock,
  record: "DeleteBlock",
  apply: async (ctx, { payload, workspaceId }) => {
    const root = await blockIn(ctx, workspaceId, payload.block_id);
    const children = childrenOf(await blocksOf(ctx, root.page_id));
    const doomed: Array<Id<"blocks">> = [root._id];
    for (let index = 0; index < doomed.length; index += 1) {
      for (const child of children.get(doomed[index] as Id<"blocks">) ?? []) {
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
  route: "blocks:list_by_page",
  payload: ListPageBlocks,
  record: "ListPageBlocks",
  returns: v.array(block),
  read: async (ctx, read) => {
    const page = await readablePage(ctx, read, read.payload.page_id);
    const children = childrenOf(await blocksOf(ctx, page._id));
    // Depth first without recursion: the stack holds the blocks still to list, the next on top.
    const ordered: Array<Doc<"blocks">> = [];
    const stack: Array<Doc<"blocks">> = [];
    const pushChildren = (parent: Id<"blocks"> | null) => {
      const siblings = children.get(parent) ?? [];
      for (let index = siblings.length - 1; index >= 0; index -= 1) {
        stack.push(siblings[index] as Doc<"blocks">);
      }
    };
    pushChildren(null);
    for (let next = stack.pop(); next !== undefined; next = stack.pop()) {
      ordered.push(next);
      pushChildren(next._id);
    }
    return ordered.map(blockOf);
  },
});

/**
 * The words of a block's content for search: the strings inside its JSON in document order, joined by
 * spaces (or the text itself when it is not JSON), cut on a character boundary at SEARCH_WORDS_BYTES.
 * The JSON is walked with a stack of its own, never by recursion, and the walk stops once the words
 * are full.
 */
export function searchTextOf(contentJson: string): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(contentJson);
  } catch {
    return contentJson.slice(0, prefixWithin(contentJson, SEARCH_WORDS_BYTES).end);
  }
  const words: string[] = [];
  let room = SEARCH_WORDS_BYTES;
  const pending: unknown[] = [parsed];
  while (pending.length > 0) {
    const value = pending.pop();
    if (typeof value === "string") {
      const separator = words.length === 0 ? 0 : 1;
      const { end, bytes } = prefixWithin(value, room - separator);
      if (end > 0) {
        words.push(end === value.length ? value : value.slice(0, end));
        room -= separator + bytes;
      }
      if (end < value.length) {
        break;
      }
    } else if (value !== null && typeof value === "object") {
      const members = Array.isArray(value) ? (value as unknown[]) : Object.values(value);
      for (let index = members.length - 1; index >= 0; index -= 1) {
        pending.push(members[index]);
      }
    }
  }
  return words.join(" ");
}

/** Every block of page `pageId`, in one query of its index range (ordered by parent, then rank). */
async function blocksOf(ctx: QueryCtx, pageId: Id<"pages">): Promise<Array<Doc<"blocks">>> {
  return await ctx.db
    .query("blocks")
    .withIndex("by_page_parent_rank", (q) => q.eq("page_id", pageId))
    .collect();
}

/** The children of each parent (null: the top level) among `blocks`, each list in rank order. */
function childrenOf(blocks: ReadonlyArray<Doc<"blocks">>): Map<Id<"blocks"> | null, Array<Doc<"blocks">>> {
  const children = new Map<Id<"blocks"> | null, Array<Doc<"blocks">>>();
  for (const each of blocks) {
    const siblings = children.get(each.parent_block_id);
    if (siblings === undefined) {
      children.set(each.parent_block_id, [each]);
    } else {
      siblings.push(each);
    }
  }
  return children;
}

/** Parent reads a move makes one by one before it reads the page's blocks at once instead. */
const ANCESTOR_READS = 32;

/**
 * Whether `start` (null: the top level) is `block` or one of its descendants in page `pageId`. Walks up
 * from `start` one read per level, as far as ANCESTOR_READS levels (a page's tree is seldom deeper);
 * deeper than that, it reads the page's blocks in one query and walks on among them.
 */
async function isWithin(
  ctx: QueryCtx,
  pageId: Id<"pages">,
  start: Id<"blocks"> | null,
  block: Id<"blocks">,
): Promise<boolean> {
  let current = start;
  for (let level = 0; current !== null && level < ANCESTOR_READS; level += 1) {
    if (current === block) {
      return true;
    }
    const up: Doc<"blocks"> | null = await ctx.db.get("blocks", current);
    current = up === null ? null : up.parent_block_id;
  }
  if (current === null) {
    return false;
  }
  const blocks = await blocksOf(ctx, pageId);
  const parents = new Map(blocks.map((each) => [each._id, each.parent_block_id]));
  // A tree has no cycle; the walk is bounded by the page's size all the same.
  for (let level = 0; current !== null && level <= blocks.length; level += 1) {
    if (current === block) {
      return true;
    }
    current = parents.get(current) ?? null;
  }
  return false;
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
