// How every query of the routing table starts: an authenticated caller, and the payload record present.
import type { GenericValidator, Infer } from "convex/values";
import { callerOf } from "./access";
import { queryArgs, type PayloadValidator, type QueryArgs } from "./args";
import { refuse } from "./errors";
import { query, type QueryCtx } from "./_generated/server";

/** A query as its reader sees it. */
export type Read<P> = { args: QueryArgs<P>; payload: P; caller: string };

/** A public query that reads with payload records of `payload` (named `record`) through `read`. */
export function readQuery<P extends PayloadValidator, R extends GenericValidator>(definition: {
  payload: P;
  record: string;
  returns: R;
  read: (ctx: QueryCtx, read: Read<Infer<P>>) => Promise<Infer<R>>;
}) {
  return query({
    args: queryArgs(definition.payload),
    returns: definition.returns,
    handler: async (ctx, args): Promise<Infer<R>> => {
      const checked = args as unknown as QueryArgs<Infer<P>>;
      const caller = await callerOf(ctx);
      const payload = checked.query.payload;
      if (payload === null) {
        refuse("Rejected", `${checked.name} needs a ${definition.record} payload`);
      }
      return await definition.read(ctx, { args: checked, payload, caller });
    },
  });
}
