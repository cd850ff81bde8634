// How a function refuses: it throws a ConvexError whose data names the kind of refusal, which the
// sender maps to its own error kinds, and a message for people. A refused mutation writes nothing: the
// transaction is rolled back, its audit records and idempotency key with it.
import { ConvexError } from "convex/values";

/** The kinds of refusal a function reports: the sender reads these four and no other
 * (deployment/contract.json lists them; a test holds the two equal). */
export const REFUSAL_KINDS = ["Unauthorized", "Conflict", "NotFound", "Rejected"] as const;

/** A kind of refusal. */
export type RefusalKind = (typeof REFUSAL_KINDS)[number];

/** The data of every refusal. */
export type Refusal = { kind: RefusalKind; message: string };

/** Throws the refusal of `kind` with `message`. */
export function refuse(kind: RefusalKind, message: string): never {
  throw new ConvexError<Refusal>({ kind, message });
}
