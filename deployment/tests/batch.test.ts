// batch:run on the functions' real code: a workspace's keyed commands in one request, each carried out
// by its own function in a sub-transaction of its own, in order, with its own key, trail and outcome.
import { makeFunctionReference } from "convex/server";
import { describe, expect, test } from "vitest";
import { api } from "../convex/_generated/api";
import type { BatchOutcome } from "../convex/batch";
import { BATCH_BYTES, BATCH_COMMANDS, CONTENT_BYTES } from "../convex/limits";
import {
  caller,
  commandArgs,
  deployment,
  expectRefusal,
  holdings,
  idOf,
  payloads,
  workspaceWithPage,
  type Deployment,
} from "./fixture";

type Item = { path: string; args: any; format: "json" };

/** One command of a batch: the body its own call to /api/mutation would have. */
function item(path: string, args: unknown): Item {
  return { path, args, format: "json" };
}

/** A keyed command of `name` at `path`: command id `id`, idempotency key `key_<id>`. */
function keyed(path: string, name: string, payload: Record<string, unknown>, id: string): Item {
  return item(path, commandArgs(name, payload, { command_id: id, idempotency_key: `key_${id}` }));
}

const send = (t: Deployment, commands: Item[], who: string | null = "alice") =>
  caller(t, who).as.mutation(api.batch.run, { commands });

/** The outcome of `path` with `args` sent alone, in the form of a batch's outcome. */
async function alone(t: Deployment, { path, args }: Item): Promise<BatchOutcome> {
  try {
    const value = await caller(t, "alice").as.mutation(makeFunctionReference<"mutation">(path), args);
    return { status: "success", value };
  } catch (error) {
    const data = (error as { data?: unknown }).data;
    return data === undefined
      ? { status: "error", errorMessage: (error as Error).message }
      : { status: "error", errorMessage: (error as Error).message, errorData: data as never };
  }
}

/** The command log and domain event records of a command, from the stored trail. */
async function trailOf(t: Deployment, commandId: string) {
  return await caller(t, "alice").as.query(api.trail.byCommand, { workspace_id: "ws_1", command_id: commandId });
}

/** The blocks of `page` in document order, as their texts. */
async function blockTexts(t: Deployment, page: string): Promise<string[]> {
  const blocks = await caller(t, "alice").query(api.blocks.list_by_page, "list_page_blocks", payloads.listBlocks(page));
  return blocks.map((block: { content_json: string }) => JSON.parse(block.content_json).text);
}

/** `value` with document ids and times made comparable between deployments: each document id becomes
 * its order of first appearance, creation times 0, and timestamps "<time>". */
function normalised(value: unknown): unknown {
  const ids = new Map<string, string>();
  const collect = (each: unknown): void => {
    if (Array.isArray(each)) {
      each.forEach(collect);
    } else if (each !== null && typeof each === "object") {
      for (const [name, member] of Object.entries(each)) {
        if (name === "_id" && typeof member === "string" && !ids.has(member)) {
          ids.set(member, `id#${ids.size}`);
        }
        collect(member);
      }
    }
  };
  collect(value);
  const text = JSON.stringify(value, (name, member) => {
    if (name === "_creationTime") {
      return 0;
    }
    if (typeof member !== "string") {
      return member;
    }
    if (/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(member)) {
      return "<time>";
    }
    return ids.get(member) ?? member;
  });
  // Ids inside texts (a stored result's JSON, a message) are replaced too.
  return JSON.parse([...ids].reduce((all, [id, name]) => all.split(id).join(name), text));
}

const success = (value: Record<string, unknown> = {}) => ({ status: "success", value: expect.objectContaining(value) });
const refused = (kind: string, message: RegExp) => ({
  status: "error",
  errorMessage: expect.any(String),
  errorData: { kind, message: expect.stringMatching(message) },
});

