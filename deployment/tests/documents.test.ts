// Workspaces, pages and the page document commands and queries: what each does, and what it refuses.
import { describe, expect, test } from "vitest";
import { convexToJson } from "convex/values";
import { api } from "../convex/_generated/api";
import { caller, deployment, expectRefusal, idOf, payloads, workspaceWithPage } from "./fixture";

describe("workspaces:create", () => {
  test("creates the resolved workspace with the payload's name and makes the creator its owner", async () => {
    const t = deployment();
    const alice = caller(t, "alice");
    // The resolved workspace is the command's (here taken from the target), not the context's.
    const result = await alice.command(
      api.workspaces.create,
      "create_workspace",
      payloads.createWorkspace("团队", null),
      {
        command_id: "cmd_2",
        workspace_id: "ws_team",
        target: { workspace_id: "ws_team", page_id: null, block_id: null },
      },
    );
    expect(result).toEqual({
      ok: true,
      command_id: "cmd_2",
      event_ids: ["evt_cmd_2"],
      affected_objects: [{ object_type: "workspace", object_id: "ws_team" }],
      revision: null,
      warnings: [],
    });
    const stored = await t.run(async (ctx) => ({
      workspaces: await ctx.db.query("workspaces").collect(),
      members: await ctx.db.query("members").collect(),
    }));
    expect(stored.workspaces).toMatchObject([{ workspace_id: "ws_team", name: "团队", slug: null }]);
    expect(stored.members).toMatchObject([
      { workspace_id: "ws_team", member: "https://issuer.test|alice", role: "owner" },
    ]);
  });

  test("refuses a workspace that exists (Conflict) and a blank identifier (Rejected)", async () => {
    const t = deployment();
    const alice = caller(t, "alice");
    await alice.command(api.workspaces.create, "create_workspace", payloads.createWorkspace());
    await expectRefusal(
      caller(t, "bob").command(api.workspaces.create, "create_workspace", payloads.createWorkspace()),
      "Conflict",
      /ws_1 exists/,
    );
    await expectRefusal(
      alice.command(api.workspaces.create, "create_workspace", payloads.createWorkspace(), { workspace_id: " \u3000" }),
      "Rejected",
    );
  });
});

describe("pages:create and pages:get", () => {
  test("a created page is named by the returned id and starts at revision 1 without content", async () => {
    const { alice, pageId } = await workspaceWithPage("第一页");
    const page = await alice.query(api.pages.get, "get_page", payloads.getPage(pageId));
    expect(page).toMatchObject({
      page_id: pageId,
      workspace_id: "ws_1",
      title: "第一页",
      parent_page_id: null,
      position: null,
      revision: 1,
      content_json: null,
      conflict_detection_key: null,
      stats: null,
    });
    expect(Object.values(page.options)).toEqual(Array(13).fill(null));
  });

  test("a child page names its parent; a parent that is not a page of the workspace is NotFound", async () => {
    const { alice, pageId } = await workspaceWithPage();
    const child = await alice.command(api.pages.create, "create_page", payloads.createPage("子页", pageId, "a1"));
    expect(child.revision).toBe(1);
    expect(await alice.query(api.pages.get, "get_page", payloads.getPage(idOf(child)))).toMatchObject({
      parent_page_id: pageId,
      position: "a1",
    });
    for (const parent of ["page_1", "", idOf(child).replace("pages", "blocks")]) {
      await expectRefusal(alice.command(api.pages.create, "create_page", payloads.createPage("x", parent)), "NotFound");
    }
  });
});

