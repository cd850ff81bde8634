// How every mutation of the routing table carries out its command, exactly once, with its audit trail.
//
// In one transaction with the change itself, a mutation
//   1. takes the caller from the authenticated identity (Unauthorized without one);
//   2. refuses a call under a name other than its own protocol name (Rejected);
//   3. decides whether the caller may act in the command's workspace (the resolved workspace
//      `command.workspace_id`): a member may (Unauthorized otherwise); create_workspace decides on its
//      own (see workspaces.ts). This comes before anything about the workspace's keys or trail is
//      looked up, so that a caller who may not act there learns nothing of them;
//   4. refuses arguments over their limits (limits.ts) and a command without its payload (Rejected);
//   5. looks up the command's idempotency key (the resolved key `command.idempotency_key`, when it is a
//      non-empty string) in that workspace: a key used before by the same caller for the same command
//      returns the result the first one got and changes nothing; a key used for another command, or by
//      another caller, is refused as Conflict;
//   6. refuses a command whose command_id the workspace's trail already holds as Conflict (an audit
//      identifier names one command);
//   7. applies the command, then stores the command log record and the domain event record, and the
//      key with the result.
// A refusal at any step throws, so the transaction stores nothing of the command.
//
// "The same command" is the same command name and the same `command` member: command_id, resolved key
// and workspace, target, payload, reason and refs, compared by a SHA-256 digest of their canonical JSON.
// The request's own identifiers, actor, source and context are not compared: they say how a request
// came, not what it asks, and a resend under a new request id is still the same command.
import type { Infer } from "convex/values";
import { callerOf, requireMember } from "./access";
import { commandArgs, type CommandArgs, type PayloadValidator } from "./args";
import { refuse } from "./errors";
import { checkCommandLimits } from "./limits";
import { protocolName, requireName, type RoutedPath } from "./routes";
import { mutation, type MutationCtx } from "./_generated/server";
import {
  commandResult,
  type AffectedObject,
  type CommandLogRecord,
  type CommandResult,
  type DomainEventRecord,
} from "./records";

/** A command as its handler sees it: checked, with its payload present. */
export type Command<P> = {
  args: CommandArgs<P>;
  payload: P;
  /** The resolved workspace. */
  workspaceId: string;
  /** The caller's token identifier. */
  caller: string;
  /** The function's time, as a UTC timestamp to the second. */
  now: string;
};

/** What a handler reports of the command it carried out. */
export type Outcome = {
  affected: AffectedObject[];
  /** The page revision the command produced, where it produced one. */
  revision?: number;
  warnings?: string[];
};

/** Who may act in a command's workspace, decided before anything of the workspace is looked up:
 * returns when the caller may go on, refuses otherwise. */
export type Admission = (ctx: MutationCtx, access: { workspaceId: string; caller: string }) => Promise<void>;

/** The admission of every command but create_workspace: the caller must be a member. */
const membersOnly: Admission = async (ctx, { workspaceId, caller }) => await requireMember(ctx, workspaceId, caller);

/**
 * The public mutation `route` (its protocol name from routes.ts) that carries out commands with payload
 * records of `payload` (named `record`, for the refusal of a command that carries none) through
 * `apply`. `admit` decides who may act (default: the workspace's members).
 */
