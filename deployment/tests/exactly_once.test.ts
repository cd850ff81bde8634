// Exactly once on the deployment: a command is deduplicated on its resolved idempotency key, in the
// transaction of its change, and its audit trail is stored in that same transaction.
import { describe, expect, test } from "vitest";
import { api } from "../convex/_generated/api";
import { caller, commandArgs, expectRefusal, holdings, identity, payloads, workspaceWithPage } from "./fixture";

describe("idempotency keys", () => {
  test("a replay (same key, same command) returns the first result and applies nothing", async () => {
    const { t, alice } = await workspaceWithPage();
    const create = commandArgs("create_page", payloads.createPage("一次"), {
      command_id: "cmd_once",
      idempotency_key: "idem_1",
    });
    const first = await alice.as.mutation(api.pages.create, create);
    const before = await holdings(t);
    // A resend under a new request id and trace is still the same command.
    const resend = { ...create, request_id: "req_2", trace_id: "trace_2" };
    expect(await alice.as.mutation(api.pages.create, resend)).toEqual(first);
    expect(await alice.as.mutation(api.pages.create, create)).toEqual(first);
    expect(await holdings(t)).toEqual(before);
  });

  test("a replay of a save does not move the revision again, though the base is stale by then", async () => {
    const { alice, pageId } = await workspaceWithPage();
    const save = commandArgs("documents.save", payloads.save(pageId, 1, "v1"), {
      command_id: "cmd_save",
      idempotency_key: "idem_save",
    });
    const first = await alice.as.mutation(api.documents.updateContent, save);
    expect(await alice.as.mutation(api.documents.updateContent, save)).toEqual(first);
    const content = await alice.query(api.documents.getContent, "documents.content.get", payloads.getContent(pageId));
    expect(content.revision).toBe(2);
  });

  test.each([
    ["another payload", { payload: payloads.createPage("其他") }, "Conflict", /idem_1/],
    ["another command id", { command_id: "cmd_other" }, "Conflict", /idem_1/],
    ["another reason", { reason: "别的理由" }, "Conflict", /idem_1/],
    ["other refs", { refs: ["checklist:c3"] }, "Conflict", /idem_1/],
    // Another name is not this function's: refused before the key is looked up.
    ["another command name", { name: "create_page_v2" }, "Rejected", /"create_page_v2"/],
  ] as const)("the same key with %s is refused as %s and applies nothing", async (_what, change, kind, message) => {
    const { t, alice } = await workspaceWithPage();
    const create = commandArgs("create_page", payloads.createPage("一次"), {
      command_id: "cmd_once",
      idempotency_key: "idem_1",
    });
    await alice.as.mutation(api.pages.create, create);
    const before = await holdings(t);
    const { name, ...commandChange } = change as { name?: string };
    const other = { ...create, name: name ?? create.name, command: { ...create.command, ...commandChange } };
    await expectRefusal(alice.as.mutation(api.pages.create, other), kind, message);
    expect(await holdings(t)).toEqual(before);
  });

  test("a key is the caller's: another member reusing it gets Conflict, not the first result", async () => {
    const { t, alice } = await workspaceWithPage();
    await t.run(async (ctx) => {
      await ctx.db.insert("members", {
        workspace_id: "ws_1",
        member: identity("carol").tokenIdentifier!,
        role: "member",
        added_at: "now",
      });
    });
    const create = commandArgs("create_page", payloads.createPage("一次"), {
      command_id: "cmd_once",
      idempotency_key: "idem_1",
    });
    await alice.as.mutation(api.pages.create, create);
    await expectRefusal(caller(t, "carol").as.mutation(api.pages.create, create), "Conflict", /another caller/);
  });

  test("keys are scoped to the workspace: the same key in two workspaces names two commands", async () => {
    const { t, alice } = await workspaceWithPage();
    await alice.command(api.workspaces.create, "create_workspace", payloads.createWorkspace(), {
      workspace_id: "ws_2",
    });
    for (const workspace_id of ["ws_1", "ws_2"]) {
      const result = await alice.command(api.pages.create, "create_page", payloads.createPage("同名"), {
        command_id: "cmd_same",
        idempotency_key: "idem_same",
        workspace_id,
      });
      expect(result.revision).toBe(1);
    }
    expect((await holdings(t)).pages.map((page) => page.workspace_id).sort()).toEqual(["ws_1", "ws_1", "ws_2"]);
  });

  test("a replay of create_workspace returns its result instead of Conflict", async () => {
    const t = (await workspaceWithPage()).t;
    const alice = caller(t, "alice");
    const create = commandArgs("create_workspace", payloads.createWorkspace(), {
      command_id: "cmd_ws3",
      idempotency_key: "idem_ws3",
      workspace_id: "ws_3",
    });
    const first = await alice.as.mutation(api.workspaces.create, create);
    expect(await alice.as.mutation(api.workspaces.create, create)).toEqual(first);
    await expectRefusal(caller(t, "bob").as.mutation(api.workspaces.create, create), "Conflict");
  });

  test("without a key (null or empty) nothing is remembered, and a resent command id is Conflict", async () => {
    const { t, alice } = await workspaceWithPage();
    for (const idempotency_key of [null, ""]) {
      const create = commandArgs("create_page", payloads.createPage("无键"), {
        command_id: `cmd_nokey_${idempotency_key}`,
        idempotency_key,
      });
      await alice.as.mutation(api.pages.create, create);
      await expectRefusal(alice.as.mutation(api.pages.create, create), "Conflict", /already carried out/);
    }
    const { keys, pages } = await holdings(t);
    expect(keys.map((key) => key.key)).toEqual([]);
    expect(pages).toHaveLength(3);
  });

  test("a refused command stores nothing and leaves its key unused", async () => {
    const { t, alice, pageId } = await workspaceWithPage();
    const stale = commandArgs("documents.save", payloads.save(pageId, 7, "x"), {
      command_id: "cmd_stale",
      idempotency_key: "idem_retry",
    });
    const before = await holdings(t);
    await expectRefusal(alice.as.mutation(api.documents.updateContent, stale), "Conflict");
    expect(await holdings(t)).toEqual(before);
    const trail = await alice.as.query(api.trail.byCommand, { workspace_id: "ws_1", command_id: "cmd_stale" });
    expect(trail).toEqual({ command_log: null, domain_event: null });
    // The key was not used up: the corrected command under it applies.
    const fixed = { ...stale, command: { ...stale.command, payload: payloads.save(pageId, 1, "x") } };
    expect((await alice.as.mutation(api.documents.updateContent, fixed)).revision).toBe(2);
  });
});