describe("documents:updateContent", () => {
  test("a save based on the current revision N applies and moves the page to N + 1, from 1", async () => {
    const { alice, pageId } = await workspaceWithPage();
    const first = await alice.command(
      api.documents.updateContent,
      "documents.save",
      payloads.save(pageId, 1, '{"type":"doc"}', "rev:1"),
    );
    expect(first).toMatchObject({ affected_objects: [{ object_type: "page", object_id: pageId }], revision: 2 });
    const second = await alice.command(
      api.documents.updateContent,
      "documents.save",
      payloads.save(pageId, 2, '{"type":"doc","v":2}', "rev:2"),
    );
    expect(second.revision).toBe(3);
    expect(await alice.query(api.documents.getContent, "documents.content.get", payloads.getContent(pageId))).toEqual({
      page_id: pageId,
      workspace_id: "ws_1",
      revision: 3,
      content_json: '{"type":"doc","v":2}',
      conflict_detection_key: "rev:2",
    });
  });

  test.each([
    {
      base: 1,
      kind: "Conflict",
      message: /is at revision 2; the save is based on revision 1/,
      why: "a stale revision",
    },
    { base: 5, kind: "Conflict", message: /is at revision 2/, why: "a revision the page has not reached" },
    { base: null, kind: "Rejected", message: /must name the revision/, why: "no revision" },
    { base: 0, kind: "Rejected", message: /revisions count from 1/, why: "revision 0" },
    { base: -0, kind: "Rejected", message: /revisions count from 1/, why: "revision -0" },
    { base: -1, kind: "Rejected", message: /revisions count from 1/, why: "a negative revision" },
    { base: 1.5, kind: "Rejected", message: /revisions count from 1/, why: "a revision that is not a whole number" },
    { base: 2 ** 53, kind: "Rejected", message: /revisions count from 1/, why: "a revision past the safe integers" },
    { base: Number.NaN, kind: "Rejected", message: /revisions count from 1/, why: "a revision that is no number" },
  ])("a save based on $why is refused ($kind) and changes nothing", async ({ base, kind, message }) => {
    const { alice, pageId } = await workspaceWithPage();
    await alice.command(api.documents.updateContent, "documents.save", payloads.save(pageId, 1, "kept", "rev:1"));
    await expectRefusal(
      alice.command(api.documents.updateContent, "documents.save", payloads.save(pageId, base, "lost", "rev:x")),
      kind,
      message,
    );
    expect(
      await alice.query(api.documents.getContent, "documents.content.get", payloads.getContent(pageId)),
    ).toMatchObject({
      revision: 2,
      content_json: "kept",
      conflict_detection_key: "rev:1",
    });
  });

  test("a payload workspace other than the command's is NotFound; the same one is fine", async () => {
    const { alice, pageId } = await workspaceWithPage();
    const save = { ...payloads.save(pageId, 1, "x"), workspace_id: "ws_demo" };
    await expectRefusal(alice.command(api.documents.updateContent, "documents.save", save), "NotFound");
    const same = { ...save, workspace_id: "ws_1" };
    expect((await alice.command(api.documents.updateContent, "documents.save", same)).revision).toBe(2);
  });
});

describe("documents:updateTitle, updateStats, updateOptions", () => {
  test("a title update renames the page, found by search afterwards", async () => {
    const { alice, pageId } = await workspaceWithPage("旧标题");
    const result = await alice.command(
      api.documents.updateTitle,
      "documents.title.update",
      payloads.title(pageId, "新标题 plan"),
    );
    expect(result).toMatchObject({ affected_objects: [{ object_type: "page", object_id: pageId }], revision: null });
    const meta = await alice.query(api.documents.getMeta, "documents.meta.get", payloads.getMeta(pageId, "ws_1"));
    expect(meta).toMatchObject({ title: "新标题 plan", revision: 1 });
    expect(await alice.query(api.search.pages, "search_pages", payloads.searchPages("plan"))).toEqual([
      { page_id: pageId, workspace_id: "ws_1", title: "新标题 plan" },
    ]);
  });

  test("a stats update replaces the statistics; a count that is negative or not whole is Rejected", async () => {
    const { alice, pageId } = await workspaceWithPage();
    await alice.command(api.documents.updateStats, "documents.stats.update", payloads.stats(pageId, [10, 20, 3, 4, 1]));
    const meta = await alice.query(api.documents.getMeta, "documents.meta.get", payloads.getMeta(pageId));
    expect(meta.stats).toEqual({ word_count: 10, character_count: 20, block_count: 3, todo_total: 4, todo_done: 1 });
    for (const counts of [
      [10, -1, 3, 4, 1],
      [10, 20, 3.5, 4, 1],
    ] as Array<[number, number, number, number, number]>) {
      await expectRefusal(
        alice.command(api.documents.updateStats, "documents.stats.update", payloads.stats(pageId, counts)),
        "Rejected",
      );
    }
    expect(
      (await alice.query(api.documents.getMeta, "documents.meta.get", payloads.getMeta(pageId))).stats.word_count,
    ).toBe(10);
  });

  test("a count sent as -0 is stored as the number 0, and read back as one", async () => {
    const { t, alice, pageId } = await workspaceWithPage();
    await alice.command(
      api.documents.updateStats,
      "documents.stats.update",
      payloads.stats(pageId, [-0, 2, -0, 0, -0]),
    );
    const stored = await t.run(async (ctx) => (await ctx.db.query("pages").collect())[0]?.stats);
    // The backend's JSON writes a -0 as {"$float": ...}; a 0 is a plain number.
    expect(convexToJson(stored ?? null)).toEqual({
      word_count: 0,
      character_count: 2,
      block_count: 0,
      todo_total: 0,
      todo_done: 0,
    });
    const meta = await alice.query(api.documents.getMeta, "documents.meta.get", payloads.getMeta(pageId));
    expect(Object.is(meta.stats.word_count, 0)).toBe(true);
  });

  test("an options update sets only the options it carries; null leaves an option as it was", async () => {
    const { alice, pageId } = await workspaceWithPage();
    const update = (set: Record<string, boolean | string>) =>
      alice.command(api.documents.updateOptions, "documents.options.update", payloads.options(pageId, set));
    await update({ show_toc: true, layout_density: "compact" });
    await update({ show_toc: false, page_font: "serif" });
    const quiet = await update({});
    expect(quiet.warnings).toHaveLength(1);
    const { options } = await alice.query(api.documents.getMeta, "documents.meta.get", payloads.getMeta(pageId));
    expect(options).toEqual({
      ...payloads.options(pageId),
      type: undefined,
      page_id: undefined,
      show_toc: false,
      layout_density: "compact",
      page_font: "serif",
    });
  });
});