describe("a batch carries out each command on its own, in order", () => {
  test("a refused command in the middle leaves the others applied, in order, each with its trail and key", async () => {
    const { t, pageId } = await workspaceWithPage();
    // The id the first block gets, from a twin deployment with the same history, so that a later
    // command of the batch can place a block right after it.
    const twin = await workspaceWithPage();
    const first = keyed("blocks:insert", "insert_block", payloads.insertBlock(pageId, null, null, "一"), "cmd_b1");
    const firstId = idOf(await twin.alice.as.mutation(api.blocks.insert, first.args));
    const orphan = keyed("pages:create", "create_page", payloads.createPage("孤", "no_such_page"), "cmd_orphan");
    const commands = [
      first,
      orphan,
      keyed("blocks:insert", "insert_block", payloads.insertBlock(pageId, null, firstId, "二"), "cmd_b2"),
      keyed("workspaces:create", "create_workspace", payloads.createWorkspace(), "cmd_ws2"),
    ];
    commands[3]!.args.command.workspace_id = "ws_2";
    // A page in the workspace the batch created before: the membership of an earlier command is seen.
    const inNew = commandArgs("create_page", payloads.createPage("新"), {
      command_id: "cmd_p2",
      idempotency_key: "k_p2",
    });
    inNew.command.workspace_id = "ws_2";
    commands.push(item("pages:create", inNew));
    const before = await holdings(t);

    const outcomes = await send(t, commands);
    expect(outcomes).toEqual([
      success({ command_id: "cmd_b1", affected_objects: [{ object_type: "block", object_id: firstId }] }),
      refused("NotFound", /no_such_page/),
      success({ command_id: "cmd_b2" }),
      success({ command_id: "cmd_ws2", affected_objects: [{ object_type: "workspace", object_id: "ws_2" }] }),
      success({ command_id: "cmd_p2", revision: 1 }),
    ]);
    expect(outcomes[1]).not.toHaveProperty("value");
    expect(await blockTexts(t, pageId)).toEqual(["一", "二"]);

    const after = await holdings(t);
    expect(after.keys.map((key) => key.key).slice(before.keys.length)).toEqual([
      "key_cmd_b1",
      "key_cmd_b2",
      "key_cmd_ws2",
      "k_p2",
    ]);
    expect(after.logs.map((log) => log.command_log_id).slice(before.logs.length)).toEqual([
      "clog_cmd_b1",
      "clog_cmd_b2",
      "clog_cmd_ws2",
      "clog_cmd_p2",
    ]);
    expect(after.events.map((event) => event.event_type).slice(before.events.length)).toEqual([
      "insert_block_requested",
      "insert_block_requested",
      "create_workspace_requested",
      "create_page_requested",
    ]);
    expect(await trailOf(t, "cmd_orphan")).toEqual({ command_log: null, domain_event: null });
    // The refused command's key is free: the corrected command under it applies.
    const fixed = { ...orphan.args, command: { ...orphan.args.command, payload: payloads.createPage("孤", pageId) } };
    expect((await send(t, [item("pages:create", fixed)]))[0]).toEqual(success({ command_id: "cmd_orphan" }));
  });

  test("the same commands sent alone and in one batch leave equal tables and trails", async () => {
    // Built step by step on the first deployment, each command alone, later ones naming what earlier
    // ones created; then sent as one batch to a second deployment with the same history.
    const soloDeployment = await workspaceWithPage("同");
    const batchDeployment = await workspaceWithPage("同");
    const { pageId } = soloDeployment;
    const commands: Item[] = [];
    const soloOutcomes: BatchOutcome[] = [];
    const add = async (command: Item) => {
      commands.push(command);
      const outcome = await alone(soloDeployment.t, command);
      soloOutcomes.push(outcome);
      return outcome.status === "success" ? outcome.value.affected_objects[0]!.object_id : "";
    };
    const b1 = await add(keyed("blocks:insert", "insert_block", payloads.insertBlock(pageId, null, null, "a"), "s1"));
    const b2 = await add(keyed("blocks:insert", "insert_block", payloads.insertBlock(pageId, b1, null, "b"), "s2"));
    await add(keyed("blocks:insert", "insert_block", payloads.insertBlock(pageId, null, "nope", "c"), "s3"));
    await add(keyed("blocks:update", "update_block", payloads.updateBlock(b2, "heading", null), "s4"));
    await add(keyed("blocks:move", "move_block", payloads.moveBlock(b2, null, b1), "s5"));
    await add(keyed("documents:updateContent", "documents.save", payloads.save(pageId, 1, '{"v":1}'), "s6"));
    await add(keyed("documents:updateContent", "documents.save", payloads.save(pageId, 1, '{"v":2}'), "s7"));
    await add(keyed("documents:updateTitle", "documents.title.update", payloads.title(pageId, "新名"), "s8"));
    await add(keyed("documents:updateStats", "documents.stats.update", payloads.stats(pageId, [1, 2, 3, 4, 1]), "s9"));
    await add(
      keyed("documents:updateOptions", "documents.options.update", payloads.options(pageId, { show_toc: true }), "s10"),
    );
    await add(keyed("pages:create", "create_page", { ...payloads.createPage("x"), extra: 1 }, "s11"));
    await add(keyed("commands:unknown", "rename_page", payloads.title(pageId, "x"), "s12"));
    await add(keyed("blocks:delete", "delete_block", payloads.deleteBlock(b1), "s13"));
    await add(keyed("pages:create", "create_page", payloads.createPage("子", pageId), "s14"));
    // The mix holds applied commands and each kind of failure: NotFound, Conflict, arguments the
    // validators refuse (no errorData), and the fallback's Rejected.
    expect(
      soloOutcomes.map((outcome) => (outcome.status === "success" ? "ok" : (outcome.errorData?.kind ?? "-"))),
    ).toEqual(["ok", "ok", "NotFound", "ok", "ok", "ok", "Conflict", "ok", "ok", "ok", "-", "Rejected", "ok", "ok"]);

    const batchOutcomes = await send(batchDeployment.t, commands);
    const comparable = (outcomes: BatchOutcome[]) =>
      outcomes.map((outcome) => (outcome.status === "success" ? outcome : { ...outcome, errorMessage: "" }));
    expect(normalised(comparable(batchOutcomes))).toEqual(normalised(comparable(soloOutcomes)));
    expect(normalised(await holdings(batchDeployment.t))).toEqual(normalised(await holdings(soloDeployment.t)));
  });
});

