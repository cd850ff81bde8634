// batch:run, where a sender sends a workspace's ready keyed commands as one ordered batch in one request,
// so that their order holds without a round trip per command.
//
// Each command is the body the sender would post to /api/mutation for it alone ({path, args, format}),
// and runs in order as a sub-transaction of the batch's own (ctx.runMutation): it is carried out by its
// own function, which checks its arguments, deduplicates on its own idempotency key and stores its own
// audit trail, exactly as when it comes alone. A command that is refused rolls back its own writes only,
// and those after it go on. The answer holds one outcome per command, in order, each in the form of the
// backend's HTTP answer to that command alone, so that the sender reads both with one reader.
//
// The whole batch is refused (it throws, nothing is written) without an identity (Unauthorized) or over
// its bounds (Rejected, limits.ts). A command is refused as its own outcome, and not run, when its path
// is not a routed mutation or the command fallback, when its arguments are not an object, or when it
// carries no idempotency key: a batch may be resent whole after a lost reply, and only a keyed command
// answers a resend with its first result instead of being carried out again.
import { makeFunctionReference } from "convex/server";
import { ConvexError, v, type Infer } from "convex/values";
import { callerOf } from "./access";
import { refusal, REFUSAL_KINDS } from "./errors";
import { checkBatchLimits, quoted } from "./limits";
import { COMMAND_FALLBACK, ROUTES } from "./routes";
import { mutation } from "./_generated/server";
import { commandResult } from "./records";

/** The paths a batch's command may name: the routed mutations and the command fallback. Nothing else
 * (not batch:run itself, a query or an internal function) is ever called from a batch. */
export const BATCH_PATHS: ReadonlySet<string> = new Set([
  ...ROUTES.filter((route) => route.kind === "mutation").map((route) => route.path),
  COMMAND_FALLBACK,
]);

/** One command of a batch: the body of its own call to /api/mutation. Its `args` are checked by the
 * validators of the function it names, when that function is called. */
const batchCommand = v.object({ path: v.string(), args: v.any(), format: v.literal("json") });

/** The data of a refusal (errors.ts). */
const refusalData = v.object({
  kind: v.union(...REFUSAL_KINDS.map((kind) => v.literal(kind))),
  message: v.string(),
});

/** What one command came to, as the backend's HTTP answer to it alone says it: its result, or its
 * error's message with the refusal's data (none for an error that is not a refusal, such as arguments
 * that the function's validators refused). */
export const batchOutcome = v.union(
  v.object({ status: v.literal("success"), value: commandResult }),
  v.object({ status: v.literal("error"), errorMessage: v.string(), errorData: v.optional(refusalData) }),
);
export type BatchOutcome = Infer<typeof batchOutcome>;

/** Whether `value` is a JSON object (not null, not an array). */
function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value) && !(value instanceof ArrayBuffer);
}

/** Why the command `item` may not run in a batch, or null when it may. */
function notRunnable(item: Infer<typeof batchCommand>): string | null {
  if (!BATCH_PATHS.has(item.path)) {
    return `${quoted(item.path)} is no routed mutation; a batch runs routed mutations and ${COMMAND_FALLBACK} only`;
  }
  if (!isObject(item.args)) {
    return `the arguments of ${item.path} are not an object`;
  }
  const command = item.args.command;
  const key = isObject(command) ? command.idempotency_key : undefined;
  if (typeof key !== "string" || key === "") {
    return `the command of ${item.path} carries no idempotency key; a batch holds keyed commands only`;
  }
  return null;
}

/** The outcome of a command that threw `error`. */
function failure(error: unknown): BatchOutcome {
  const errorMessage = error instanceof Error ? error.message : String(error);
  return error instanceof ConvexError
    ? { status: "error", errorMessage, errorData: error.data }
    : { status: "error", errorMessage };
}

/** Runs the batch's commands in order, each in a sub-transaction of its own; answers their outcomes. */
export const run = mutation({
  args: { commands: v.array(batchCommand) },
  returns: v.array(batchOutcome),
  handler: async (ctx, { commands }): Promise<BatchOutcome[]> => {
    await callerOf(ctx);
    checkBatchLimits(commands);
    const outcomes: BatchOutcome[] = [];
    for (const item of commands) {
      const refused = notRunnable(item);
      if (refused !== null) {
        outcomes.push({ status: "error", errorMessage: refused, errorData: refusal("Rejected", refused) });
        continue;
      }
      try {
        const value = await ctx.runMutation(makeFunctionReference<"mutation">(item.path), item.args);
        outcomes.push({ status: "success", value });
      } catch (error) {
        outcomes.push(failure(error));
      }
    }
    return outcomes;
  },
});