export function commandMutation<P extends PayloadValidator>(definition: {
  route: RoutedPath<"mutation">;
  payload: P;
  record: string;
  admit?: Admission;
  apply: (ctx: MutationCtx, command: Command<Infer<P>>) => Promise<Outcome>;
}) {
  const name = protocolName("mutation", definition.route);
  const admit = definition.admit ?? membersOnly;
  return mutation({
    args: commandArgs(definition.payload),
    returns: commandResult,
    handler: async (ctx, args): Promise<CommandResult> => {
      const checked = args as unknown as CommandArgs<Infer<P>>;
      const { command } = checked;
      const caller = await callerOf(ctx);
      requireName(name, checked.name);
      const workspaceId = command.workspace_id;
      await admit(ctx, { workspaceId, caller });
      checkCommandLimits(checked as CommandArgs<object>);
      if (command.payload === null) {
        refuse("Rejected", `${checked.name} needs a ${definition.record} payload`);
      }
      const key = command.idempotency_key === null || command.idempotency_key === "" ? null : command.idempotency_key;
      const digest = key === null ? null : await commandDigest(checked);
      if (key !== null) {
        const used = await ctx.db
          .query("idempotency_keys")
          .withIndex("by_workspace_key", (q) => q.eq("workspace_id", workspaceId).eq("key", key))
          .unique();
        if (used !== null) {
          if (used.caller === caller && used.digest === digest) {
            return used.result;
          }
          refuse(
            "Conflict",
            used.caller === caller
              ? `idempotency key ${key} was used for another command (${used.command_id})`
              : `idempotency key ${key} was used by another caller`,
          );
        }
      }
      const commandLogId = `clog_${command.command_id}`;
      const recorded = await ctx.db
        .query("command_log")
        .withIndex("by_workspace_log_id", (q) => q.eq("workspace_id", workspaceId).eq("command_log_id", commandLogId))
        .first();
      if (recorded !== null) {
        refuse("Conflict", `command ${command.command_id} was already carried out in workspace ${workspaceId}`);
      }
      const now = timestamp(Date.now());
      const outcome = await definition.apply(ctx, {
        args: checked,
        payload: command.payload,
        workspaceId,
        caller,
        now,
      });

      const { log, event } = trailRecords(checked, now);
      await ctx.db.insert("command_log", { ...log, caller });
      await ctx.db.insert("domain_events", event);
      const result: CommandResult = {
        ok: true,
        command_id: command.command_id,
        event_ids: [event.event_id],
        affected_objects: outcome.affected,
        revision: outcome.revision ?? null,
        warnings: outcome.warnings ?? [],
      };
      if (key !== null && digest !== null) {
        await ctx.db.insert("idempotency_keys", {
          workspace_id: workspaceId,
          key,
          digest,
          caller,
          command_id: command.command_id,
          result,
        });
      }
      return result;
    },
  });
}

/** A point in time as the audit records write it: UTC to the second, "2026-04-11T00:00:00Z". */
export function timestamp(milliseconds: number): string {
  return new Date(milliseconds).toISOString().replace(/\.\d{3}Z$/, "Z");
}

/** The command log record and the domain event record of a carried-out command. */
export function trailRecords(
  args: CommandArgs<unknown>,
  now: string,
): { log: CommandLogRecord; event: DomainEventRecord } {
  const commandId = args.command.command_id;
  const workspaceId = args.command.workspace_id;
  const commandLogId = `clog_${commandId}`;
  const log: CommandLogRecord = {
    command_log_id: commandLogId,
    command_name: args.name,
    actor_type: args.actor.type,
    actor_id: args.actor.id,
    source: args.source.channel,
    workspace_id: workspaceId,
    target_objects: [{ External: `workspace:${workspaceId}` }],
    payload_summary: `command=${args.name};request_id=${args.request_id};trace_id=${args.trace_id}`,
    refs_json: JSON.stringify([`request:${args.request_id}`, `trace:${args.trace_id}`]),
    idempotency_key: args.idempotency_key,
    status: "Succeeded",
    created_at: now,
    finished_at: now,
    trace_id: args.trace_id,
    request_id: args.request_id,
  };
  const event: DomainEventRecord = {
    event_id: `evt_${commandId}`,
    workspace_id: workspaceId,
    aggregate_type: "workspace",
    aggregate_id: workspaceId,
    event_type: `${args.name}_requested`,
    event_version: 1,
    payload_json: JSON.stringify({
      request_id: args.request_id,
      trace_id: args.trace_id,
      command_id: commandId,
      command_name: args.name,
    }),
    command_log_id: commandLogId,
    actor_type: args.actor.type,
    created_at: now,
    status: "Committed",
    trace_id: args.trace_id,
    request_id: args.request_id,
    command_id: commandId,
  };
  return { log, event };
}

/** The SHA-256 (hex) of the canonical JSON of what makes a command the same command. */
export async function commandDigest(args: CommandArgs<unknown>): Promise<string> {
  const text = canonicalJson({ name: args.name, command: args.command });
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (byte) => byte.toString(16).padStart(2, "0")).join("");
}

/** JSON with every object's members sorted by name (UTF-16 code units), so equal values give equal text. */
export function canonicalJson(value: unknown): string {
  if (Array.isArray(value)) {
    return `[${value.map(canonicalJson).join(",")}]`;
  }
  if (value !== null && typeof value === "object") {
    const entries = Object.entries(value).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
    return `{${entries.map(([name, member]) => `${JSON.stringify(name)}:${canonicalJson(member)}`).join(",")}}`;
  }
  return JSON.stringify(value);
}