describe("a resent batch", () => {
  test("answers the same outcomes from the key table and writes nothing more", async () => {
    const { t, pageId } = await workspaceWithPage();
    const commands = [
      keyed("pages:create", "create_page", payloads.createPage("一"), "r1"),
      keyed("documents:updateContent", "documents.save", payloads.save(pageId, 1, "{}"), "r2"),
      keyed("blocks:insert", "insert_block", payloads.insertBlock(pageId, "no_parent", null, "x"), "r3"),
    ];
    const first = await send(t, commands);
    expect(first.map((outcome) => outcome.status)).toEqual(["success", "success", "error"]);
    const stored = await holdings(t);
    // A save that is replayed answers its first result, though its base revision is stale by now.
    expect(await send(t, commands)).toEqual(first);
    expect(await holdings(t)).toEqual(stored);
  });

  test("a command whose key was used for another command is refused as Conflict, alone in its batch", async () => {
    const { t } = await workspaceWithPage();
    await send(t, [keyed("pages:create", "create_page", payloads.createPage("先"), "u1")]);
    const before = await holdings(t);
    const reused = keyed("pages:create", "create_page", payloads.createPage("另一个"), "u2");
    reused.args.command.idempotency_key = "key_u1";
    const outcomes = await send(t, [reused, keyed("pages:create", "create_page", payloads.createPage("后"), "u3")]);
    expect(outcomes).toEqual([refused("Conflict", /key_u1/), success({ command_id: "u3" })]);
    const after = await holdings(t);
    expect(after.pages.map((page) => page.title).slice(before.pages.length)).toEqual(["后"]);
  });
});

