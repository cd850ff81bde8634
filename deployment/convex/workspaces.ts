// workspaces:create, the command "create_workspace".
import { CreateWorkspace, isBlank } from "./args";
import { refuse } from "./errors";
import { commandMutation } from "./ledger";

/**
 * Creates the command's workspace (the resolved workspace, `command.workspace_id`) with the payload's
 * name and slug, and makes the caller its owner and first member. Conflict when the workspace exists;
 * Rejected when its identifier is blank. Affected: the workspace.
 */
export const create = commandMutation({
  payload: CreateWorkspace,
  record: "CreateWorkspace",
  createsWorkspace: true,
  apply: async (ctx, { payload, workspaceId, caller, now }) => {
    if (isBlank(workspaceId)) {
      refuse("Rejected", "a workspace needs an identifier that is not blank");
    }
    const existing = await ctx.db
      .query("workspaces")
      .withIndex("by_workspace_id", (q) => q.eq("workspace_id", workspaceId))
      .unique();
    if (existing !== null) {
      refuse("Conflict", `workspace ${workspaceId} exists`);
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
