// The sizes the functions accept, and the checks that refuse what exceeds them. Every function checks
// its arguments after it has decided who calls (Unauthorized), that the call is under its own name and
// that the caller may act in the workspaces it names, and before it looks up a key or writes anything:
// an argument over a limit is Rejected with a message that names the member and the limit, and nothing
// is stored. Sizes are UTF-8 bytes (a character outside the Basic Multilingual Plane is 4, an unpaired
// surrogate 3, as TextEncoder writes it), counted without making an encoded copy.
//
// The limits keep every stored row under the backend's document size (1 MiB): a page holds at most one
// content and one title, a block one content and its search words.
import type { CommandArgs, QueryArgs } from "./args";
import { refuse } from "./errors";

/** Every identifier and short text: the request's and the context's identifiers, both idempotency
 * keys, the actor, the source, the command id, the target's ids, each of the refs, and the payload's
 * ids and short texts (page and block ids, parents, siblings, slug, position, block type, conflict
 * detection key, the page options' texts, a query's search text). */
export const IDENTIFIER_BYTES = 1024;

/** A page's title (as created or renamed) and a workspace's name. */
export const TITLE_BYTES = 4096;

/** A page's content (documents.save) and a block's content (insert_block, update_block): 768 KiB. */
export const CONTENT_BYTES = 786_432;

/** How deep arrays and objects may nest in a page's or a block's content. Measured on the text in one
 * scan (brackets outside strings), so it holds for content that is not JSON too. */
export const CONTENT_NESTING = 256;

/** The most entries a command's `refs` may have (each one an identifier). */
export const REFS_ENTRIES = 64;

/** A command's `reason`. */
export const REASON_BYTES = 4096;

/** The words of a block's content kept for search (a longer block is found by its first words). */
export const SEARCH_WORDS_BYTES = 32_768;

/** The payload members with a limit of their own; every other text of a payload is an identifier. */
const PAYLOAD_TEXT_BYTES: Readonly<Record<string, number>> = {
  title: TITLE_BYTES,
  name: TITLE_BYTES,
  content_json: CONTENT_BYTES,
};

/** The payload member that holds content, whose nesting is limited too. */
const CONTENT_MEMBER = "content_json";

/** The request members both argument forms share that are identifiers. */
const REQUEST_IDENTIFIERS = [
  "request_id",
  "trace_id",
  "deployment_id",
  "project_id",
  "workspace_id",
  "tenant_id",
] as const;

/** What one scan of a text measures: its UTF-8 bytes, and (when asked) the deepest nesting of brackets
 * outside strings. */
type Measure = { bytes: number; depth: number };

function scan(text: string, brackets: boolean): Measure {
  let bytes = 0;
  let depth = 0;
  let deepest = 0;
  let inString = false;
  let escaped = false;
  for (let index = 0; index < text.length; index += 1) {
    const unit = text.charCodeAt(index);
    if (unit < 0x80) {
      bytes += 1;
    } else if (unit < 0x800) {
      bytes += 2;
    } else if (unit >= 0xd800 && unit <= 0xdbff && isLowSurrogate(text.charCodeAt(index + 1))) {
      // A surrogate pair is one character of four bytes; its low half is neither a bracket nor a quote.
      bytes += 4;
      index += 1;
      escaped = false;
      continue;
    } else {
      bytes += 3;
    }
    if (!brackets) {
      continue;
    }
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (unit === 0x5c /* \ */) {
        escaped = true;
      } else if (unit === 0x22 /* " */) {
        inString = false;
      }
    } else if (unit === 0x22) {
      inString = true;
    } else if (unit === 0x5b /* [ */ || unit === 0x7b /* { */) {
      depth += 1;
      deepest = Math.max(deepest, depth);
    } else if ((unit === 0x5d /* ] */ || unit === 0x7d) /* } */ && depth > 0) {
      depth -= 1;
    }
  }
  return { bytes, depth: deepest };
}

function isLowSurrogate(unit: number): boolean {
  return unit >= 0xdc00 && unit <= 0xdfff;
}