describe("commands a batch refuses as their own outcomes, without running them", () => {
  const create = (id: string, key: unknown = `key_${id}`) => {
    const args = commandArgs("create_page", payloads.createPage(id), { command_id: id });
    args.command.idempotency_key = key;
    return args;
  };
  const withoutKey = () => {
    const args = create("bad");
    delete args.command.idempotency_key;
    return args;
  };
  // Each would create a page if it were run.
  test.each([
    ["a query's fallback", item("queries:unknown", create("bad")), /"queries:unknown" is no routed mutation/],
    ["the batch itself", item("batch:run", { commands: [item("pages:create", create("bad"))] }), /"batch:run"/],
    ["a query", item("pages:get", create("bad")), /"pages:get"/],
    ["an internal function", item("members:add", create("bad")), /"members:add"/],
    ["a path of no function", item("nope:x", create("bad")), /"nope:x"/],
    ["a module path of a routed function", item("pages.js:create", create("bad")), /"pages\.js:create"/],
    ["a null key", item("pages:create", create("bad", null)), /no idempotency key/],
    ["an empty key", item("pages:create", create("bad", "")), /no idempotency key/],
    ["a key that is not a string", item("pages:create", create("bad", 7)), /no idempotency key/],
    ["no key member", item("pages:create", withoutKey()), /no idempotency key/],
    ["no command", item("pages:create", { ...create("bad"), command: "bad" }), /no idempotency key/],
    ["arguments that are a text", item("pages:create", "bad"), /not an object/],
    ["arguments that are an array", item("pages:create", [create("bad")]), /not an object/],
    ["arguments that are null", item("pages:create", null), /not an object/],
  ])("%s", async (_what, bad, message) => {
    const { t } = await workspaceWithPage();
    const outcomes = await send(t, [item("pages:create", create("good1")), bad, item("pages:create", create("good2"))]);
    expect(outcomes).toEqual([
      success({ command_id: "good1" }),
      refused("Rejected", message),
      success({ command_id: "good2" }),
    ]);
    expect(outcomes[1]).toMatchObject({
      errorMessage: (outcomes[1] as { errorData: { message: string } }).errorData.message,
    });
    expect((await holdings(t)).pages.map((page) => page.title).sort()).toEqual(["good1", "good2", "第一页"]);
  });
});

/** The UTF-8 bytes of every string in `value`, counted here apart from the function's own measure. */
function utf8Strings(value: unknown): number {
  if (typeof value === "string") {
    return Buffer.byteLength(value, "utf8");
  }
  if (value !== null && typeof value === "object") {
    return Object.values(value).reduce((sum: number, member) => sum + utf8Strings(member), 0);
  }
  return 0;
}

/** Saves of `page` from revision 1 on, each of `content` (with its number in front), until the batch's
 * strings reach `bytes` exactly: the last save's content is cut to fit. */
function savesOf(page: string, bytes: number, content: string): Item[] {
  const commands: Item[] = [];
  const save = (index: number, text: string) =>
    keyed("documents:updateContent", "documents.save", payloads.save(page, index + 1, text), `save_${index}`);
  while (utf8Strings(commands) < bytes) {
    const index = commands.length;
    const empty = save(index, "");
    const room = bytes - utf8Strings(commands) - utf8Strings(empty);
    // "é" is two bytes: the measure counts UTF-8 bytes, not characters.
    const text = utf8Strings(content) <= room ? content : "é".repeat(Math.floor(room / 2)) + "x".repeat(room % 2);
    commands.push(save(index, text));
  }
  expect(utf8Strings(commands)).toBe(bytes);
  return commands;
}

describe("the batch's bounds, checked before anything runs", () => {
  test.each([
    ["more commands than the bound", BATCH_COMMANDS + 1, 0, /101 commands; the limit is 100 commands/],
    [
      "one byte over the bound",
      0,
      BATCH_BYTES + 1,
      new RegExp(`${BATCH_BYTES + 1} bytes; the limit is ${BATCH_BYTES}`),
    ],
  ])("%s: the whole batch is Rejected and nothing is written", async (_what, count, bytes, message) => {
    const { t, pageId } = await workspaceWithPage();
    const commands =
      count > 0
        ? Array.from({ length: count }, (_, index) =>
            keyed("pages:create", "create_page", payloads.createPage(`p${index}`), `c${index}`),
          )
        : savesOf(pageId, bytes, "é".repeat(CONTENT_BYTES / 2));
    const before = await holdings(t);
    await expectRefusal(send(t, commands), "Rejected", message);
    expect(await holdings(t)).toEqual(before);
  });

  test("without an identity the whole batch is Unauthorized, before its bounds", async () => {
    const t = deployment();
    const commands = Array.from({ length: BATCH_COMMANDS + 1 }, (_, index) =>
      keyed("workspaces:create", "create_workspace", payloads.createWorkspace(), `w${index}`),
    );
    await expectRefusal(send(t, commands.slice(0, 1), null), "Unauthorized");
    await expectRefusal(send(t, commands, null), "Unauthorized");
    expect((await holdings(t)).workspaces).toEqual([]);
  });

  test("an empty batch answers no outcomes", async () => {
    const { t } = await workspaceWithPage();
    const before = await holdings(t);
    expect(await send(t, [])).toEqual([]);
    expect(await holdings(t)).toEqual(before);
  });
});

