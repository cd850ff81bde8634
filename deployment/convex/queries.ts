// queries:unknown, where the bridge routes every query name outside its table.
import { v } from "convex/values";
import { callerOf } from "./access";
import { AnyQueryPayload, queryArgs } from "./args";
import { refuse } from "./errors";
import { quoted } from "./limits";
import { query } from "./_generated/server";

/** Refuses the query as Rejected, naming it. Unauthorized first, as every function. */
export const unknown = query({
  args: queryArgs(AnyQueryPayload),
  returns: v.null(),
  handler: async (ctx, args) => {
    await callerOf(ctx);
    refuse("Rejected", `unknown query ${quoted(args.name)}`);
  },
});
