#!/usr/bin/env bash
# Sending benchmark: 10,000 mutations to the local backend from varnel-relay --send (audit store on, on
# disk), from a C++ program that drives the library's engine (dispatch::Pipeline, bench/send_bench.cpp,
# built by the bench preset; store on disk) and from the official JavaScript client (npm package convex,
# ConvexHttpClient), at concurrency 1 and 8, the same bodies to the same server; then the server's
# capacity with two clients at once, and the round trip of a light load generator alone.
# Prints one line per run: client, concurrency, requests/s, CPU ms per request (user+system of the client;
# on the "server, ..." lines, of the server).
#
#   bash bench/send/run.sh [COUNT]
# Then the same clients across a network: a proxy holds each request and each answer 10 ms
# (tests/backend/convex_backend.py --upstream --delay-ms, a 20 ms round trip), VARNEL_BENCH_NET_COUNT
# commands (default 1000) into one workspace at concurrency 1 and into eight at concurrency 8.
# VARNEL_BENCH_BACKEND=FILE runs another version of the local backend script (e.g. an older one from git)
# in place of tests/backend/convex_backend.py, to compare the two on the same machine.
# The npm package is installed into build/bench-npm (never committed).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
count="${1:-10000}"
work="$root/build/bench-send"
rm -rf "$work" && mkdir -p "$work"
backend=""
proxy=""
trap '[ -n "$backend" ] && kill "$backend" 2>/dev/null; [ -n "$proxy" ] && kill "$proxy" 2>/dev/null; true' EXIT

bash "$root/scripts/install-deps.sh" >/dev/null
command -v node >/dev/null && command -v npm >/dev/null || { echo "run.sh: needs node and npm" >&2; exit 2; }
(cd "$root" && cmake --preset release >/dev/null && cmake --build build/release --target varnel-relay >/dev/null)
(cd "$root" && cmake --preset bench >/dev/null && cmake --build build/bench --target varnel_send_bench >/dev/null)
engine="$root/build/bench/bench/varnel_send_bench"
# VARNEL_RELAY names another varnel-relay binary to measure (an earlier build, for a before/after comparison).
relay="${VARNEL_RELAY:-$root/build/release/tools/relay/varnel-relay}"
mkdir -p "$root/build/bench-npm"
[ -d "$root/build/bench-npm/node_modules/convex" ] ||
  (cd "$root/build/bench-npm" && npm install --no-audit --no-fund convex@1.48 >/dev/null)
export CONVEX_MODULES="$root/build/bench-npm/node_modules"

python3 "$root/bench/send/make_lines.py" "$count" >"$work/lines.jsonl"
"$relay" --convex-body "$work/lines.jsonl" >"$work/bodies.jsonl"

python3 "${VARNEL_BENCH_BACKEND:-$root/tests/backend/convex_backend.py}" --lifetime 3600 >"$work/port" &
backend=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(head -n 1 "$work/port")"

# measure NAME CONCURRENCY COMMAND...: wall time and the command's CPU time.
measure() {
  local name="$1" concurrency="$2"
  shift 2
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >/dev/null
  read -r wall user sys <"$work/time"
  rate=$(awk -v count="$count" -v w="$wall" 'BEGIN { print count / w }')
  awk -v n="$name" -v c="$concurrency" -v count="$count" -v w="$wall" -v u="$user" -v s="$sys" \
    'BEGIN { printf "%-22s %2d  %8.0f req/s  %6.3f ms CPU/req\n", n, c, count / w, (u + s) * 1000 / count }'
}

for concurrency in 1 8; do
  measure "varnel-relay --send" "$concurrency" \
    "$relay" --send "$url" --audit "$work/audit-$concurrency.db" --parallel "$concurrency" "$work/lines.jsonl"
  [ "$concurrency" = 1 ] && disk1="$rate"
  measure "dispatch::Pipeline" "$concurrency" "$engine" "$url" "$work/lines.jsonl" "$work/engine-$concurrency.db" "$concurrency"
  measure "ConvexHttpClient" "$concurrency" node "$root/bench/send/official_client.mjs" "$url" "$work/bodies.jsonl" "$concurrency"