describe("the audit trail", () => {
  test("each command stores its command log and domain event records as the sender derives them", async () => {
    const t = (await workspaceWithPage()).t;
    const alice = caller(t, "alice");
    const at = { request_id: "req_1", trace_id: 'trace"1', workspace_id: "ws_1", idempotency_key: "idem_ctx" };
    const args = commandArgs(
      "create_page",
      payloads.createPage("审计"),
      { command_id: "cmd_audit", idempotency_key: "idem_cmd", refs: ["checklist:c3"] },
      at,
    );
    const result = await alice.as.mutation(api.pages.create, args);
    const { command_log, domain_event } = await alice.as.query(api.trail.byCommand, {
      workspace_id: "ws_1",
      command_id: "cmd_audit",
    });
    expect(command_log).toEqual({
      command_log_id: "clog_cmd_audit",
      command_name: "create_page",
      actor_type: "human",
      actor_id: "user_1",
      source: "cli",
      workspace_id: "ws_1",
      target_objects: [{ External: "workspace:ws_1" }],
      payload_summary: 'command=create_page;request_id=req_1;trace_id=trace"1',
      refs_json: '["request:req_1","trace:trace\\"1"]',
      // The context's key, as the sender records it; the command's own key deduplicates.
      idempotency_key: "idem_ctx",
      status: "Succeeded",
      created_at: expect.stringMatching(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/),
      finished_at: command_log?.created_at,
      trace_id: 'trace"1',
      request_id: "req_1",
    });
    expect(domain_event).toEqual({
      event_id: "evt_cmd_audit",
      workspace_id: "ws_1",
      aggregate_type: "workspace",
      aggregate_id: "ws_1",
      event_type: "create_page_requested",
      event_version: 1,
      payload_json:
        '{"request_id":"req_1","trace_id":"trace\\"1","command_id":"cmd_audit","command_name":"create_page"}',
      command_log_id: "clog_cmd_audit",
      actor_type: "human",
      created_at: command_log?.created_at,
      status: "Committed",
      trace_id: 'trace"1',
      request_id: "req_1",
      command_id: "cmd_audit",
    });
    expect(result.event_ids).toEqual(["evt_cmd_audit"]);
    // The identity that acted is kept beside the record.
    const stored = await t.run(async (ctx) => await ctx.db.query("command_log").collect());
    expect(stored.find((row) => row.command_log_id === "clog_cmd_audit")?.caller).toBe(
      identity("alice").tokenIdentifier,
    );
  });

  test("the trail of a workspace is read by its members only", async () => {
    const { t } = await workspaceWithPage();
    const byCommand = { workspace_id: "ws_1", command_id: "cmd_alice_1" };
    expect((await caller(t, "alice").as.query(api.trail.byCommand, byCommand)).command_log?.command_name).toBe(
      "create_workspace",
    );
    await expectRefusal(caller(t, "bob").as.query(api.trail.byCommand, byCommand), "Unauthorized");
    await expectRefusal(t.query(api.trail.byCommand, byCommand), "Unauthorized");
  });
});
