// The blocks of a page: an ordered tree kept by insert, move, update and delete, read back in document
// order by blocks:list_by_page and found by search:blocks.
import { describe, expect, test } from "vitest";
import { api } from "../convex/_generated/api";
import { rankBetween } from "../convex/ordering";
import type { Id } from "../convex/_generated/dataModel";
import {
  caller,
  expectRefusal,
  holdings,
  idOf,
  payloads,
  workspaceWithPage,
  type Caller,
  type Deployment,
} from "./fixture";

/** The page's blocks in document order, as "text" with two spaces of indent per level. */
async function outline(alice: Caller, pageId: string): Promise<string[]> {
  const blocks: Array<{ block_id: string; parent_block_id: string | null; content_json: string }> = await alice.query(
    api.blocks.list_by_page,
    "list_page_blocks",
    payloads.listBlocks(pageId),
  );
  const depth = new Map<string | null, number>([[null, -1]]);
  return blocks.map((block) => {
    const level = (depth.get(block.parent_block_id) ?? -99) + 1;
    depth.set(block.block_id, level);
    return "  ".repeat(level) + (JSON.parse(block.content_json) as { text: string }).text;
  });
}

/** Inserts a block with `text` and returns its id. */
async function insert(alice: Caller, pageId: string, parent: string | null, after: string | null, text: string) {
  return idOf(
    await alice.command(api.blocks.insert, "insert_block", payloads.insertBlock(pageId, parent, after, text)),
  );
}

