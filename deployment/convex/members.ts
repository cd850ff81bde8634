// members:add, an internal function (not callable over the public interface): how a deployment's
// operator lets another identity act in a workspace, e.g.
//   npx convex run members:add '{"workspace_id":"ws_1","token_identifier":"https://issuer|user"}'
import { v } from "convex/values";
import { refuse } from "./errors";
import { internalMutation } from "./_generated/server";
import { isMember } from "./access";
import { timestamp } from "./ledger";

/** Makes the identity with `token_identifier` a member of the workspace (NotFound when it does not
 * exist); a member stays one. Returns whether it was added. */
export const add = internalMutation({
  args: { workspace_id: v.string(), token_identifier: v.string() },
  returns: v.boolean(),
  handler: async (ctx, args) => {
    const workspace = await ctx.db
      .query("workspaces")
      .withIndex("by_workspace_id", (q) => q.eq("workspace_id", args.workspace_id))
      .unique();
    if (workspace === null) {
      refuse("NotFound", `workspace ${args.workspace_id} not found`);
    }
    if (await isMember(ctx, args.workspace_id, args.token_identifier)) {
      return false;
    }
    await ctx.db.insert("members", {
      workspace_id: args.workspace_id,
      member: args.token_identifier,
      role: "member",
      added_at: timestamp(Date.now()),
    });
    return true;
  },
});