describe("inside the backend's limits of one transaction", () => {
  test("a full batch of block insertions is carried out", async () => {
    const { t, pageId } = await workspaceWithPage("limits", { transactionLimits: true });
    const commands = Array.from({ length: BATCH_COMMANDS }, (_, index) =>
      keyed("blocks:insert", "insert_block", payloads.insertBlock(pageId, null, null, `b${index}`), `b${index}`),
    );
    const outcomes = await send(t, commands);
    expect(outcomes.filter((outcome) => outcome.status === "success")).toHaveLength(BATCH_COMMANDS);
    // Each went first among its siblings when it came: the last is the first block.
    const texts = await blockTexts(t, pageId);
    expect(texts).toHaveLength(BATCH_COMMANDS);
    expect(texts[0]).toBe(`b${BATCH_COMMANDS - 1}`);
  });

  test("a full batch of workspaces, the command that writes the most documents, is carried out", async () => {
    const t = deployment({ transactionLimits: true });
    const commands = Array.from({ length: BATCH_COMMANDS }, (_, index) => {
      const create = keyed("workspaces:create", "create_workspace", payloads.createWorkspace(), `w${index}`);
      create.args.command.workspace_id = `ws_${index}`;
      return create;
    });
    const outcomes = await send(t, commands);
    expect(outcomes.filter((outcome) => outcome.status === "success")).toHaveLength(BATCH_COMMANDS);
    expect((await holdings(t)).members).toHaveLength(BATCH_COMMANDS);
  });

  test("a batch of the largest saves at the byte bound is carried out", async () => {
    const { t, pageId } = await workspaceWithPage("limits", { transactionLimits: true });
    // Content of multi-byte characters: the page's stored size follows the bytes, not the characters.
    const commands = savesOf(pageId, BATCH_BYTES, "字".repeat(CONTENT_BYTES / 3));
    const outcomes = await send(t, commands);
    expect(outcomes).toEqual(commands.map(() => success()));
    const content = await caller(t, "alice").query(
      api.documents.getContent,
      "documents.content.get",
      payloads.getContent(pageId),
    );
    expect(content.revision).toBe(commands.length + 1);
  });

  test("a batch that meets the read limit answers for each command whether it was applied", async () => {
    // A hundred renames of a page of the largest content read the page a hundred times, over the 16 MiB
    // one transaction may read: the count bounds no command's reads of its page.
    const { t, alice, pageId } = await workspaceWithPage("limits", { transactionLimits: true });
    await alice.command(
      api.documents.updateContent,
      "documents.save",
      payloads.save(pageId, 1, "x".repeat(CONTENT_BYTES)),
    );
    const commands = Array.from({ length: BATCH_COMMANDS }, (_, index) =>
      keyed("documents:updateTitle", "documents.title.update", payloads.title(pageId, `t${index}`), `t${index}`),
    );
    const outcomes = await send(t, commands);
    const applied = outcomes.filter((outcome) => outcome.status === "success").length;
    expect(applied).toBeGreaterThan(0);
    expect(applied).toBeLessThan(BATCH_COMMANDS);
    // Those applied come first; the rest failed without a refusal's data, and left nothing.
    expect(outcomes.slice(0, applied).every((outcome) => outcome.status === "success")).toBe(true);
    for (const outcome of outcomes.slice(applied)) {
      expect(outcome).toEqual({ status: "error", errorMessage: expect.stringMatching(/Read too much data/) });
    }
    const { keys, logs } = await holdings(t);
    expect(keys.filter((key) => key.key.startsWith("key_t")).map((key) => key.key)).toEqual(
      commands.slice(0, applied).map((command) => command.args.command.idempotency_key),
    );
    expect(logs.filter((log) => log.command_name === "documents.title.update")).toHaveLength(applied);
  });
});