describe("commands on pages that do not exist", () => {
  test.each([
    [
      "documents:updateContent",
      api.documents.updateContent,
      "documents.save",
      (id: string) => payloads.save(id, 1, "x"),
    ],
    [
      "documents:updateTitle",
      api.documents.updateTitle,
      "documents.title.update",
      (id: string) => payloads.title(id, "x"),
    ],
    [
      "documents:updateStats",
      api.documents.updateStats,
      "documents.stats.update",
      (id: string) => payloads.stats(id, [1, 1, 1, 1, 1]),
    ],
    [
      "documents:updateOptions",
      api.documents.updateOptions,
      "documents.options.update",
      (id: string) => payloads.options(id, { show_toc: true }),
    ],
    ["blocks:insert", api.blocks.insert, "insert_block", (id: string) => payloads.insertBlock(id, null, null, "x")],
  ] as const)("%s refuses an unknown, malformed or foreign page id as NotFound", async (_path, ref, name, payload) => {
    const { t, alice, pageId } = await workspaceWithPage();
    // A page of another workspace, by a member of that workspace only.
    const bob = caller(t, "bob");
    await bob.command(api.workspaces.create, "create_workspace", payloads.createWorkspace(), { workspace_id: "ws_2" });
    const foreign = idOf(
      await bob.command(api.pages.create, "create_page", payloads.createPage("bob's"), { workspace_id: "ws_2" }),
    );
    for (const id of ["page_1", pageId.replace("pages", "blocks"), foreign]) {
      await expectRefusal(alice.command(ref, name, payload(id)), "NotFound");
    }
  });
});

describe("search:pages", () => {
  test("finds pages of the request's workspace by a word of the title, at most `limit`", async () => {
    const { t, alice, pageId } = await workspaceWithPage("weekly plan");
    const second = idOf(await alice.command(api.pages.create, "create_page", payloads.createPage("plan for launch")));
    await alice.command(api.pages.create, "create_page", payloads.createPage("notes"));
    const bob = caller(t, "bob");
    await bob.command(api.workspaces.create, "create_workspace", payloads.createWorkspace(), { workspace_id: "ws_2" });
    await bob.command(api.pages.create, "create_page", payloads.createPage("bob's plan"), { workspace_id: "ws_2" });
    const hits: Array<{ page_id: string }> = await alice.query(
      api.search.pages,
      "search_pages",
      payloads.searchPages("plan"),
    );
    expect(hits.map((hit) => hit.page_id).sort()).toEqual([pageId, second].sort());
    expect(await alice.query(api.search.pages, "search_pages", payloads.searchPages("plan", 1))).toHaveLength(1);
    expect(await alice.query(api.search.pages, "search_pages", payloads.searchPages("plan", 0))).toEqual([]);
  });

  test.each([
    ["a blank text", payloads.searchPages(" \t"), "ws_1"],
    ["a limit over 100", payloads.searchPages("plan", 101), "ws_1"],
    ["a limit that is not whole", payloads.searchPages("plan", 2.5), "ws_1"],
    ["no workspace in the request", payloads.searchPages("plan"), null],
  ])("refuses %s as Rejected", async (_what, payload, workspace_id) => {
    const { alice } = await workspaceWithPage("weekly plan");
    await expectRefusal(
      alice.query(api.search.pages, "search_pages", payload, {
        request_id: "r",
        trace_id: "t",
        workspace_id,
        idempotency_key: null,
      }),
      "Rejected",
    );
  });
});
