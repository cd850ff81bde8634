// The local deployment over real HTTP: started on 127.0.0.1 at a port it chooses, bounded by its
// lifetime, stopped after the tests.
import { spawn, type ChildProcess } from "node:child_process";
import { createHash } from "node:crypto";
import { Agent, request } from "node:http";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { commandArgs, payloads, queryArgs } from "./fixture";

const SERVE = fileURLToPath(new URL("../local/serve.mjs", import.meta.url));

type Host = { process: ChildProcess; port: number; exited: Promise<number | null>; stderr: () => string };

/** Starts the host with `args` and waits (at most ten seconds) for the port on its first line. */
function start(args: string[] = ["--lifetime", "120"]): Promise<Host> {
  const child = spawn(process.execPath, [SERVE, ...args], { stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr?.on("data", (chunk: Buffer) => (stderr += chunk.toString()));
  const exited = new Promise<number | null>((resolve) => child.on("exit", (code) => resolve(code)));
  return new Promise((resolve, reject) => {
    let stdout = "";
    const timer = setTimeout(() => reject(new Error(`no port within ten seconds; stderr: ${stderr}`)), 10_000);
    child.stdout?.on("data", (chunk: Buffer) => {
      stdout += chunk.toString();
      const newline = stdout.indexOf("\n");
      if (newline >= 0) {
        clearTimeout(timer);
        resolve({ process: child, port: Number(stdout.slice(0, newline)), exited, stderr: () => stderr });
      }
    });
    void exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`exited with ${code} before printing its port; stderr: ${stderr}`));
    });
  });
}

type Reply = { status: number; type: string; text: string; json: () => any; reusedSocket: boolean };

let host: Host | undefined;
const agent = new Agent({ keepAlive: true, maxSockets: 4 });

/** POSTs `body` (a value, sent as JSON, or raw text) to `route` of the host. */
function post(route: string, body: unknown, headers: Record<string, string> = {}, method = "POST"): Promise<Reply> {
  const text = typeof body === "string" ? body : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const sent = request(
      {
        host: "127.0.0.1",
        port: host?.port,
        path: route,
        method,
        agent,
        headers: { "Content-Type": "application/json", ...headers },
      },
      (response) => {
        const chunks: Buffer[] = [];
        response.on("data", (chunk: Buffer) => chunks.push(chunk));
        response.on("end", () => {
          const replyText = Buffer.concat(chunks).toString("utf8");
          resolve({
            status: response.statusCode ?? 0,
            type: String(response.headers["content-type"]),
            text: replyText,
            json: () => JSON.parse(replyText),
            reusedSocket: sent.reusedSocket,
          });
        });
      },
    );
    sent.on("error", reject);
    sent.end(text);
  });
}

const alice = { Authorization: "Bearer token-of-alice" };
const bob = { Authorization: "Bearer token-of-bob" };

function mutation(path: string, args: unknown, headers = alice) {
  return post("/api/mutation", { path, args, format: "json" }, headers);
}

beforeAll(async () => {
  host = await start();
  const created = await mutation(
    "workspaces:create",
    commandArgs("create_workspace", payloads.createWorkspace(), { command_id: "cmd_ws", idempotency_key: "idem_ws" }),
  );
  expect(created.status).toBe(200);
});

afterAll(async () => {
  agent.destroy();
  if (host !== undefined) {
    host.process.kill("SIGTERM");
    expect(await host.exited).toBe(0);
  }
});

