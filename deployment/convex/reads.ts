// How every query of the routing table starts: an authenticated caller, the call under the query's own
// name, the payload record present, the caller a member of each workspace the query names, and the
// arguments within their limits; then the query reads.
import type { GenericValidator, Infer } from "convex/values";
import { callerOf, requireMember } from "./access";
import { queryArgs, type PayloadValidator, type QueryArgs } from "./args";
import { refuse } from "./errors";
import { checkQueryLimits } from "./limits";
import { protocolName, requireName, type RoutedPath } from "./routes";
import { query, type QueryCtx } from "./_generated/server";

/** A query as its reader sees it. */
export type Read<P> = {
  args: QueryArgs<P>;
  payload: P;
  caller: string;
  /** The workspaces the query names (see `names` of readQuery), the caller a member of each. */
  workspaces: ReadonlyArray<string>;
};

/**
 * The public query `route` (its protocol name from routes.ts) that reads with payload records of
 * `payload` (named `record`) through `read`. `names` gives the workspaces the query names (null: none);
 * default: the request's `workspace_id`. The caller must be a member of each (else Unauthorized) before
 * anything else is read.
 */
export function readQuery<P extends PayloadValidator, R extends GenericValidator>(definition: {
  route: RoutedPath<"query">;
  payload: P;
  record: string;
  returns: R;
  names?: (args: QueryArgs<Infer<P>>, payload: Infer<P>) => ReadonlyArray<string | null>;
  read: (ctx: QueryCtx, read: Read<Infer<P>>) => Promise<Infer<R>>;
}) {
  const name = protocolName("query", definition.route);
  const names = definition.names ?? ((args: QueryArgs<Infer<P>>) => [args.workspace_id]);
  return query({
    args: queryArgs(definition.payload),
    returns: definition.returns,
    handler: async (ctx, args): Promise<Infer<R>> => {
      const checked = args as unknown as QueryArgs<Infer<P>>;
      const caller = await callerOf(ctx);
      requireName(name, checked.name);
      const payload = checked.query.payload;
      if (payload === null) {
        refuse("Rejected", `${checked.name} needs a ${definition.record} payload`);
      }
      const workspaces = [
        ...new Set(names(checked, payload).filter((workspace): workspace is string => workspace !== null)),
      ];
      for (const workspace of workspaces) {
        await requireMember(ctx, workspace, caller);
      }
      checkQueryLimits(checked as QueryArgs<object>);
      return await definition.read(ctx, { args: checked, payload, caller, workspaces });
    },
  });
}
