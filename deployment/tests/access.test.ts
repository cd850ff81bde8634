// Who may call what, the fallbacks of both tables, and the argument validators of every function.
import type { FunctionReference } from "convex/server";
import { describe, expect, test } from "vitest";
import { api, internal } from "../convex/_generated/api";
import {
  caller,
  commandArgs,
  context,
  deployment,
  expectInvalidArguments,
  expectRefusal,
  holdings,
  identity,
  payloads,
  queryArgs,
  refusalOf,
  workspaceWithPage,
  type Deployment,
} from "./fixture";

// Every function of both routing tables with a payload it accepts, given the page id of ws_1.
const P = "PAGE";
const mutations: Array<[string, FunctionReference<"mutation">, string, Record<string, unknown>]> = [
  ["workspaces:create", api.workspaces.create, "create_workspace", payloads.createWorkspace()],
  ["pages:create", api.pages.create, "create_page", payloads.createPage("x")],
  ["documents:updateContent", api.documents.updateContent, "documents.save", payloads.save(P, 1, "x")],
  ["documents:updateTitle", api.documents.updateTitle, "documents.title.update", payloads.title(P, "x")],
  ["documents:updateStats", api.documents.updateStats, "documents.stats.update", payloads.stats(P, [1, 1, 1, 1, 1])],
  [
    "documents:updateOptions",
    api.documents.updateOptions,
    "documents.options.update",
    payloads.options(P, { show_toc: true }),
  ],
  ["blocks:insert", api.blocks.insert, "insert_block", payloads.insertBlock(P, null, null, "x")],
  ["blocks:update", api.blocks.update, "update_block", payloads.updateBlock("block_1", "x", null)],
  ["blocks:move", api.blocks.move, "move_block", payloads.moveBlock("block_1", null, null)],
  ["blocks:delete", api.blocks.delete, "delete_block", payloads.deleteBlock("block_1")],
  ["commands:unknown", api.commands.unknown, "rename_page", payloads.title(P, "x")],
];
const queries: Array<[string, FunctionReference<"query">, string, Record<string, unknown>]> = [
  ["pages:get", api.pages.get, "get_page", payloads.getPage(P)],
  ["documents:getMeta", api.documents.getMeta, "documents.meta.get", payloads.getMeta(P)],
  ["documents:getContent", api.documents.getContent, "documents.content.get", payloads.getContent(P)],
  ["blocks:list_by_page", api.blocks.list_by_page, "list_page_blocks", payloads.listBlocks(P)],
  ["search:pages", api.search.pages, "search_pages", payloads.searchPages("x")],
  ["search:blocks", api.search.blocks, "search_blocks", payloads.searchBlocks("x")],
  ["queries:unknown", api.queries.unknown, "get_pages", payloads.getPage(P)],
];