describe("the local deployment", () => {
  test("carries out commands and answers queries in the backend's reply form", async () => {
    const created = await mutation(
      "pages:create",
      commandArgs("create_page", payloads.createPage("第一页"), { command_id: "cmd_p1" }),
    );
    expect(created.status).toBe(200);
    expect(created.type).toMatch(/^application\/json/);
    const reply = created.json();
    expect(reply).toEqual({
      status: "success",
      value: {
        ok: true,
        command_id: "cmd_p1",
        event_ids: ["evt_cmd_p1"],
        affected_objects: [{ object_type: "page", object_id: expect.any(String) }],
        revision: 1,
        warnings: [],
      },
      logLines: [],
    });
    const pageId: string = reply.value.affected_objects[0].object_id;
    const got = await post(
      "/api/query",
      { path: "pages:get", args: [queryArgs("get_page", payloads.getPage(pageId))], format: "json" },
      alice,
    );
    expect(got.status).toBe(200);
    expect(got.json().value).toMatchObject({ page_id: pageId, title: "第一页", revision: 1 });
  });

  test("a function's refusal is 560 with its data; a replay gets the first value", async () => {
    const save = (revision: number, key: string) =>
      mutation(
        "pages:create",
        commandArgs("create_page", payloads.createPage(`p${revision}`), {
          command_id: `cmd_${key}`,
          idempotency_key: key,
        }),
      );
    const first = await save(1, "idem_host");
    expect((await save(1, "idem_host")).json()).toEqual(first.json());
    const reused = await save(2, "idem_host");
    expect(reused.status).toBe(560);
    expect(reused.json()).toMatchObject({
      status: "error",
      errorMessage: expect.stringContaining("idem_host"),
      errorData: { kind: "Conflict", message: expect.stringContaining("idem_host") },
      logLines: [],
    });
  });

  test("the bearer token is the identity: no token, or another one, is not alice", async () => {
    const args = commandArgs("create_page", payloads.createPage("x"), { command_id: "cmd_who" });
    for (const headers of [{}, bob]) {
      const refused = await mutation("pages:create", args, headers as typeof alice);
      expect(refused.status).toBe(560);
      expect(refused.json().errorData.kind).toBe("Unauthorized");
    }
    // bob's token makes bob: the workspace he creates is his, and alice is no member of it.
    const subject = createHash("sha256").update("token-of-bob").digest("hex");
    const made = await mutation(
      "workspaces:create",
      commandArgs("create_workspace", payloads.createWorkspace(), { command_id: "cmd_bws", workspace_id: "ws_bob" }),
      bob,
    );
    expect(made.status).toBe(200);
    expect(made.text).not.toContain("token-of-bob");
    expect(made.text).not.toContain(subject);
    const intruding = await mutation(
      "pages:create",
      commandArgs("create_page", payloads.createPage("x"), { command_id: "cmd_in", workspace_id: "ws_bob" }),
    );
    expect(intruding.json().errorData.kind).toBe("Unauthorized");
    const basic = await mutation("pages:create", args, { Authorization: "Basic YWxpY2U6eA==" });
    expect(basic.status).toBe(401);
  });

  test("a -0 sent in JSON reads back as 0; a title over its limit is a refusal with its kind", async () => {
    const created = await mutation(
      "pages:create",
      commandArgs("create_page", payloads.createPage("零"), { command_id: "cmd_zero" }),
    );
    const pageId: string = created.json().value.affected_objects[0].object_id;
    const stats = JSON.stringify({
      path: "documents:updateStats",
      args: commandArgs("documents.stats.update", payloads.stats(pageId, [0, 1, 1, 1, 1]), { command_id: "cmd_z" }),
      format: "json",
    }).replace('"word_count":0', '"word_count":-0');
    expect(stats).toContain('"word_count":-0');
    expect((await post("/api/mutation", stats, alice)).status).toBe(200);
    const got = await post(
      "/api/query",
      { path: "pages:get", args: queryArgs("get_page", payloads.getPage(pageId)) },
      alice,
    );
    expect(got.text).toMatch(/"word_count":0[,}]/);
    expect(got.text).not.toContain("$float");

    const long = await mutation(
      "pages:create",
      commandArgs("create_page", payloads.createPage("t".repeat(1.5 * 1024 * 1024)), { command_id: "cmd_long" }),
    );
    expect(long.status).toBe(560);
    expect(long.json().errorData).toEqual({
      kind: "Rejected",
      message: "title is 1572864 bytes; the limit is 4096 bytes",
    });
  });

  test.each([
    ["an unknown function", "/api/mutation", { path: "pages:rename", args: {} }, 404],
    ["an unknown module", "/api/query", { path: "nothing:here", args: {} }, 404],
    [
      "an internal function",
      "/api/mutation",
      { path: "members:add", args: { workspace_id: "ws_1", token_identifier: "x" } },
      404,
    ],
    ["an export that is no function", "/api/query", { path: "args:nullable", args: {} }, 404],
    ["a mutation sent as a query", "/api/query", { path: "pages:create", args: {} }, 400],
    ["a query sent as a mutation", "/api/mutation", { path: "pages:get", args: {} }, 400],
    ["a path that is no function path", "/api/query", { path: "pages", args: {} }, 400],
    ["args that are no object", "/api/query", { path: "pages:get", args: [1, 2] }, 400],
    ["an unknown format", "/api/query", { path: "pages:get", args: {}, format: "xml" }, 400],
    ["a body that is not JSON", "/api/mutation", "{not json", 400],
    ["a body that is no object", "/api/mutation", "[]", 400],
    ["another route", "/api/action", { path: "pages:get", args: {} }, 404],
  ])("refuses %s with a plain-text %d", async (_what, route, body, status) => {
    const reply = await post(route, body, alice);
    expect(reply.status).toBe(status);
    expect(reply.type).toMatch(/^text\/plain/);
    expect(reply.text.length).toBeGreaterThan(0);
  });

  test("a body over 16 MiB is refused with 413, and the host serves on", async () => {
    const reply = await post("/api/mutation", "x".repeat(16 * 1024 * 1024 + 1), alice);
    expect(reply.status).toBe(413);
    const next = await post(
      "/api/query",
      { path: "pages:get", args: queryArgs("get_page", payloads.getPage("x")) },
      alice,
    );
    expect(next.json().errorData.kind).toBe("NotFound");
  });

  test("arguments the validators refuse are a function error without data", async () => {
    const args = { ...queryArgs("get_page", payloads.getPage("x")), extra: 1 };
    const reply = await post("/api/query", { path: "pages:get", args }, alice);
    expect(reply.status).toBe(560);
    expect(reply.json().status).toBe("error");
    expect(reply.json().errorData).toBeUndefined();
  });

  test("convex_encoded_json arguments in a one-element array are decoded", async () => {
    const args = commandArgs("create_page", payloads.createPage("encoded"), { command_id: "cmd_enc" });
    const reply = await post(
      "/api/mutation",
      { path: "pages:create", args: [args], format: "convex_encoded_json" },
      alice,
    );
    expect(reply.status).toBe(200);
  });

  test("batch:run answers each command as the host answers it alone, in one reply of 200", async () => {
    const create = (id: string, parent: string | null = null) => ({
      path: "pages:create",
      args: commandArgs("create_page", payloads.createPage(id, parent), { command_id: id, idempotency_key: `k_${id}` }),
      format: "json",
    });
    const answer = async (call: ReturnType<typeof create>) => {
      const { logLines: _lines, ...reply } = (await mutation(call.path, call.args)).json();
      return reply;
    };
    const sentAlone = await answer(create("cmd_alone"));
    const orphan = create("cmd_orphan", "no_such_page");
    const batch = await mutation("batch:run", { commands: [create("cmd_alone"), orphan, create("cmd_third")] });
    expect(batch.status).toBe(200);
    const outcomes = batch.json().value;
    expect(outcomes[0]).toEqual(sentAlone);
    expect(outcomes[1]).toEqual(await answer(orphan));
    expect(outcomes[1].errorData.kind).toBe("NotFound");
    expect(outcomes[2]).toMatchObject({ status: "success", value: { command_id: "cmd_third" } });
    expect(outcomes).toHaveLength(3);
  });

  test("requests at once over several connections are served one at a time, each exactly once", async () => {
    const replies = await Promise.all(
      Array.from({ length: 16 }, (_, index) =>
        mutation(
          "pages:create",
          commandArgs("create_page", payloads.createPage(`many ${index}`), { command_id: `cmd_many_${index}` }),
        ),
      ),
    );
    expect(replies.map((reply) => reply.status)).toEqual(Array(16).fill(200));
    const hits = await post(
      "/api/query",
      { path: "search:pages", args: queryArgs("search_pages", payloads.searchPages("many", 100)) },
      alice,
    );
    expect(hits.json().value).toHaveLength(16);
    expect(replies.some((reply) => reply.reusedSocket)).toBe(true);
  });
});

describe("starting and stopping", () => {
  test("a usage error exits with status 2 and says why", async () => {
    const child = spawn(process.execPath, [SERVE, "--lifetime", "soon"], { stdio: ["ignore", "pipe", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (chunk: Buffer) => (stderr += chunk.toString()));
    const code = await new Promise((resolve) => child.on("exit", resolve));
    expect(code).toBe(2);
    expect(stderr).toMatch(/--lifetime/);
  });

  test("the host stops by itself after its lifetime", async () => {
    const short = await start(["--lifetime", "0.2"]);
    expect(await short.exited).toBe(0);
  });
});