/** The length of `text` in UTF-8 bytes. */
export function utf8Length(text: string): number {
  return scan(text, false).bytes;
}

/** The deepest nesting of arrays and objects in `text`, counting brackets outside strings. */
export function nestingDepth(text: string): number {
  return scan(text, true).depth;
}

/** The longest start of `text` of at most `limit` UTF-8 bytes that ends on a character boundary:
 * where it ends (in UTF-16 code units) and its bytes. */
export function prefixWithin(text: string, limit: number): { end: number; bytes: number } {
  let bytes = 0;
  let index = 0;
  while (index < text.length) {
    const unit = text.charCodeAt(index);
    const pair = unit >= 0xd800 && unit <= 0xdbff && isLowSurrogate(text.charCodeAt(index + 1));
    const size = unit < 0x80 ? 1 : unit < 0x800 ? 2 : pair ? 4 : 3;
    if (bytes + size > limit) {
      break;
    }
    bytes += size;
    index += pair ? 2 : 1;
  }
  return { end: index, bytes };
}

/** `name` JSON-quoted for a message, or its size where it is longer than an identifier may be. */
export function quoted(name: string): string {
  const bytes = utf8Length(name);
  return bytes <= IDENTIFIER_BYTES ? JSON.stringify(name) : `a name of ${bytes} bytes`;
}

/** Rejected when `text` (the member `what`) is longer than `limit` bytes. */
export function checkText(what: string, text: string | null, limit = IDENTIFIER_BYTES): void {
  if (text === null) {
    return;
  }
  const bytes = utf8Length(text);
  if (bytes > limit) {
    refuse("Rejected", `${what} is ${bytes} bytes; the limit is ${limit} bytes`);
  }
}

/** Rejected when the content `text` (the member `what`) is longer than CONTENT_BYTES or nests deeper
 * than CONTENT_NESTING; both measured in one scan. */
export function checkContent(what: string, text: string | null): void {
  if (text === null) {
    return;
  }
  const { bytes, depth } = scan(text, true);
  if (bytes > CONTENT_BYTES) {
    refuse("Rejected", `${what} is ${bytes} bytes; the limit is ${CONTENT_BYTES} bytes`);
  }
  if (depth > CONTENT_NESTING) {
    refuse("Rejected", `${what} is nested ${depth} levels deep; the limit is ${CONTENT_NESTING} levels`);
  }
}

/** The limits of a payload record's texts: content, titles and names by their own limits, every other
 * text as an identifier. Numbers and flags have no size. */
function checkPayload(payload: object | null): void {
  if (payload === null) {
    return;
  }
  for (const [member, value] of Object.entries(payload)) {
    if (typeof value !== "string") {
      continue;
    }
    if (member === CONTENT_MEMBER) {
      checkContent(member, value);
    } else {
      checkText(member, value, PAYLOAD_TEXT_BYTES[member] ?? IDENTIFIER_BYTES);
    }
  }
}

function checkRequest(args: Pick<CommandArgs<unknown>, (typeof REQUEST_IDENTIFIERS)[number] | "source">): void {
  for (const member of REQUEST_IDENTIFIERS) {
    checkText(member, args[member]);
  }
  checkText("source.channel", args.source.channel);
  checkText("source.client", args.source.client);
}

/** Rejected when a member of a command's arguments exceeds its limit. */
export function checkCommandLimits(args: CommandArgs<object>): void {
  checkRequest(args);
  checkText("idempotency_key", args.idempotency_key);
  checkText("actor.type", args.actor.type);
  checkText("actor.id", args.actor.id);
  checkText("actor.session_id", args.actor.session_id);
  const { command } = args;
  checkText("command.command_id", command.command_id);
  checkText("command.idempotency_key", command.idempotency_key);
  checkText("command.workspace_id", command.workspace_id);
  if (command.target !== null) {
    checkText("command.target.workspace_id", command.target.workspace_id);
    checkText("command.target.page_id", command.target.page_id);
    checkText("command.target.block_id", command.target.block_id);
  }
  checkText("command.reason", command.reason, REASON_BYTES);
  if (command.refs.length > REFS_ENTRIES) {
    refuse("Rejected", `command.refs has ${command.refs.length} entries; the limit is ${REFS_ENTRIES} entries`);
  }
  command.refs.forEach((ref, index) => checkText(`command.refs[${index}]`, ref));
  checkPayload(command.payload);
}

