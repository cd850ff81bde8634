// commands:unknown, where the bridge routes every command name outside its table.
import { callerOf } from "./access";
import { AnyCommandPayload, commandArgs } from "./args";
import { refuse } from "./errors";
import { quoted } from "./limits";
import { mutation } from "./_generated/server";
import { commandResult } from "./records";

/** Refuses the command as Rejected, naming it: a name the deployment does not know is never carried
 * out. Unauthorized first, as every function. */
export const unknown = mutation({
  args: commandArgs(AnyCommandPayload),
  returns: commandResult,
  handler: async (ctx, args) => {
    await callerOf(ctx);
    refuse("Rejected", `unknown command ${quoted(args.name)}`);
  },
});
