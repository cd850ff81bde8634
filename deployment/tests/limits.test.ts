// The limits on what the functions accept: sizes in UTF-8 bytes, the nesting of content, the refs;
// each refused as Rejected naming the member and the limit, before anything is written, and only after
// the caller, the function's name and the membership are decided.
import { describe, expect, test } from "vitest";
import { api } from "../convex/_generated/api";
import { searchTextOf } from "../convex/blocks";
import {
  CONTENT_BYTES,
  CONTENT_NESTING,
  IDENTIFIER_BYTES,
  REFS_ENTRIES,
  SEARCH_WORDS_BYTES,
  TITLE_BYTES,
  nestingDepth,
  prefixWithin,
  utf8Length,
} from "../convex/limits";
import {
  caller,
  commandArgs,
  context,
  expectRefusal,
  holdings,
  idOf,
  payloads,
  queryArgs,
  workspaceWithPage,
  type Caller,
  type CommandParts,
  type Context,
} from "./fixture";

const KiB = 1024;
const MiB = 1024 * KiB;
const encoder = new TextEncoder();

/** A small generator with a seed of its own, so every run draws the same cases. */
function generator(seed: number) {
  let state = seed >>> 0;
  return (below: number) => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state % below;
  };
}

/** A string of `length` code units drawn from every range UTF-8 encodes differently, unpaired
 * surrogates among them. */
function randomText(next: (below: number) => number, length: number): string {
  const ranges = [
    [0x20, 0x7f],
    [0x80, 0x800],
    [0x800, 0xd800],
    [0xd800, 0xdc00],
    [0xdc00, 0xe000],
    [0xe000, 0x10000],
  ] as const;
  let text = "";
  for (let index = 0; index < length; index += 1) {
    const [low, high] = ranges[next(ranges.length)] as readonly [number, number];
    text += String.fromCharCode(low + next(high - low));
  }
  return text;
}

/** `text` nested `depth` levels deep in arrays. */
function nested(depth: number, text = "w"): string {
  return "[".repeat(depth) + JSON.stringify(text) + "]".repeat(depth);
}

describe("sizes and nesting, measured on the text", () => {
  test("utf8Length agrees with TextEncoder, unpaired surrogates and all", () => {
    const fixed = ["", "a", "é", "€", "😀", "\ud800", "\udc00", "\ud800a", "a\udc00\ud800", "标题 plan 😀é"];
    const next = generator(7);
    const drawn = Array.from({ length: 300 }, () => randomText(next, next(40)));
    for (const text of [...fixed, ...drawn]) {
      expect(utf8Length(text), JSON.stringify(text)).toBe(encoder.encode(text).length);
    }
  });

  test("prefixWithin is the longest start within the bytes that splits no character", () => {
    const next = generator(11);
    for (let round = 0; round < 300; round += 1) {
      const text = randomText(next, 1 + next(30));
      const limit = next(utf8Length(text) + 2);
      const { end, bytes } = prefixWithin(text, limit);
      const prefix = text.slice(0, end);
      expect(bytes).toBe(encoder.encode(prefix).length);
      expect(bytes).toBeLessThanOrEqual(limit);
      // No pair is cut in two, and one character more would not fit.
      const last = text.charCodeAt(end - 1);
      const following = text.charCodeAt(end);
      expect(last >= 0xd800 && last <= 0xdbff && following >= 0xdc00 && following <= 0xdfff).toBe(false);
      if (end < text.length) {
        const width = text.codePointAt(end)! > 0xffff ? 2 : 1;
        expect(encoder.encode(text.slice(0, end + width)).length).toBeGreaterThan(limit);
      }
    }
  });

  test.each([
    ["plain text", "release checklist", 0],
    ["an empty array", "[]", 1],
    ["an object in an array in an object", '{"a":[1,{"b":[]}]}', 4],
    ["brackets inside a string", '"[[[{"', 0],
    ["an escaped quote keeps the string open", '"\\"[[" ', 0],
    ["an escaped backslash closes it", '"\\\\"[[', 2],
    ["closers before openers do not go below zero", "]]}[[", 2],
    ["siblings are not depth", "[[],[],[[]]]", 3],
    ["a surrogate pair inside a string", '["😀[[",["x"]]', 2],
  ])("nestingDepth of %s", (_what, text, depth) => {
    expect(nestingDepth(text)).toBe(depth);
  });

  test("nestingDepth agrees with the depth of the parsed JSON", () => {
    const next = generator(23);
    const depthOf = (value: unknown): number =>
      value !== null && typeof value === "object" ? 1 + Math.max(0, ...Object.values(value as object).map(depthOf)) : 0;
    const draw = (level: number): unknown => {
      const choice = next(level > 6 ? 3 : 5);
      if (choice === 0) return randomText(next, next(6)) + '"\\[{';
      if (choice === 1) return next(100);
      if (choice === 2) return null;
      const members = Array.from({ length: next(4) }, () => draw(level + 1));
      return choice === 3 ? members : Object.fromEntries(members.map((member, index) => [`k[${index}`, member]));
    };
    for (let round = 0; round < 200; round += 1) {
      const value = draw(0);
      expect(nestingDepth(JSON.stringify(value))).toBe(depthOf(value));
    }
  });
});

