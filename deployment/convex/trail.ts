// trail:byCommand, outside the routing tables: the audit records the deployment stored of a command.
import { v } from "convex/values";
import { callerOf, requireMember } from "./access";
import { nullable } from "./args";
import { checkText } from "./limits";
import { query } from "./_generated/server";
import { commandLogRecord, domainEventRecord } from "./records";

/**
 * The command log record and the domain event record of command `command_id` in workspace
 * `workspace_id`, each null when the deployment holds none (a refused command stores neither). The
 * caller must be a member of the workspace (else Unauthorized), before anything of it is read; the
 * command id is an identifier (limits.ts).
 */
export const byCommand = query({
  args: { workspace_id: v.string(), command_id: v.string() },
  returns: v.object({ command_log: nullable(commandLogRecord), domain_event: nullable(domainEventRecord) }),
  handler: async (ctx, args) => {
    await requireMember(ctx, args.workspace_id, await callerOf(ctx));
    checkText("command_id", args.command_id);
    const log = await ctx.db
      .query("command_log")
      .withIndex("by_workspace_log_id", (q) =>
        q.eq("workspace_id", args.workspace_id).eq("command_log_id", `clog_${args.command_id}`),
      )
      .unique();
    const event = await ctx.db
      .query("domain_events")
      .withIndex("by_workspace_command", (q) =>
        q.eq("workspace_id", args.workspace_id).eq("command_id", args.command_id),
      )
      .unique();
    let commandLog = null;
    if (log !== null) {
      const { _id, _creationTime, caller, ...record } = log;
      commandLog = record;
    }
    let domainEvent = null;
    if (event !== null) {
      const { _id, _creationTime, ...record } = event;
      domainEvent = record;
    }
    return { command_log: commandLog, domain_event: domainEvent };
  },
});
