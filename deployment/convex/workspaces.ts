// workspaces:create, the command "create_workspace".
import { isMember } from "./access";
import { CreateWorkspace, isBlank } from "./args";
import { refuse } from "./errors";
import { commandMutation } from "./ledger";
import type { QueryCtx } from "./_generated/server";

/** Whether the workspace `workspaceId` exists. */
async function exists(ctx: QueryCtx, workspaceId: string): Promise<boolean> {
  const workspace = await ctx.db
    .query("workspaces")
    .withIndex("by_workspace_id", (q) => q.eq("workspace_id", workspaceId))
    .unique();
  return workspace !== null;
}

function refuseExisting(workspaceId: string): never {
  refuse("Conflict", `workspace ${workspaceId} exists`);
}

/**
 * Creates the command's workspace (the resolved workspace, `command.workspace_id`) with the payload's
 * name and slug, and makes the caller its owner and first member. Rejected when its identifier is
 * blank; Conflict when the workspace exists.
 *
 * The caller need not be a member, so the command decides its access itself, before any key or command
 * id of the workspace is looked up: a caller who is not a member of an existing workspace gets Conflict
 * whatever key or command id it sends, and learns nothing of what was sent there. A member (the owner
 * resending its command) goes on to the key lookup and gets the replay of its key. Affected: the
 * workspace.
 */
export const create = commandMutation({
  route: "workspaces:create",
  payload: CreateWorkspace,
  record: "CreateWorkspace",
  admit: async (ctx, { workspaceId, caller }) => {
    if (isBlank(workspaceId)) {
      refuse("Rejected", "a workspace needs an identifier that is not blank");
    }
    if ((await exists(ctx, workspaceId)) && !(await isMember(ctx, workspaceId, caller))) {
      refuseExisting(workspaceId);
    }
  },
  apply: async (ctx, { payload, workspaceId, caller, now }) => {
    if (await exists(ctx, workspaceId)) {
      refuseExisting(workspaceId);
    }
    await ctx.db.insert("workspaces", {
      workspace_id: workspaceId,
      name: payload.name,
      slug: payload.slug,
      created_by: caller,
      created_at: now,
    });
    await ctx.db.insert("members", { workspace_id: workspaceId, member: caller, role: "owner", added_at: now });
    return { affected: [{ object_type: "workspace", object_id: workspaceId }] };
  },
});