describe("blocks", () => {
  test("insertions after a sibling, first, and under a parent give the tree in document order", async () => {
    const { alice, pageId } = await workspaceWithPage();
    const b = await insert(alice, pageId, null, null, "b");
    const d = await insert(alice, pageId, null, b, "d");
    await insert(alice, pageId, null, b, "c");
    await insert(alice, pageId, null, null, "a");
    const b1 = await insert(alice, pageId, b, null, "b1");
    await insert(alice, pageId, b, b1, "b2");
    await insert(alice, pageId, d, null, "d1");
    expect(await outline(alice, pageId)).toEqual(["a", "b", "  b1", "  b2", "c", "d", "  d1"]);
  });

  test("a move takes the block with its children; update changes only what it gives", async () => {
    const { alice, pageId } = await workspaceWithPage();
    const a = await insert(alice, pageId, null, null, "a");
    const b = await insert(alice, pageId, null, a, "b");
    const b1 = await insert(alice, pageId, b, null, "b1");
    const c = await insert(alice, pageId, null, b, "c");
    await alice.command(api.blocks.move, "move_block", payloads.moveBlock(b, c, null));
    expect(await outline(alice, pageId)).toEqual(["a", "c", "  b", "    b1"]);
    await alice.command(api.blocks.move, "move_block", payloads.moveBlock(b1, null, null));
    await alice.command(api.blocks.move, "move_block", payloads.moveBlock(a, null, c));
    expect(await outline(alice, pageId)).toEqual(["b1", "c", "  b", "a"]);

    await alice.command(api.blocks.update, "update_block", payloads.updateBlock(a, "heading", null));
    await alice.command(api.blocks.update, "update_block", payloads.updateBlock(b, null, '{"text":"b!"}'));
    const quiet = await alice.command(api.blocks.update, "update_block", payloads.updateBlock(b, null, null));
    expect(quiet.warnings).toHaveLength(1);
    const blocks = await alice.query(api.blocks.list_by_page, "list_page_blocks", payloads.listBlocks(pageId));
    expect(blocks).toContainEqual({
      block_id: a,
      page_id: pageId,
      parent_block_id: null,
      block_type: "heading",
      content_json: '{"text":"a"}',
    });
    expect(blocks).toContainEqual({
      block_id: b,
      page_id: pageId,
      parent_block_id: c,
      block_type: "paragraph",
      content_json: '{"text":"b!"}',
    });
  });

  test("a delete removes the block and its descendants, and names them all", async () => {
    const { alice, pageId } = await workspaceWithPage();
    const a = await insert(alice, pageId, null, null, "a");
    const a1 = await insert(alice, pageId, a, null, "a1");
    const a11 = await insert(alice, pageId, a1, null, "a11");
    await insert(alice, pageId, null, a, "b");
    const result = await alice.command(api.blocks.delete, "delete_block", payloads.deleteBlock(a));
    expect(result.affected_objects.map((object) => object.object_id)).toEqual([a, a1, a11]);
    expect(await outline(alice, pageId)).toEqual(["b"]);
    await expectRefusal(
      alice.command(api.blocks.update, "update_block", payloads.updateBlock(a11, "x", null)),
      "NotFound",
    );
  });

  test("refusals: unknown blocks, blocks of another page, a sibling under another parent, cycles", async () => {
    const { alice, pageId } = await workspaceWithPage();
    const other = idOf(await alice.command(api.pages.create, "create_page", payloads.createPage("other")));
    const a = await insert(alice, pageId, null, null, "a");
    const a1 = await insert(alice, pageId, a, null, "a1");
    const elsewhere = await insert(alice, other, null, null, "elsewhere");
    const cases: Array<[string, () => Promise<unknown>, string]> = [
      [
        "unknown block",
        () => alice.command(api.blocks.move, "move_block", payloads.moveBlock("block_1", null, null)),
        "NotFound",
      ],
      [
        "parent in another page",
        () => alice.command(api.blocks.insert, "insert_block", payloads.insertBlock(pageId, elsewhere, null, "x")),
        "NotFound",
      ],
      [
        "sibling in another page",
        () => alice.command(api.blocks.insert, "insert_block", payloads.insertBlock(pageId, null, elsewhere, "x")),
        "NotFound",
      ],
      [
        "sibling under another parent",
        () => alice.command(api.blocks.insert, "insert_block", payloads.insertBlock(pageId, null, a1, "x")),
        "Rejected",
      ],
      [
        "move under itself",
        () => alice.command(api.blocks.move, "move_block", payloads.moveBlock(a, a, null)),
        "Rejected",
      ],
      [
        "move under a descendant",
        () => alice.command(api.blocks.move, "move_block", payloads.moveBlock(a, a1, null)),
        "Rejected",
      ],
      [
        "move after itself",
        () => alice.command(api.blocks.move, "move_block", payloads.moveBlock(a, null, a)),
        "Rejected",
      ],
      [
        "move into another page",
        () => alice.command(api.blocks.move, "move_block", payloads.moveBlock(a1, elsewhere, null)),
        "NotFound",
      ],
      [
        "delete unknown",
        () => alice.command(api.blocks.delete, "delete_block", payloads.deleteBlock(pageId)),
        "NotFound",
      ],
    ];
    for (const [what, call, kind] of cases) {
      await expectRefusal(call(), kind).catch((error: Error) => {
        throw new Error(`${what}: ${error.message}`);
      });
    }
    expect(await outline(alice, pageId)).toEqual(["a", "  a1"]);
  });

  test("search finds blocks by the words of their content, in the workspace or in one page", async () => {
    const { t, alice, pageId } = await workspaceWithPage();
    const other = idOf(await alice.command(api.pages.create, "create_page", payloads.createPage("other")));
    const here = await insert(alice, pageId, null, null, "release checklist");
    const there = await insert(alice, other, null, null, "checklist for the launch");
    await insert(alice, pageId, null, here, "unrelated words");
    const ids = (hits: Array<{ block_id: string }>) => hits.map((hit) => hit.block_id).sort();
    expect(ids(await alice.query(api.search.blocks, "search_blocks", payloads.searchBlocks("checklist")))).toEqual(
      [here, there].sort(),
    );
    expect(
      ids(await alice.query(api.search.blocks, "search_blocks", payloads.searchBlocks("checklist", pageId))),
    ).toEqual([here]);
    expect(
      await alice.query(api.search.blocks, "search_blocks", payloads.searchBlocks("checklist", null, 1)),
    ).toHaveLength(1);
    // Another workspace's member finds nothing of ws_1, and may not search it.
    const bob = caller(t, "bob");
    await bob.command(api.workspaces.create, "create_workspace", payloads.createWorkspace(), { workspace_id: "ws_2" });
    const atWs2 = { request_id: "r", trace_id: "t", workspace_id: "ws_2", idempotency_key: null };
    expect(await bob.query(api.search.blocks, "search_blocks", payloads.searchBlocks("checklist"), atWs2)).toEqual([]);
    await expectRefusal(
      bob.query(api.search.blocks, "search_blocks", payloads.searchBlocks("checklist")),
      "Unauthorized",
    );
    await expectRefusal(
      bob.query(api.search.blocks, "search_blocks", payloads.searchBlocks("checklist", pageId), atWs2),
      "NotFound",
    );
  });
});

