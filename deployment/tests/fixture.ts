// A fresh in-memory deployment running the functions' real code, identities to call it as, and the
// arguments the bridge sends, built as it builds them.
import { convexTest } from "convex-test";
import type { FunctionReference, UserIdentity } from "convex/server";
import { expect } from "vitest";
import schema from "../convex/schema";
import { api } from "../convex/_generated/api";
import type { Infer } from "convex/values";
import { target, unsetPageOptions, type CommandArgs } from "../convex/args";
import type { Refusal } from "../convex/errors";
import type { CommandResult } from "../convex/records";

const modules = import.meta.glob("../convex/**/*.*s");

/** A new, empty deployment; with `transactionLimits`, each function runs under the backend's limits of
 * one transaction (documents and bytes read and written, index ranges). */
export function deployment(options: { transactionLimits?: boolean } = {}) {
  return convexTest({ schema, modules, transactionLimits: options.transactionLimits ?? false });
}
export type Deployment = ReturnType<typeof deployment>;

/** Everything the deployment holds, table by table: to check that a refused call wrote nothing. */
export async function holdings(t: Deployment) {
  return await t.run(async (ctx) => ({
    workspaces: await ctx.db.query("workspaces").collect(),
    members: await ctx.db.query("members").collect(),
    pages: await ctx.db.query("pages").collect(),
    blocks: await ctx.db.query("blocks").collect(),
    keys: await ctx.db.query("idempotency_keys").collect(),
    logs: await ctx.db.query("command_log").collect(),
    events: await ctx.db.query("domain_events").collect(),
  }));
}

/** An identity as the deployment's auth would give it. */
export function identity(name: string): Partial<UserIdentity> {
  return { subject: name, issuer: "https://issuer.test", tokenIdentifier: `https://issuer.test|${name}` };
}

/** The request context's values that the tests vary, as a typical sender fills them. */
export type Context = Pick<CommandArgs<unknown>, "request_id" | "trace_id" | "workspace_id" | "idempotency_key">;

export const context: Context = {
  request_id: "req_1",
  trace_id: "trace_1",
  workspace_id: "ws_1",
  idempotency_key: null,
};

/** The resolved parts of a command the tests vary. */
export type CommandParts = {
  command_id: string;
  idempotency_key?: string | null;
  workspace_id?: string;
  target?: Infer<typeof target>;
  reason?: string | null;
  refs?: string[];
};

/** The members both argument forms start with: the kind, the function's name and the context's
 * identifiers, with the deployment, project, tenant and source of a typical sender. */
function requestArgs(kind: "command" | "query", name: string, at: Context) {
  return {
    kind,
    name,
    request_id: at.request_id,
    trace_id: at.trace_id,
    deployment_id: "dep_1",
    project_id: "proj_1",
    workspace_id: at.workspace_id,
    tenant_id: "tenant_1",
  };
}

/** The channel and client of a typical sender. */
const source = { channel: "cli", client: "varnel-cli" };

/** The arguments of a command named `name` with `payload`, as the bridge writes them. Loosely typed,
 * so that a test can also send what a function must refuse. */
export function commandArgs(
  name: string,
  payload: Record<string, unknown> | null,
  parts: CommandParts,
  at = context,
): any {
  return {
    ...requestArgs("command", name, at),
    idempotency_key: at.idempotency_key,
    actor: { type: "human", id: "user_1", session_id: "session_1" },
    source,
    command: {
      command_id: parts.command_id,
      idempotency_key: parts.idempotency_key ?? null,
      workspace_id: parts.workspace_id ?? at.workspace_id ?? "ws_1",
      target: parts.target ?? null,
      payload,
      reason: parts.reason ?? null,
      refs: parts.refs ?? [],
    },
  };
}

/** The arguments of a query named `name` with `payload`, as the bridge writes them (loosely typed). */
export function queryArgs(name: string, payload: Record<string, unknown> | null, at = context): any {
  return { ...requestArgs("query", name, at), actor_id: "user_1", source, query: { payload } };
}

/** A caller of a deployment: sends commands (each with a new command id unless one is given) and queries
 * as the identity `who` (none: unauthenticated). */
export function caller(t: Deployment, who: string | null) {
  const as = who === null ? t : t.withIdentity(identity(who));
  let count = 0;
  return {
    as,
    command(
      ref: FunctionReference<"mutation">,
      name: string,
      payload: Record<string, unknown> | null,
      parts: Partial<CommandParts> = {},
      at = context,
    ): Promise<CommandResult> {
      count += 1;
      return as.mutation(ref, commandArgs(name, payload, { command_id: `cmd_${who}_${count}`, ...parts }, at));
    },
    // The query's value is loosely typed: the tests compare it with what they expect.
    query(
      ref: FunctionReference<"query">,
      name: string,
      payload: Record<string, unknown> | null,
      at = context,
    ): Promise<any> {
      return as.query(ref, queryArgs(name, payload, at));
    },
  };
}
export type Caller = ReturnType<typeof caller>;

