// The blocks of a page: an ordered tree kept by insert, move, update and delete, read back in document
// order by blocks:list_by_page and found by search:blocks.
import { describe, expect, test } from "vitest";
import { api } from "../convex/_generated/api";
import { rankBetween } from "../convex/ordering";
import { caller, expectRefusal, idOf, payloads, workspaceWithPage, type Caller } from "./fixture";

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