/** Rejected when a member of a query's arguments exceeds its limit. */
export function checkQueryLimits(args: QueryArgs<object>): void {
  checkRequest(args);
  checkText("actor_id", args.actor_id);
  checkPayload(args.query.payload);
}

/**
 * The most commands one batch (batch:run) may hold. A batch runs in one transaction, and its bounds keep
 * one batch inside the backend's limits for one transaction: 16,000 documents and 16 MiB written, 32,000
 * documents and 16 MiB read, 4,096 index ranges, and the execution time of one mutation. Each command
 * writes a few documents: the object it changes (a page, a block, or a workspace and its owner's
 * membership), its command log record, its domain event record and, being keyed, its idempotency key:
 * at most five, 500 for a full batch. It reads a few as well, in a few index ranges (the caller's
 * membership, its key, its command id in the trail, the objects it names, a block's siblings), so a full
 * batch stays far below the document and index range limits, and its work (a digest and a handful of
 * lookups and writes per command) far inside one mutation's time.
 *
 * What the count does not bound is what a command reads or writes by the size of its page: blocks:delete
 * writes the subtree it deletes, blocks:move and blocks:delete read the page's blocks (see the README's
 * "What one transaction bounds"), and every command on a page reads the page with its content (up to
 * CONTENT_BYTES), so a hundred commands on a page of the largest content would read some 75 MiB. Such a
 * batch is held to the transaction's limits as a whole: under convex-test's limits the command that
 * meets one fails (an error that is not a refusal) and writes nothing, as does every command after it,
 * and those before it stay.
 */
export const BATCH_COMMANDS = 100;

/**
 * The most bytes one batch may hold: 4 MiB, counted as the UTF-8 bytes of every string inside its
 * commands (each path, and every string nested in the arguments; member names and numbers are not
 * counted), which is always below the bytes of the request's body. Within its own limits above, a
 * command stores its content once (at most CONTENT_BYTES, with a block's search words of at most
 * SEARCH_WORDS_BYTES) and its identifiers (each at most IDENTIFIER_BYTES) a few times over in its trail
 * records and key: a batch within both bounds writes at most its 4 MiB of content and some 4 MiB of
 * identifiers, records and keys, half the 16 MiB a transaction may write.
 */
export const BATCH_BYTES = 4 * 1024 * 1024;

/** The UTF-8 bytes of every string inside `value` (arrays and objects walked without recursion, so any
 * depth is measured; member names and numbers not counted), and the bytes of its byte strings. */
export function stringBytes(value: unknown): number {
  let bytes = 0;
  const pending: unknown[] = [value];
  while (pending.length > 0) {
    const next = pending.pop();
    if (typeof next === "string") {
      bytes += utf8Length(next);
    } else if (next instanceof ArrayBuffer) {
      bytes += next.byteLength;
    } else if (next !== null && typeof next === "object") {
      for (const member of Array.isArray(next) ? next : Object.values(next)) {
        pending.push(member);
      }
    }
  }
  return bytes;
}

/** Rejected when a batch holds more than BATCH_COMMANDS commands, or more than BATCH_BYTES bytes of
 * strings (stringBytes). */
export function checkBatchLimits(commands: readonly unknown[]): void {
  if (commands.length > BATCH_COMMANDS) {
    refuse("Rejected", `the batch has ${commands.length} commands; the limit is ${BATCH_COMMANDS} commands`);
  }
  const bytes = stringBytes(commands);
  if (bytes > BATCH_BYTES) {
    refuse("Rejected", `the batch is ${bytes} bytes; the limit is ${BATCH_BYTES} bytes`);
  }
}
