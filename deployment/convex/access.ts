// Who may act, and on what. Every function needs an authenticated identity; the identity's token
// identifier, never the actor named in the arguments, says who acts. A workspace's members may act in
// it (its creator is its first member). A page or block is found only by its document id and only in
// the workspace the request acts in: an id that is malformed, names nothing, or names an object of
// another workspace is NotFound alike, so that nothing tells a caller what other workspaces hold.
import type { Doc, Id } from "./_generated/dataModel";
import type { QueryCtx } from "./_generated/server";
import { refuse } from "./errors";

/** The caller's token identifier; Unauthorized without an authenticated identity. */
export async function callerOf(ctx: { auth: QueryCtx["auth"] }): Promise<string> {
  const identity = await ctx.auth.getUserIdentity();
  if (identity === null) {
    refuse("Unauthorized", "an authenticated identity is required");
  }
  return identity.tokenIdentifier;
}

/** Whether `caller` is a member of the workspace `workspaceId` (false when it does not exist). */
export async function isMember(ctx: QueryCtx, workspaceId: string, caller: string): Promise<boolean> {
  const membership = await ctx.db
    .query("members")
    .withIndex("by_workspace_member", (q) => q.eq("workspace_id", workspaceId).eq("member", caller))
    .unique();
  return membership !== null;
}

/** Unauthorized unless `caller` is a member of the workspace. A workspace that does not exist has no
 * members, so it is refused the same way: the answer does not say whether it exists. */
export async function requireMember(ctx: QueryCtx, workspaceId: string, caller: string): Promise<void> {
  if (!(await isMember(ctx, workspaceId, caller))) {
    refuse("Unauthorized", `the caller is not a member of workspace ${workspaceId}`);
  }
}

/** The page `pageId` of the workspace `workspaceId`; NotFound otherwise. */
export async function pageIn(ctx: QueryCtx, workspaceId: string, pageId: string): Promise<Doc<"pages">> {
  const page = await findPage(ctx, pageId);
  if (page === null || page.workspace_id !== workspaceId) {
    refuse("NotFound", `page ${pageId} not found in workspace ${workspaceId}`);
  }
  return page;
}

/** The block `blockId` of the workspace `workspaceId`; NotFound otherwise. */
export async function blockIn(ctx: QueryCtx, workspaceId: string, blockId: string): Promise<Doc<"blocks">> {
  const id = ctx.db.normalizeId("blocks", blockId);
  const block = id === null ? null : await ctx.db.get("blocks", id);
  if (block === null || block.workspace_id !== workspaceId) {
    refuse("NotFound", `block ${blockId} not found in workspace ${workspaceId}`);
  }
  return block;
}

/**
 * The page a query reads, by the workspaces the query names (each one the caller is a member of, as
 * readQuery has checked): the page must be in each of them (else NotFound). A query that names no
 * workspace reads a page of any workspace the caller is a member of; any other page is NotFound.
 */
export async function readablePage(
  ctx: QueryCtx,
  read: { caller: string; workspaces: ReadonlyArray<string> },
  pageId: string,
): Promise<Doc<"pages">> {
  const page = await findPage(ctx, pageId);
  const visible =
    page !== null &&
    (read.workspaces.length > 0
      ? read.workspaces.every((workspace) => workspace === page.workspace_id)
      : await isMember(ctx, page.workspace_id, read.caller));
  if (!visible) {
    refuse("NotFound", `page ${pageId} not found`);
  }
  return page;
}

async function findPage(ctx: QueryCtx, pageId: string): Promise<Doc<"pages"> | null> {
  const id: Id<"pages"> | null = ctx.db.normalizeId("pages", pageId);
  return id === null ? null : await ctx.db.get("pages", id);
}