describe("a page of thousands of blocks, under the limits of one transaction", () => {
  const DESCENDANTS = 5000;
  type Shape = (index: number, ids: ReadonlyArray<Id<"blocks">>) => number;
  // Where the block of `index` goes: under the block ids[returned] (-1: under the root).
  const shapes: Array<[string, Shape]> = [
    ["a chain 5000 levels deep", (index) => index - 1],
    ["fifty children of 99 children each", (index) => (index < 50 ? -1 : index % 50)],
  ];

  /** A top-level block "root" with DESCENDANTS blocks under it (shaped by `shape`) and a top-level block
   * "kept" after it, written straight into the table; the root, then the descendants in order. */
  async function bigTree(t: Deployment, pageId: string, shape: Shape) {
    return await t.run(async (ctx) => {
      const page = ctx.db.normalizeId("pages", pageId)!;
      let count = 0;
      const add = async (parent: Id<"blocks"> | null, text: string) =>
        await ctx.db.insert("blocks", {
          workspace_id: "ws_1",
          page_id: page,
          parent_block_id: parent,
          // Fixed width, so that text order is the order of insertion; none ends in "0".
          rank: `${(count++).toString(36).padStart(4, "0")}1`,
          block_type: "paragraph",
          content_json: JSON.stringify({ text }),
          text,
        });
      const root = await add(null, "root");
      const ids: Array<Id<"blocks">> = [];
      for (let index = 0; index < DESCENDANTS; index += 1) {
        const parent = shape(index, ids);
        ids.push(await add(parent < 0 ? root : (ids[parent] as Id<"blocks">), `d${index}`));
      }
      await add(null, "kept");
      return { root, ids };
    });
  }

  test.each(shapes)("a block with 5000 descendants in %s is deleted in one command", async (_shape, shape) => {
    const { t, alice, pageId } = await workspaceWithPage("big", { transactionLimits: true });
    const { root, ids } = await bigTree(t, pageId, shape);
    // Under a key: the result kept with it names all 5001 blocks.
    const result = await alice.command(api.blocks.delete, "delete_block", payloads.deleteBlock(root), {
      command_id: "cmd_delete",
      idempotency_key: "idem_delete",
    });
    expect(result.affected_objects).toHaveLength(DESCENDANTS + 1);
    expect(result.affected_objects[0]).toEqual({ object_type: "block", object_id: root });
    expect(new Set(result.affected_objects.map((object) => object.object_id))).toEqual(new Set([root, ...ids]));
    const { blocks, logs } = await holdings(t);
    expect(blocks.map((block) => block.text)).toEqual(["kept"]);
    expect(logs.map((log) => log.command_log_id)).toContain("clog_cmd_delete");
  });

  test("a chain 5000 levels deep is listed in document order and moved within, without cycles", async () => {
    const { t, alice, pageId } = await workspaceWithPage("deep", { transactionLimits: true });
    const { root, ids } = await bigTree(t, pageId, (index) => index - 1);
    const at = (depth: number) => ids[depth - 1] as string;
    const listed = await alice.query(api.blocks.list_by_page, "list_page_blocks", payloads.listBlocks(pageId));
    expect(listed.map((block: { block_id: string }) => block.block_id)).toEqual([root, ...ids, expect.any(String)]);
    // Under its own descendant, however deep: refused, found by one read of the page past the first levels.
    for (const [moving, under] of [
      [root, at(DESCENDANTS)],
      [at(10), at(4990)],
      [at(10), at(12)],
    ] as const) {
      await expectRefusal(
        alice.command(api.blocks.move, "move_block", payloads.moveBlock(moving, under, null)),
        "Rejected",
        /under itself or one of its descendants/,
      );
    }
    // The deepest block goes under a shallow one, and the top level; a block near the top under it.
    await alice.command(api.blocks.move, "move_block", payloads.moveBlock(at(DESCENDANTS), at(10), null));
    await alice.command(api.blocks.move, "move_block", payloads.moveBlock(at(4000), null, root));
    const { blocks } = await holdings(t);
    const parentOf = new Map(blocks.map((block) => [block._id as string, block.parent_block_id]));
    expect(parentOf.get(at(DESCENDANTS))).toBe(at(10));
    expect(parentOf.get(at(4000))).toBe(null);
  });
});

describe("rankBetween", () => {
  test("always finds a rank strictly between its bounds, however often one gap is split", () => {
    // Splitting at the front, at the back and in one middle gap, 200 times each: every rank stays
    // strictly ordered against its neighbours, and none ends in "0".
    for (const split of ["front", "back", "middle"] as const) {
      let ranks = [rankBetween("", null)];
      for (let step = 0; step < 200; step += 1) {
        const at = split === "front" ? 0 : split === "back" ? ranks.length : 1;
        const before = ranks[at - 1] ?? "";
        const after = ranks[at] ?? null;
        const rank = rankBetween(before, after);
        expect(
          rank > before && (after === null || rank < after),
          `${split} ${step}: ${before} < ${rank} < ${after}`,
        ).toBe(true);
        expect(rank.endsWith("0")).toBe(false);
        ranks = [...ranks.slice(0, at), rank, ...ranks.slice(at)];
      }
      expect([...ranks].sort()).toEqual(ranks);
    }
  });

  test("refuses bounds that leave no room", () => {
    expect(() => rankBetween("b", "b")).toThrow();
    expect(() => rankBetween("c", "b")).toThrow();
  });
});
