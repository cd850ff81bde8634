// The records the deployment keeps of every command it carries out and answers with: the command log
// record and the domain event record (the authoritative audit trail, stored in the command's own
// transaction), and the command result every mutation returns. Field names and order are those the
// sender's audit store uses for the same records.
import { v, type Infer } from "convex/values";
import { nullable } from "./args";

/** The command log record of a carried-out command. */
export const commandLogRecord = v.object({
  command_log_id: v.string(),
  command_name: v.string(),
  actor_type: v.string(),
  actor_id: v.string(),
  source: v.string(),
  workspace_id: v.string(),
  target_objects: v.array(v.object({ External: v.string() })),
  payload_summary: v.string(),
  refs_json: v.string(),
  idempotency_key: nullable(v.string()),
  status: v.literal("Succeeded"),
  created_at: v.string(),
  finished_at: v.string(),
  trace_id: v.string(),
  request_id: v.string(),
});
export type CommandLogRecord = Infer<typeof commandLogRecord>;

/** The domain event record of a carried-out command. */
export const domainEventRecord = v.object({
  event_id: v.string(),
  workspace_id: v.string(),
  aggregate_type: v.string(),
  aggregate_id: v.string(),
  event_type: v.string(),
  event_version: v.number(),
  payload_json: v.string(),
  command_log_id: v.string(),
  actor_type: v.string(),
  created_at: v.string(),
  status: v.literal("Committed"),
  trace_id: v.string(),
  request_id: v.string(),
  command_id: v.string(),
});
export type DomainEventRecord = Infer<typeof domainEventRecord>;

/** An object a command touched: "workspace" (its id), "page" or "block" (the document id). */
export const affectedObject = v.object({
  object_type: v.union(v.literal("workspace"), v.literal("page"), v.literal("block")),
  object_id: v.string(),
});
export type AffectedObject = Infer<typeof affectedObject>;

/** What every mutation returns when it carries out its command (and returns again to a replay). */
export const commandResult = v.object({
  ok: v.literal(true),
  command_id: v.string(),
  event_ids: v.array(v.string()),
  affected_objects: v.array(affectedObject),
  revision: nullable(v.number()),
  warnings: v.array(v.string()),
});
export type CommandResult = Infer<typeof commandResult>;