describe("commands over a limit are Rejected, naming it, and write nothing", () => {
  const title = "é".repeat(TITLE_BYTES / 2);
  const identifier = "😀".repeat(IDENTIFIER_BYTES / 4);
  const over = `${identifier}a`;
  const content = JSON.stringify({ text: "x".repeat(CONTENT_BYTES - 11) });
  /** A create_page of ws_1 with the command's `parts` and the context's `at` changed. */
  const create = (alice: Caller, parts: Partial<CommandParts> = {}, at: Partial<Context> = {}) =>
    alice.command(api.pages.create, "create_page", payloads.createPage("t"), parts, { ...context, ...at });
  /** A block of the page with the content `content_json`. */
  const blockWith = (pageId: string, content_json: string) => ({
    ...payloads.insertBlock(pageId, null, null, ""),
    content_json,
  });
  // Each case: what is too long, how it is sent, and the refusal's message.
  const cases: Array<[string, (alice: Caller, pageId: string) => Promise<unknown>, RegExp]> = [
    [
      "a page title",
      (alice) => alice.command(api.pages.create, "create_page", payloads.createPage(`${title}a`)),
      /^title is 4097 bytes; the limit is 4096 bytes$/,
    ],
    [
      "a page title of 1.5 MiB",
      (alice) => alice.command(api.pages.create, "create_page", payloads.createPage("t".repeat(1.5 * MiB))),
      /^title is 1572864 bytes; the limit is 4096 bytes$/,
    ],
    [
      "a page position",
      (alice) => alice.command(api.pages.create, "create_page", payloads.createPage("t", null, over)),
      /^position is 1025 bytes; the limit is 1024 bytes$/,
    ],
    [
      "a request_id of 400 KiB",
      (alice) => create(alice, {}, { request_id: "r".repeat(400 * KiB) }),
      /^request_id is 409600 bytes; the limit is 1024 bytes$/,
    ],
    ["a trace_id", (alice) => create(alice, {}, { trace_id: over }), /^trace_id is 1025 bytes/],
    [
      "the context's idempotency key",
      (alice) => create(alice, {}, { idempotency_key: over }),
      /^idempotency_key is 1025/,
    ],
    [
      "the command's idempotency key",
      (alice) => create(alice, { idempotency_key: over }),
      /^command.idempotency_key is 1025/,
    ],
    ["a command id", (alice) => create(alice, { command_id: over }), /^command.command_id is 1025 bytes/],
    [
      "a target id",
      (alice) => create(alice, { target: { workspace_id: "ws_1", page_id: over, block_id: null } }),
      /^command.target.page_id is 1025 bytes/,
    ],
    [
      "a reason",
      (alice) => create(alice, { reason: "r".repeat(4097) }),
      /^command.reason is 4097 bytes; the limit is 4096 bytes$/,
    ],
    [
      "too many refs",
      (alice) => create(alice, { refs: Array.from({ length: REFS_ENTRIES + 1 }, (_, index) => `checklist:c${index}`) }),
      /^command.refs has 65 entries; the limit is 64 entries$/,
    ],
    [
      "a ref",
      (alice) => create(alice, { refs: ["checklist:c3", over] }),
      /^command.refs\[1\] is 1025 bytes; the limit is 1024 bytes$/,
    ],
    [
      "a workspace name",
      (alice) =>
        alice.command(api.workspaces.create, "create_workspace", payloads.createWorkspace(`${title}a`, null), {
          workspace_id: "ws_new",
        }),
      /^name is 4097 bytes; the limit is 4096 bytes$/,
    ],
    [
      "a workspace slug",
      (alice) =>
        alice.command(api.workspaces.create, "create_workspace", payloads.createWorkspace("n", over), {
          workspace_id: "ws_new",
        }),
      /^slug is 1025 bytes/,
    ],
    [
      "a page's content",
      (alice, pageId) =>
        alice.command(api.documents.updateContent, "documents.save", payloads.save(pageId, 1, `${content} `)),
      /^content_json is 786433 bytes; the limit is 786432 bytes$/,
    ],
    [
      "a page's content nested too deep",
      (alice, pageId) =>
        alice.command(
          api.documents.updateContent,
          "documents.save",
          payloads.save(pageId, 1, nested(CONTENT_NESTING + 1)),
        ),
      /^content_json is nested 257 levels deep; the limit is 256 levels$/,
    ],
    [
      "a conflict detection key",
      (alice, pageId) =>
        alice.command(api.documents.updateContent, "documents.save", payloads.save(pageId, 1, "{}", over)),
      /^conflict_detection_key is 1025 bytes/,
    ],
    [
      "a save's page id",
      (alice) => alice.command(api.documents.updateContent, "documents.save", payloads.save(over, 1, "{}")),
      /^page_id is 1025 bytes/,
    ],
    [
      "a new title",
      (alice, pageId) =>
        alice.command(api.documents.updateTitle, "documents.title.update", payloads.title(pageId, `${title}a`)),
      /^title is 4097 bytes/,
    ],
    [
      "a page font",
      (alice, pageId) =>
        alice.command(
          api.documents.updateOptions,
          "documents.options.update",
          payloads.options(pageId, { page_font: over }),
        ),
      /^page_font is 1025 bytes/,
    ],
    [
      "a block's content",
      (alice, pageId) => alice.command(api.blocks.insert, "insert_block", blockWith(pageId, `${content} `)),
      /^content_json is 786433 bytes/,
    ],
    [
      "a block's content nested a hundred thousand levels deep",
      (alice, pageId) => alice.command(api.blocks.insert, "insert_block", blockWith(pageId, nested(100_000))),
      /^content_json is nested 100000 levels deep/,
    ],
    [
      "a block type",
      (alice, pageId) =>
        alice.command(api.blocks.insert, "insert_block", payloads.insertBlock(pageId, null, null, "x", over)),
      /^block_type is 1025 bytes/,
    ],
    [
      "an update's block content",
      (alice) =>
        alice.command(
          api.blocks.update,
          "update_block",
          payloads.updateBlock("block_1", null, nested(CONTENT_NESTING + 1)),
        ),
      /^content_json is nested 257 levels/,
    ],
    [
      "a parent id",
      (alice, pageId) =>
        alice.command(api.blocks.insert, "insert_block", payloads.insertBlock(pageId, over, null, "x")),
      /^parent_block_id is 1025 bytes/,
    ],
    [
      "a move's sibling id",
      (alice) => alice.command(api.blocks.move, "move_block", payloads.moveBlock("block_1", null, over)),
      /^after_block_id is 1025 bytes/,
    ],
  ];

  test.each(cases)("%s", async (_what, send, message) => {
    const { t, alice, pageId } = await workspaceWithPage();
    const before = await holdings(t);
    await expectRefusal(send(alice, pageId), "Rejected", message);
    expect(await holdings(t)).toEqual(before);
  });

  test("what is at a limit is accepted: in bytes, not characters", async () => {
    const { alice, pageId } = await workspaceWithPage();
    const created = await alice.command(
      api.pages.create,
      "create_page",
      payloads.createPage(title, null, identifier),
      { command_id: identifier, refs: Array.from({ length: REFS_ENTRIES }, () => identifier), reason: title },
      { ...context, request_id: identifier, idempotency_key: identifier },
    );
    const page = await alice.query(api.pages.get, "get_page", payloads.getPage(idOf(created)));
    expect(page).toMatchObject({ title, position: identifier });
    const saved = await alice.command(api.documents.updateContent, "documents.save", payloads.save(pageId, 1, content));
    expect(saved.revision).toBe(2);
    const deep = await alice.command(api.blocks.insert, "insert_block", {
      ...payloads.insertBlock(pageId, null, null, ""),
      content_json: nested(CONTENT_NESTING, "deep"),
    });
    expect(idOf(deep)).toEqual(expect.any(String));
  });

  test("order: no identity, then a non-member, are refused before a limit is looked at", async () => {
    const { t } = await workspaceWithPage();
    const long = payloads.createPage("t".repeat(TITLE_BYTES + 1));
    await expectRefusal(caller(t, null).command(api.pages.create, "create_page", long), "Unauthorized");
    await expectRefusal(caller(t, "bob").command(api.pages.create, "create_page", long), "Unauthorized");
    await expectRefusal(caller(t, "alice").command(api.pages.create, "create_page", long), "Rejected", /^title/);
  });
});

