// A light load generator for measuring the local backend's capacity: sends the bodies of a
// varnel-relay --convex-body output file as POST /api/mutation over `connections` keep-alive
// connections, one request in flight on each, with the headers a client sends. A request counts as
// sent when its answer is a 200 whose body is a success reply; any other answer, or a connection that
// is lost, counts as failed. Prints {"sent":N,"failed":F,"seconds":S}. Its own work per request is a
// write and a scan of the answer, so the server, not this client, is what limits the rate.
//
//   node load.mjs http://127.0.0.1:PORT BODIES.jsonl CONNECTIONS
import { readFileSync } from "node:fs";
import { connect } from "node:net";

const [url, file, connectionsText] = process.argv.slice(2);
const { hostname, port } = new URL(url);
const connections = Number(connectionsText);
const requests = readFileSync(file, "utf8")
  .split("\n")
  .filter((line) => line.length > 0)
  .map((line) => {
    const body = Buffer.from(JSON.stringify(JSON.parse(line).body));
    const head =
      `POST /api/mutation HTTP/1.1\r\nHost: ${hostname}:${port}\r\nContent-Type: application/json\r\n` +
      `Convex-Client: varnel-bench-load\r\nContent-Length: ${body.length}\r\n\r\n`;
    return Buffer.concat([Buffer.from(head, "latin1"), body]);
  });

const success = Buffer.from('{"status":"success"');
let next = 0;
let failed = 0;

// One connection: sends the next request when the answer to the last one has been read in full.
function run() {
  return new Promise((resolve) => {
    const socket = connect({ host: hostname, port: Number(port), noDelay: true });
    let pending = Buffer.alloc(0);
    let waiting = false;
    const sendNext = () => {
      if (next >= requests.length) {
        waiting = false;
        socket.end();
        return;
      }
      waiting = true;
      socket.write(requests[next++]);
    };
    socket.on("connect", sendNext);
    socket.on("data", (chunk) => {
      pending = pending.length === 0 ? chunk : Buffer.concat([pending, chunk]);
      for (;;) {
        const end = pending.indexOf("\r\n\r\n");
        if (end < 0) {
          return;
        }
        const head = pending.subarray(0, end).toString("latin1");
        const length = Number(/\r\ncontent-length: *(\d+)/i.exec(head)?.[1] ?? 0);
        if (pending.length < end + 4 + length) {
          return;
        }
        const body = pending.subarray(end + 4, end + 4 + length);
        if (!head.startsWith("HTTP/1.1 200 ") || body.indexOf(success) !== 0) {
          failed++;
        }
        pending = pending.subarray(end + 4 + length);
        sendNext();
      }
    });
    const finish = () => {
      if (waiting) {
        failed++;
        waiting = false;
      }
      resolve();
    };
    socket.on("error", finish);
    socket.on("close", finish);
  });
}

const started = process.hrtime.bigint();
await Promise.all(Array.from({ length: connections }, run));
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
console.log(JSON.stringify({ sent: next - failed, failed, seconds }));
