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

/** The data of the refusal of `kind` with `message`: what refuse() throws, and what a function that
 * answers a refusal without throwing (batch:run, for one of its commands) answers. */
export function refusal(kind: RefusalKind, message: string): Refusal {
  return { kind, message };
}

/** Throws the refusal of `kind` with `message`. */
export function refuse(kind: RefusalKind, message: string): never {
  throw new ConvexError<Refusal>(refusal(kind, message));
}
