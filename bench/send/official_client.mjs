// The backend's official JavaScript HTTP client as a peer in the sending benchmark: sends the bodies of
// a varnel-relay --convex-body output file through ConvexHttpClient.mutation, `concurrency` at a time
// (skipQueue when more than one, as the client queues mutations otherwise), and prints
// {"sent":N,"failed":F,"seconds":S}.
//
//   NODE_PATH=<folder with node_modules/convex> node official_client.mjs URL BODIES.jsonl CONCURRENCY
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(process.env.CONVEX_MODULES + "/");
const { ConvexHttpClient } = require("convex/browser");
const { makeFunctionReference } = require("convex/server");

const [url, file, concurrencyText] = process.argv.slice(2);
const concurrency = Number(concurrencyText);
const bodies = readFileSync(file, "utf8")
  .split("\n")
  .filter((line) => line.length > 0)
  .map((line) => JSON.parse(line).body);

const client = new ConvexHttpClient(url);
let next = 0;
let failed = 0;
async function worker() {
  while (next < bodies.length) {
    const body = bodies[next++];
    try {
      await client.mutation(makeFunctionReference(body.path), body.args, { skipQueue: concurrency > 1 });
    } catch (error) {
      failed++;
    }
  }
}
const started = process.hrtime.bigint();
await Promise.all(Array.from({ length: concurrency }, worker));
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
console.log(JSON.stringify({ sent: bodies.length, failed, seconds }));