/** `text` with the characters a regular expression gives a meaning escaped. */
function escape(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

function withPage(payload: Record<string, unknown>, pageId: string) {
  return Object.fromEntries(Object.entries(payload).map(([name, value]) => [name, value === P ? pageId : value]));
}

describe("identity and membership", () => {
  test.each(mutations)(
    "%s refuses a caller without an identity, and writes nothing",
    async (_path, ref, name, payload) => {
      const { t, pageId } = await workspaceWithPage();
      const anonymous = caller(t, null);
      await expectRefusal(
        anonymous.command(ref, name, withPage(payload, pageId), { workspace_id: "ws_9" }),
        "Unauthorized",
      );
      const rows = await t.run(async (ctx) => (await ctx.db.query("command_log").collect()).length);
      expect(rows).toBe(2);
    },
  );

  test.each(queries)("%s refuses a caller without an identity", async (_path, ref, name, payload) => {
    const { t, pageId } = await workspaceWithPage();
    await expectRefusal(caller(t, null).query(ref, name, withPage(payload, pageId)), "Unauthorized");
  });

  test.each(mutations.filter(([path]) => !path.startsWith("workspaces:") && !path.startsWith("commands:")))(
    "%s refuses an identity that is not a member of the workspace, whatever the actor says",
    async (_path, ref, name, payload) => {
      const { t, pageId } = await workspaceWithPage();
      // bob names alice's actor and workspace: the identity decides.
      await expectRefusal(
        caller(t, "bob").command(ref, name, withPage(payload, pageId)),
        "Unauthorized",
        /not a member/,
      );
    },
  );

  test.each(queries.filter(([path]) => !path.startsWith("queries:")))(
    "%s refuses a non-member naming the workspace (Unauthorized) and hides the page otherwise (NotFound)",
    async (_path, ref, name, payload) => {
      const { t, pageId } = await workspaceWithPage();
      const bob = caller(t, "bob");
      await expectRefusal(bob.query(ref, name, withPage(payload, pageId)), "Unauthorized");
      const readsPage = Object.values(payload).includes(P) && !name.startsWith("search");
      if (readsPage) {
        await expectRefusal(
          bob.query(ref, name, withPage(payload, pageId), { ...context, workspace_id: null }),
          "NotFound",
        );
      }
    },
  );

  test("a query that names no workspace reads a page of the caller's workspaces", async () => {
    const { alice, pageId } = await workspaceWithPage("无工作区");
    const page = await alice.query(api.pages.get, "get_page", payloads.getPage(pageId), {
      ...context,
      workspace_id: null,
    });
    expect(page.title).toBe("无工作区");
    // A payload workspace is a workspace named too: the caller must be a member of it.
    await expectRefusal(
      alice.query(api.documents.getMeta, "documents.meta.get", payloads.getMeta(pageId, "ws_demo"), {
        ...context,
        workspace_id: null,
      }),
      "Unauthorized",
    );
  });

  test("a member added by the operator may act; members:add is internal and refuses unknown workspaces", async () => {
    const { t, pageId } = await workspaceWithPage();
    expect(
      await t.mutation(internal.members.add, {
        workspace_id: "ws_1",
        token_identifier: identity("bob").tokenIdentifier!,
      }),
    ).toBe(true);
    expect(
      await t.mutation(internal.members.add, {
        workspace_id: "ws_1",
        token_identifier: identity("bob").tokenIdentifier!,
      }),
    ).toBe(false);
    await expectRefusal(t.mutation(internal.members.add, { workspace_id: "ws_x", token_identifier: "x" }), "NotFound");
    const bob = caller(t, "bob");
    const saved = await bob.command(api.documents.updateContent, "documents.save", payloads.save(pageId, 1, "bob's"));
    expect(saved.revision).toBe(2);
  });
});

describe("each function carries out its own name only", () => {
  const routedMutations = mutations.filter(([path]) => path !== "commands:unknown");
  const routedQueries = queries.filter(([path]) => path !== "queries:unknown");
  // Names a misrouting could give: another function's, one that differs in case or space, none.
  const otherNames = (own: string) => [
    own === "create_page" ? "delete_block" : "create_page",
    own.toUpperCase(),
    ` ${own}`,
    "",
  ];

  test.each(routedMutations)(
    "%s refuses a command under another name (Rejected, both names quoted) and writes nothing",
    async (_path, ref, own, payload) => {
      const { t, alice, pageId } = await workspaceWithPage();
      const before = await holdings(t);
      for (const given of otherNames(own)) {
        await expectRefusal(
          alice.command(ref, given, withPage(payload, pageId), { command_id: "cmd_named", idempotency_key: "idem_n" }),
          "Rejected",
          new RegExp(`${escape(JSON.stringify(own))}.*${escape(JSON.stringify(given))}`),
        );
      }
      expect(await holdings(t)).toEqual(before);
      const trail = await alice.as.query(api.trail.byCommand, { workspace_id: "ws_1", command_id: "cmd_named" });
      expect(trail).toEqual({ command_log: null, domain_event: null });
    },
  );

  test.each(routedQueries)(
    "%s refuses a query under another name (Rejected, both names quoted)",
    async (_path, ref, own, payload) => {
      const { alice, pageId } = await workspaceWithPage();
      for (const given of otherNames(own)) {
        await expectRefusal(
          alice.query(ref, given, withPage(payload, pageId)),
          "Rejected",
          new RegExp(`${escape(JSON.stringify(own))}.*${escape(JSON.stringify(given))}`),
        );
      }
    },
  );

  // Every routed function, called as `who` under `name` with its payload.
  type Send = (t: Deployment, who: string | null, name: string, pageId: string) => Promise<unknown>;
  const routed: Array<[string, string, Send]> = [
    ...routedMutations.map(([path, ref, own, payload]): [string, string, Send] => [
      path,
      own,
      (t, who, name, pageId) => caller(t, who).command(ref, name, withPage(payload, pageId)),
    ]),
    ...routedQueries.map(([path, ref, own, payload]): [string, string, Send] => [
      path,
      own,
      (t, who, name, pageId) => caller(t, who).query(ref, name, withPage(payload, pageId)),
    ]),
  ];

  test.each(routed)(
    "%s: no identity is Unauthorized before the name is looked at; the name comes before membership",
    async (_path, own, send) => {
      const { t, pageId } = await workspaceWithPage();
      await expectRefusal(send(t, null, `${own}_v2`, pageId), "Unauthorized");
      // bob is no member of ws_1: a wrong name is refused as such all the same.
      await expectRefusal(send(t, "bob", `${own}_v2`, pageId), "Rejected", /_v2/);
    },
  );

  test("a name too long to repeat is refused by its size", async () => {
    const { alice, pageId } = await workspaceWithPage();
    const long = "n".repeat(2000);
    const refusals = [
      await refusalOf(alice.command(api.pages.create, long, payloads.createPage("x"))),
      await refusalOf(alice.query(api.pages.get, long, payloads.getPage(pageId))),
      await refusalOf(alice.command(api.commands.unknown, long, payloads.createPage("x"))),
      await refusalOf(alice.query(api.queries.unknown, long, null)),
    ];
    for (const refusal of refusals) {
      expect(refusal).toEqual({ kind: "Rejected", message: expect.stringContaining("a name of 2000 bytes") });
      expect(refusal.message).not.toContain("nnnn");
    }
  });
});

describe("no probing: who may not act learns nothing of a workspace's keys and command ids", () => {
  test("a stranger's create_workspace on an existing workspace gets one answer, whatever key or id it sends", async () => {
    const t = deployment();
    const alice = caller(t, "alice");
    await alice.command(api.workspaces.create, "create_workspace", payloads.createWorkspace(), {
      command_id: "cmd_ws",
      idempotency_key: "idem_ws",
    });
    await alice.command(api.pages.create, "create_page", payloads.createPage("p"), {
      command_id: "cmd_page",
      idempotency_key: "idem_page",
    });
    const before = await holdings(t);
    const bob = caller(t, "bob");
    const cases: Array<[string, { command_id: string; idempotency_key: string | null }]> = [
      ["a key used for this very command", { command_id: "cmd_bob", idempotency_key: "idem_ws" }],
      ["a key used for another command", { command_id: "cmd_bob", idempotency_key: "idem_page" }],
      ["a key never used", { command_id: "cmd_bob", idempotency_key: "idem_never" }],
      ["a command id carried out", { command_id: "cmd_ws", idempotency_key: null }],
      ["another command id carried out", { command_id: "cmd_page", idempotency_key: null }],
      ["a command id never used", { command_id: "cmd_never", idempotency_key: null }],
    ];
    for (const [what, parts] of cases) {
      const refusal = await refusalOf(
        bob.command(api.workspaces.create, "create_workspace", payloads.createWorkspace(), parts),
      );
      expect(refusal, what).toEqual({ kind: "Conflict", message: "workspace ws_1 exists" });
    }
    expect(await holdings(t)).toEqual(before);
    // The owner resending its command still gets the replay of its key.
    const replay = await alice.command(api.workspaces.create, "create_workspace", payloads.createWorkspace(), {
      command_id: "cmd_ws",
      idempotency_key: "idem_ws",
    });
    expect(replay.affected_objects).toEqual([{ object_type: "workspace", object_id: "ws_1" }]);
  });

  test("a blank workspace id is Rejected before any lookup, whatever key it sends", async () => {
    const t = deployment();
    const alice = caller(t, "alice");
    for (const idempotency_key of ["idem_blank", null]) {
      await expectRefusal(
        alice.command(api.workspaces.create, "create_workspace", payloads.createWorkspace(), {
          workspace_id: " ",
          idempotency_key,
        }),
        "Rejected",
        /not blank/,
      );
    }
  });

  test.each(mutations.filter(([path]) => !path.startsWith("workspaces:") && !path.startsWith("commands:")))(
    "%s: a non-member gets one answer for a used and an unused key and command id",
    async (_path, ref, name, payload) => {
      const { t, alice, pageId } = await workspaceWithPage();
      await alice.command(api.pages.create, "create_page", payloads.createPage("p"), {
        command_id: "cmd_used",
        idempotency_key: "idem_used",
      });
      const bob = caller(t, "bob");
      const used = await refusalOf(
        bob.command(ref, name, withPage(payload, pageId), { command_id: "cmd_used", idempotency_key: "idem_used" }),
      );
      const unused = await refusalOf(
        bob.command(ref, name, withPage(payload, pageId), { command_id: "cmd_new", idempotency_key: "idem_new" }),
      );
      expect(used.kind).toBe("Unauthorized");
      expect(unused).toEqual(used);
    },
  );

  test("trail:byCommand answers a non-member alike for a command id carried out and one never used", async () => {
    const { t } = await workspaceWithPage();
    const bob = caller(t, "bob");
    const carried = await refusalOf(
      bob.as.query(api.trail.byCommand, { workspace_id: "ws_1", command_id: "cmd_alice_1" }),
    );
    const never = await refusalOf(bob.as.query(api.trail.byCommand, { workspace_id: "ws_1", command_id: "cmd_never" }));
    expect(carried.kind).toBe("Unauthorized");
    expect(never).toEqual(carried);
  });
});

describe("the fallbacks", () => {
  test("commands:unknown refuses every command, naming it, and stores nothing", async () => {
    const { t, alice } = await workspaceWithPage();
    for (const name of ["rename_page", "Create_Page", " create_page"]) {
      await expectRefusal(
        alice.command(api.commands.unknown, name, payloads.createPage("x"), { idempotency_key: "idem_u" }),
        "Rejected",
        new RegExp(JSON.stringify(name)),
      );
    }
    await expectRefusal(alice.command(api.commands.unknown, "typo", null), "Rejected", /typo/);
    expect(await t.run(async (ctx) => (await ctx.db.query("pages").collect()).length)).toBe(1);
  });

  test("queries:unknown refuses every query, naming it", async () => {
    const { alice } = await workspaceWithPage();
    await expectRefusal(
      alice.query(api.queries.unknown, "pages:get", payloads.getPage("x")),
      "Rejected",
      /"pages:get"/,
    );
    await expectRefusal(alice.query(api.queries.unknown, "create_page", null), "Rejected", /create_page/);
  });
});

describe("argument validators", () => {
  test.each(mutations)("%s refuses an extra or a missing member, at each level", async (_path, ref, name, payload) => {
    const t = deployment().withIdentity(identity("alice"));
    const good = commandArgs(name, payload, { command_id: "cmd_v" });
    const { actor, ...withoutActor } = good;
    const { refs: _refs, ...commandWithoutRefs } = good.command;
    const { type: _type, ...payloadWithoutType } = payload;
    const cases: Array<[Record<string, unknown>, RegExp | null]> = [
      [{ ...good, extra: 1 }, /extra/],
      [withoutActor, /actor/],
      [{ ...good, actor: { ...actor, role: "admin" } }, /role/],
      [{ ...good, command: commandWithoutRefs }, /refs/],
      [{ ...good, command: { ...good.command, dry_run: false } }, /dry_run/],
      // Inside the payload's union with null the message names no member.
      [{ ...good, command: { ...good.command, payload: { ...payload, extra: true } } }, null],
      [{ ...good, command: { ...good.command, payload: payloadWithoutType } }, null],
      [{ ...good, kind: "query" }, /`command`/],
      [{ ...good, idempotency_key: undefined }, /idempotency_key/],
    ];
    for (const [args, member] of cases) {
      await expectInvalidArguments(t.mutation(ref, args), member ?? undefined);
    }
  });

  test.each(queries)("%s refuses an extra or a missing member, at each level", async (_path, ref, name, payload) => {
    const t = deployment().withIdentity(identity("alice"));
    const good = queryArgs(name, payload);
    const { source, ...withoutSource } = good;
    const cases: Array<[Record<string, unknown>, RegExp | null]> = [
      [{ ...good, extra: 1 }, /extra/],
      [withoutSource, /source/],
      [{ ...good, source: { ...source, version: 2 } }, /version/],
      [{ ...good, query: { payload, name } }, /name/],
      [{ ...good, query: { payload: { ...payload, extra: true } } }, null],
      [{ ...good, kind: "command" }, /`query`/],
    ];
    for (const [args, member] of cases) {
      await expectInvalidArguments(t.query(ref, args), member ?? undefined);
    }
  });

  test("a payload record other than the function's is refused; a missing payload is Rejected, naming the record", async () => {
    const { alice, pageId } = await workspaceWithPage();
    await expectInvalidArguments(
      alice.command(api.documents.updateTitle, "documents.title.update", payloads.createPage("x")),
    );
    await expectInvalidArguments(alice.query(api.documents.getMeta, "documents.meta.get", payloads.getPage(pageId)));
    await expectRefusal(
      alice.command(api.documents.updateTitle, "documents.title.update", null),
      "Rejected",
      /UpdatePageTitle/,
    );
    await expectRefusal(alice.query(api.pages.get, "get_page", null), "Rejected", /GetPage/);
  });
});