describe("queries over a limit are Rejected, naming it", () => {
  const long = "q".repeat(IDENTIFIER_BYTES + 1);
  const cases: Array<[string, (alice: Caller, pageId: string) => Promise<unknown>, RegExp]> = [
    [
      "a request_id of 400 KiB",
      (alice, pageId) =>
        alice.query(api.pages.get, "get_page", payloads.getPage(pageId), {
          ...context,
          request_id: "r".repeat(400 * KiB),
        }),
      /^request_id is 409600 bytes/,
    ],
    [
      "a trace_id",
      (alice, pageId) =>
        alice.query(api.documents.getMeta, "documents.meta.get", payloads.getMeta(pageId), {
          ...context,
          trace_id: long,
        }),
      /^trace_id is 1025/,
    ],
    [
      "a page id",
      (alice) => alice.query(api.documents.getContent, "documents.content.get", payloads.getContent(long)),
      /^page_id is 1025/,
    ],
    [
      "a search text",
      (alice) => alice.query(api.search.pages, "search_pages", payloads.searchPages(long)),
      /^text is 1025 bytes; the limit is 1024 bytes$/,
    ],
    [
      "a search text for blocks",
      (alice) => alice.query(api.search.blocks, "search_blocks", payloads.searchBlocks(long)),
      /^text is 1025/,
    ],
    [
      "a page to list",
      (alice) => alice.query(api.blocks.list_by_page, "list_page_blocks", payloads.listBlocks(long)),
      /^page_id is 1025/,
    ],
  ];

  test.each(cases)("%s", async (_what, send, message) => {
    const { alice, pageId } = await workspaceWithPage();
    await expectRefusal(send(alice, pageId), "Rejected", message);
  });

  test("actor_id and the source; a non-member is Unauthorized first; trail:byCommand's command id", async () => {
    const { t, alice, pageId } = await workspaceWithPage();
    const args = queryArgs("get_page", payloads.getPage(pageId));
    await expectRefusal(alice.as.query(api.pages.get, { ...args, actor_id: long }), "Rejected", /^actor_id is 1025/);
    await expectRefusal(
      alice.as.query(api.pages.get, { ...args, source: { channel: long, client: "c" } }),
      "Rejected",
      /^source.channel is 1025/,
    );
    await expectRefusal(caller(t, "bob").as.query(api.pages.get, { ...args, actor_id: long }), "Unauthorized");
    await expectRefusal(
      alice.as.query(api.trail.byCommand, { workspace_id: "ws_1", command_id: long }),
      "Rejected",
      /^command_id is 1025/,
    );
  });
});