/** A deployment (with `options`) where "alice" created workspace ws_1 and in it the page `title`. */
export async function workspaceWithPage(title = "第一页", options: { transactionLimits?: boolean } = {}) {
  const t = deployment(options);
  const alice = caller(t, "alice");
  await alice.command(api.workspaces.create, "create_workspace", payloads.createWorkspace());
  const created = await alice.command(api.pages.create, "create_page", payloads.createPage(title));
  return { t, alice, pageId: idOf(created) };
}

/** The id of the first object a command touched. */
export function idOf(result: CommandResult): string {
  const first = result.affected_objects[0];
  if (first === undefined) {
    throw new Error("the command touched no object");
  }
  return first.object_id;
}

// The payload shapes that several records share, one builder each; the record's type tag is the argument.

/** A record of a page alone. */
const ofPage = (type: string) => (page_id: string) => ({ type, page_id });
/** A record of a page, looked for in the workspace given (null: the request's). */
const ofPageIn =
  (type: string) =>
  (page_id: string, workspace_id: string | null = null) => ({ type, page_id, workspace_id });

/** Payload records with every member, absent optionals null. */
export const payloads = {
  createWorkspace: (name = "demo", slug: string | null = "demo") => ({ type: "CreateWorkspace", name, slug }),
  createPage: (title: string, parent_page_id: string | null = null, position: string | null = null) => ({
    type: "CreatePage",
    title,
    parent_page_id,
    position,
  }),
  save: (
    page_id: string,
    revision: number | null,
    content_json: string,
    conflict_detection_key: string | null = null,
  ) => ({
    type: "SavePageContent",
    page_id,
    workspace_id: null,
    revision,
    content_json,
    conflict_detection_key,
  }),
  title: (page_id: string, title: string) => ({ type: "UpdatePageTitle", page_id, title }),
  stats: (page_id: string, counts: [number, number, number, number, number]) => ({
    type: "UpdatePageStats",
    page_id,
    word_count: counts[0],
    character_count: counts[1],
    block_count: counts[2],
    todo_total: counts[3],
    todo_done: counts[4],
  }),
  options: (page_id: string, set: Record<string, boolean | string> = {}) => ({
    type: "UpdatePageOptions",
    page_id,
    ...unsetPageOptions(),
    ...set,
  }),
  insertBlock: (
    page_id: string,
    parent_block_id: string | null,
    after_block_id: string | null,
    content: string,
    block_type = "paragraph",
  ) => ({
    type: "InsertBlock",
    page_id,
    parent_block_id,
    after_block_id,
    block_type,
    content_json: JSON.stringify({ text: content }),
  }),
  updateBlock: (block_id: string, block_type: string | null, content_json: string | null) => ({
    type: "UpdateBlock",
    block_id,
    block_type,
    content_json,
  }),
  moveBlock: (block_id: string, parent_block_id: string | null, after_block_id: string | null) => ({
    type: "MoveBlock",
    block_id,
    parent_block_id,
    after_block_id,
  }),
  deleteBlock: (block_id: string) => ({ type: "DeleteBlock", block_id }),
  getPage: ofPage("GetPage"),
  getMeta: ofPageIn("GetPageMeta"),
  getContent: ofPageIn("GetPageContent"),
  listBlocks: ofPage("ListPageBlocks"),
  searchPages: (text: string, limit: number | null = null) => ({ type: "SearchPages", text, limit }),
  searchBlocks: (text: string, page_id: string | null = null, limit: number | null = null) => ({
    type: "SearchBlocks",
    text,
    page_id,
    limit,
  }),
};

/** The refusal `call` ends in (its kind and message); fails the test when it is none. */
export async function refusalOf(call: Promise<unknown>): Promise<Refusal> {
  const error: unknown = await call.then(
    () => undefined,
    (thrown: unknown) => thrown,
  );
  expect(error, "expected a refusal").toBeInstanceOf(Error);
  const data = (error as { data?: unknown }).data;
  expect(data, `expected a refusal, not: ${(error as Error).message}`).toMatchObject({
    kind: expect.any(String),
    message: expect.any(String),
  });
  return data as Refusal;
}

/** Expects `call` to be refused with the refusal `kind`, its message matching `message` where given. */
export async function expectRefusal(call: Promise<unknown>, kind: string, message?: RegExp) {
  const refusal = await refusalOf(call);
  expect(refusal.kind, refusal.message).toBe(kind);
  if (message !== undefined) {
    expect(refusal.message).toMatch(message);
  }
}

/** Expects `call` to fail before its handler ran: an argument validator refused it, with a message that
 * matches `member` where given. */
export async function expectInvalidArguments(call: Promise<unknown>, member?: RegExp) {
  const error: unknown = await call.then(
    () => undefined,
    (thrown: unknown) => thrown,
  );
  expect(error, "expected the arguments to be refused").toBeInstanceOf(Error);
  expect((error as { data?: unknown }).data).toBeUndefined();
  expect((error as Error).message).toMatch(/Validator error/);
  if (member !== undefined) {
    expect((error as Error).message).toMatch(member);
  }
}
