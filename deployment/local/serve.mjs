#!/usr/bin/env node
// A local deployment of the functions in ../convex, for trying them and for end-to-end tests:
//
//     node deployment/local/serve.mjs [--lifetime SECONDS]
//
// It runs the functions' real code on convex-test's in-memory backend (nothing is kept after it stops)
// behind the backend's HTTP interface, on 127.0.0.1 at a port the system chooses, and prints that port
// as the first line of standard output; everything else it says goes to standard error. It stops on
// SIGTERM or SIGINT, or after --lifetime seconds (default 300; 0: only on a signal). When it cannot start
// it says why on standard error and exits with status 1 (2 for a usage error).
//
// Requests: POST /api/mutation or /api/query with {"path":"module:function","args":{...},"format":"json"}
// (args may also come as a one-element array; "format":"convex_encoded_json" decodes the values).
// Replies: 200 {"status":"success","value":...,"logLines":[...]}; 560 {"status":"error","errorMessage",
// "errorData" (a ConvexError's data),"logLines"} when the function fails; a plain-text 4xx for an unknown
// or internal function, a mutation sent as a query or the reverse, or a body that is not such a call.
// Requests are served one at a time, in order of arrival, on HTTP/1.1 with keep-alive.
//
// GET /_control/tables answers every document of every table, {"<table>":[<document>,...],...}, each
// table in the order its documents were made: for tests that compare what two runs left behind.
//
// Identity: "Authorization: Bearer <token>" is taken as proof of an identity whose subject is the
// SHA-256 (hex) of the token and whose token identifier is "local|<subject>"; no Authorization header
// means no identity. The token itself is neither checked nor kept. This is for local use only: anyone
// who can reach the port can be anyone. Another Authorization form gets 401.
import { createHash, randomBytes } from "node:crypto";
import { mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const HERE = dirname(fileURLToPath(import.meta.url));
const ROOT = dirname(HERE);
const FUNCTIONS = join(ROOT, "convex");
const MAX_BODY_BYTES = 16 * 1024 * 1024;
const FUNCTION_PATH = /^([A-Za-z0-9_][A-Za-z0-9_/-]*?)(?:\.js)?:([A-Za-z_][A-Za-z0-9_]*)$/;
const USAGE = "usage: node deployment/local/serve.mjs [--lifetime SECONDS]\n";

function fail(message, status = 1) {
  process.stderr.write(`local deployment: ${message}\n`);
  process.exit(status);
}

function parseOptions(argv) {
  const options = { lifetime: 300 };
  for (let index = 0; index < argv.length; index += 1) {
    const argument = argv[index];
    if (argument === "--help" || argument === "-h") {
      process.stdout.write(USAGE);
      process.exit(0);
    } else if (argument === "--lifetime") {
      const value = Number(argv[index + 1]);
      if (argv[index + 1] === undefined || !Number.isFinite(value) || value < 0) {
        fail(`--lifetime needs a number of seconds, not ${JSON.stringify(argv[index + 1] ?? "")}\n${USAGE}`, 2);
      }
      options.lifetime = value;
      index += 1;
    } else {
      fail(`unknown argument ${JSON.stringify(argument)}\n${USAGE}`, 2);
    }
  }
  return options;
}

/** The module names the CLI would deploy from the functions folder: one dot, not the schema. */
function moduleNames() {
  return readdirSync(FUNCTIONS)
    .filter((file) => /^[^.]+\.(ts|js)$/.test(file) && !/^schema\.(ts|js)$/.test(file))
    .map((file) => file.replace(/\.(ts|js)$/, ""))
    .sort();
}

/** Imports the schema and every module, transpiled and bundled by esbuild (the packages stay outside). */
async function loadFunctions(names) {
  const { build } = await import("esbuild");
  const entry = [
    `export { default as schema } from "./schema";`,
    ...names.map((name, index) => `import * as m${index} from "./${name}";`),
    `export const modules = {${names.map((name, index) => `${JSON.stringify(name)}: m${index}`).join(", ")}};`,
  ].join("\n");
  const built = await build({
    stdin: { contents: entry, resolveDir: FUNCTIONS, loader: "ts", sourcefile: "local-deployment.ts" },
    bundle: true,
    format: "esm",
    platform: "node",
    target: "node20",
    packages: "external",
    write: false,
    logLevel: "silent",
  });
  // Written where the packages resolve from, imported, and removed at once.
  const cache = join(ROOT, "node_modules", ".cache", "varnel-local-deployment");
  mkdirSync(cache, { recursive: true });
  const file = join(cache, `functions-${process.pid}-${randomBytes(4).toString("hex")}.mjs`);
  writeFileSync(file, built.outputFiles[0].text);
  try {
    return await import(pathToFileURL(file).href);
  } finally {
    rmSync(file, { force: true });
  }
}

/** A plain-text reply. */
function text(status, message) {
  return { status, type: "text/plain; charset=utf-8", body: message };
}

/** A JSON reply. */
function json(status, value) {
  return { status, type: "application/json", body: JSON.stringify(value) };
}

class Host {
  constructor(backend, modules, server, tableNames) {
    this.backend = backend;
    this.modules = modules;
    this.convex = server;
    this.tableNames = tableNames;
    this.queue = Promise.resolve();
  }

  /** The identity of a request's Authorization header: null (none), an identity, or a refusal. */
  identityOf(header) {
    if (header === undefined) {
      return { identity: null };
    }
    const match = /^Bearer (.+)$/.exec(header);
    if (match === null) {
      return { refusal: text(401, "only Authorization: Bearer <token> is accepted here") };
    }
    const subject = createHash("sha256").update(match[1], "utf8").digest("hex");
    return { identity: { subject, issuer: "local", tokenIdentifier: `local|${subject}` } };
  }

  /** The public function at `path` of kind `kind` ("mutation" or "query"), or a refusal. */
  functionAt(path, kind) {
    const match = typeof path === "string" ? FUNCTION_PATH.exec(path) : null;
    if (match === null) {
      return { refusal: text(400, `"path" must name a function as module:function`) };
    }
    const module = Object.hasOwn(this.modules, match[1]) ? this.modules[match[1]] : undefined;
    const fn = module !== undefined && Object.hasOwn(module, match[2]) ? module[match[2]] : undefined;
    const registered = fn !== undefined && fn !== null && (fn.isQuery || fn.isMutation || fn.isAction);
    if (!registered || fn.isInternal === true) {
      return { refusal: text(404, `Could not find public function for '${path}'`) };
    }
    const actual = fn.isQuery ? "query" : fn.isMutation ? "mutation" : "action";
    if (actual !== kind) {
      return { refusal: text(400, `${path} is a ${actual}; send it to /api/${actual}`) };
    }
    return { reference: this.convex.makeFunctionReference(`${match[1]}:${match[2]}`) };
  }

  /** Every document of every table, in the order each table's were made, queued behind the calls. */
  tables() {
    const read = async () => {
      const dump = await this.backend.run(async (ctx) => {
        const tables = {};
        for (const table of this.tableNames) {
          tables[table] = await ctx.db.query(table).collect();
        }
        return tables;
      });
      return json(200, this.convex.convexToJson(dump));
    };
    const reply = this.queue.then(read, read);
    this.queue = reply;
    return reply;
  }

  /** The reply to one request; function calls are queued behind each other. */
  answer(method, url, headers, body) {
    if (url === "/_control/tables" && method === "GET") {
      return this.tables();
    }
    if (url !== "/api/mutation" && url !== "/api/query") {
      return Promise.resolve(text(404, "no such route"));
    }
    if (method !== "POST") {
      return Promise.resolve(text(405, "use POST"));
    }
    const kind = url === "/api/mutation" ? "mutation" : "query";
    let call;
    try {
      call = JSON.parse(body.toString("utf8"));
    } catch {
      return Promise.resolve(text(400, "the body is not JSON"));
    }
    if (call === null || typeof call !== "object" || Array.isArray(call)) {
      return Promise.resolve(text(400, 'the body must be {"path":...,"args":...,"format":...}'));
    }
    const found = this.functionAt(call.path, kind);
    if (found.refusal) {
      return Promise.resolve(found.refusal);
    }
    let args = Array.isArray(call.args) && call.args.length === 1 ? call.args[0] : call.args;
    if (args === null || typeof args !== "object" || Array.isArray(args)) {
      return Promise.resolve(text(400, '"args" must be an object or an array of one object'));
    }
    if (call.format === "convex_encoded_json") {
      try {
        args = this.convex.jsonToConvex(args);
      } catch (error) {
        return Promise.resolve(text(400, `"args" is not convex_encoded_json: ${error.message}`));
      }
    } else if (call.format !== undefined && call.format !== "json") {
      return Promise.resolve(text(400, `unsupported format ${JSON.stringify(call.format)}`));
    }
    const who = this.identityOf(headers.authorization);
    if (who.refusal) {
      return Promise.resolve(who.refusal);
    }
    const run = () => this.run(kind, found.reference, args, who.identity);
    const reply = this.queue.then(run, run);
    this.queue = reply;
    return reply;
  }

  /** Runs one function call; its console lines become the reply's logLines. */
  async run(kind, reference, args, identity) {
    const backend = identity === null ? this.backend : this.backend.withIdentity(identity);
    const logLines = [];
    const saved = {};
    for (const level of ["log", "info", "warn", "error", "debug"]) {
      saved[level] = console[level];
      console[level] = (...parts) => logLines.push(`[${level.toUpperCase()}] ${parts.map(String).join(" ")}`);
    }
    try {
      const value = await backend[kind](reference, args);
      return json(200, { status: "success", value: this.convex.convexToJson(value ?? null), logLines });
    } catch (error) {
      const reply = { status: "error", errorMessage: String(error?.message ?? error), logLines };
      if (error !== null && typeof error === "object" && Symbol.for("ConvexError") in error) {
        reply.errorData = this.convex.convexToJson(error.data ?? null);
      }
      return json(560, reply);
    } finally {
      Object.assign(console, saved);
    }
  }
}

async function main() {
  const options = parseOptions(process.argv.slice(2));
  let convexTest;
  let convex;
  try {
    ({ convexTest } = await import("convex-test"));
    const [server, values] = await Promise.all([import("convex/server"), import("convex/values")]);
    convex = { makeFunctionReference: server.makeFunctionReference, ...values };
  } catch (error) {
    fail(`the deployment's packages are not installed (${error.code ?? error.message}); run \`npm ci\` in deployment/`);
  }
  let loaded;
  try {
    loaded = await loadFunctions(moduleNames());
  } catch (error) {
    fail(`cannot load the functions: ${error.message}`);
  }
  // convex-test finds the functions' root by the "_generated" folder among the module paths.
  const modules = { "/convex/_generated/server.js": async () => ({}) };
  for (const [name, module] of Object.entries(loaded.modules)) {
    modules[`/convex/${name}.ts`] = async () => module;
  }
  const host = new Host(convexTest(loaded.schema, modules), loaded.modules, convex, Object.keys(loaded.schema.tables));

  const server = createServer({ keepAlive: true }, (request, response) => {
    const chunks = [];
    let size = 0;
    let refused = false;
    request.on("data", (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES && !refused) {
        // The rest is not read: the answer goes out, then the connection is closed.
        refused = true;
        chunks.length = 0;
        response.writeHead(413, { "Content-Type": "text/plain; charset=utf-8", Connection: "close" });
        response.end("the body is over 16 MiB", () => request.socket.destroy());
      } else if (!refused) {
        chunks.push(chunk);
      }
    });
    request.on("end", () => {
      if (refused) {
        return;
      }
      host.answer(request.method, request.url, request.headers, Buffer.concat(chunks)).then(
        (reply) => {
          response.writeHead(reply.status, reply.status === 560 ? "Function Error" : undefined, {
            "Content-Type": reply.type,
            "Content-Length": Buffer.byteLength(reply.body),
          });
          response.end(reply.body);
        },
        (error) => {
          process.stderr.write(`local deployment: ${error?.stack ?? error}\n`);
          response.writeHead(500, { "Content-Type": "text/plain; charset=utf-8" });
          response.end("internal error of the local deployment");
        },
      );
    });
  });
  server.on("clientError", (_error, socket) => {
    if (socket.writable) {
      socket.end("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nbad request");
    } else {
      socket.destroy();
    }
  });

  const stop = () => {
    server.close();
    server.closeAllConnections();
    process.exit(0);
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
  server.on("error", (error) => fail(`cannot listen on 127.0.0.1: ${error.message}`));
  server.listen(0, "127.0.0.1", () => {
    process.stdout.write(`${server.address().port}\n`);
    if (options.lifetime > 0) {
      setTimeout(stop, options.lifetime * 1000).unref();
    }
  });
}

await main();