describe("large content is stored and read back, its search words bounded", () => {
  test("a 600 KiB block is stored whole, read back, and found by its first words", async () => {
    const { t, alice, pageId } = await workspaceWithPage();
    const words = Array.from({ length: (600 * KiB) / 8 }, (_, index) => `w${String(index).padStart(6, "0")}`);
    const content = JSON.stringify({ text: words.join(" ") });
    expect(content.length).toBeGreaterThan(600 * KiB);
    const blockId = idOf(
      await alice.command(api.blocks.insert, "insert_block", {
        ...payloads.insertBlock(pageId, null, null, ""),
        content_json: content,
      }),
    );
    const listed = await alice.query(api.blocks.list_by_page, "list_page_blocks", payloads.listBlocks(pageId));
    expect(listed).toEqual([expect.objectContaining({ block_id: blockId, content_json: content })]);
    const stored = await t.run(async (ctx) => await ctx.db.query("blocks").collect());
    expect(encoder.encode(stored[0]?.text).length).toBeLessThanOrEqual(SEARCH_WORDS_BYTES);
    const found = await alice.query(api.search.blocks, "search_blocks", payloads.searchBlocks("w000001"));
    expect(found.map((hit: { block_id: string }) => hit.block_id)).toEqual([blockId]);
    // The same content replaces a block's through update_block too.
    const small = idOf(
      await alice.command(api.blocks.insert, "insert_block", payloads.insertBlock(pageId, null, null, "s")),
    );
    await alice.command(api.blocks.update, "update_block", payloads.updateBlock(small, null, content));
  });

  test.each([
    ["the strings of the JSON in document order", '{"text":"a","children":[{"text":"b"},"c"],"n":1,"t":true}', "a b c"],
    ["text that is not JSON, as it is", "plain words [", "plain words ["],
    ["a JSON string", '"alone"', "alone"],
    ["numbers and nulls give no words", "[1,null,false]", ""],
    ["a string nested a hundred thousand levels deep", nested(100_000, "deep"), "deep"],
  ])("searchTextOf: %s", (_what, content, words) => {
    expect(searchTextOf(content)).toBe(words);
  });

  test.each([
    [
      "one long string of two-byte characters",
      JSON.stringify(["é".repeat(40_000)]),
      "é".repeat(SEARCH_WORDS_BYTES / 2),
    ],
    [
      "a pair of surrogates at the cut is left out whole",
      JSON.stringify(`a${"😀".repeat(10_000)}`),
      `a${"😀".repeat(8191)}`,
    ],
    ["text that is not JSON", `[${"x".repeat(40_000)}`, `[${"x".repeat(SEARCH_WORDS_BYTES - 1)}`],
  ])("searchTextOf cuts %s on a character boundary at the limit", (_what, content, words) => {
    const text = searchTextOf(content);
    expect(text).toBe(words);
    expect(encoder.encode(text).length).toBeLessThanOrEqual(SEARCH_WORDS_BYTES);
  });

  test("many words stop at the limit, each word whole or cut once at the end", () => {
    const words = Array.from({ length: 10_000 }, (_, index) => `word${index}`);
    const text = searchTextOf(JSON.stringify(words));
    // The last word may be cut; a separator is never left at the end.
    expect(encoder.encode(text).length).toBeGreaterThanOrEqual(SEARCH_WORDS_BYTES - 1);
    expect(encoder.encode(text).length).toBeLessThanOrEqual(SEARCH_WORDS_BYTES);
    expect(words.join(" ").startsWith(text)).toBe(true);
  });
});