done

# The store's own cost: the same run against a store on disk and on a memory file system.
measure "store on /dev/shm" 1 "$relay" --send "$url" --audit "/dev/shm/varnel-bench-$$.db" "$work/lines.jsonl"
shm1="$rate"
rm -f /dev/shm/varnel-bench-$$.db*
# The store's cost per command: the time per command on disk less the time on /dev/shm, at concurrency 1.
awk -v d="$disk1" -v m="$shm1" 'BEGIN { printf "store cost per command  1  %8.3f ms\n", 1000 * (1 / d - 1 / m) }'

# Capacity: two clients at once, each at concurrency 8; the combined rate is what the server served,
# and the server's own CPU time per request says how far above that it could go (one core is
# 1000 / that many requests per second). First two official clients, then two light load generators
# (load.mjs: one request in flight per connection, as the clients; little work of their own, so the
# client CPU they take from this 2-core machine does not cap the server as much).
ticks=$(getconf CLK_TCK)
server_cpu() { awk -v t="$ticks" '{ print ($14 + $15) / t }' "/proc/$backend/stat"; }
capacity() {
  local name="$1" script="$2" before start other end after
  before=$(server_cpu)
  start=$(date +%s.%N)
  node "$script" "$url" "$work/bodies.jsonl" 8 >"$work/a.json" &
  other=$!
  node "$script" "$url" "$work/bodies.jsonl" 8 >"$work/b.json"
  wait "$other"
  end=$(date +%s.%N)
  after=$(server_cpu)
  [ "$(cat "$work/a.json" "$work/b.json" | grep -c '"failed":0,')" = 2 ] ||
    { echo "run.sh: $name: some requests failed" >&2; exit 1; }
  awk -v n="$name" -v s="$start" -v e="$end" -v b="$before" -v a="$after" -v count="$count" \
    'BEGIN { printf "%-22s %2d  %8.0f req/s  %6.3f ms CPU/req\n", n, 16, 2 * count / (e - s), (a - b) * 1000 / (2 * count) }'
}
# The floor at concurrency 1: one light load generator, one request in flight, so that the rate is the
# server's round trip with next to nothing of a client's own.
measure "one generator" 1 node "$root/bench/send/load.mjs" "$url" "$work/bodies.jsonl" 1
capacity "server, two clients" "$root/bench/send/official_client.mjs"
capacity "server, two generators" "$root/bench/send/load.mjs"

# Across a network: the same server behind a proxy that puts a 20 ms round trip between it and the client.
net_count="${VARNEL_BENCH_NET_COUNT:-1000}"
python3 "$root/tests/backend/convex_backend.py" --lifetime 3600 --upstream "$url" --delay-ms 10 >"$work/proxy-port" &
proxy=$!
for _ in $(seq 100); do [ -s "$work/proxy-port" ] && break; sleep 0.1; done
far="http://127.0.0.1:$(head -n 1 "$work/proxy-port")"
count="$net_count"
for workspaces in 1 8; do
  python3 "$root/bench/send/make_lines.py" "$net_count" "$workspaces" | sed "s/\"ws_/\"net${workspaces}_ws_/g" \
    >"$work/net-$workspaces.jsonl"
  "$relay" --convex-body "$work/net-$workspaces.jsonl" >"$work/net-bodies-$workspaces.jsonl"
  measure "20 ms: varnel-relay" "$workspaces" \
    "$relay" --send "$far" --audit "$work/net-audit-$workspaces.db" --parallel "$workspaces" \
    "$work/net-$workspaces.jsonl"
  relay_rate="$rate"
  measure "20 ms: ConvexHttpClient" "$workspaces" node "$root/bench/send/official_client.mjs" "$far" \
    "$work/net-bodies-$workspaces.jsonl" "$workspaces"
  awk -v r="$relay_rate" -v o="$rate" -v c="$workspaces" \
    'BEGIN { printf "20 ms: ratio           %2d  %8.2f x\n", c, r / o }'
done
