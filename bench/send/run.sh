#!/usr/bin/env bash
# Sending benchmark: COUNT mutations (default 10,000) to the local backend (tests/backend/convex_backend.py),
# the same commands from each client to the same server. One line per run: client, concurrency,
# requests/s (commands/s: a batch of 100 counts 100), CPU ms per command (user+system of the client; on
# the "server, ..." lines, of the server); a ratio line gives the quotient of two rates and its target.
#
# On loopback, at concurrency 1 (one workspace in flight) and 8 (eight, --parallel 8 or eight connections):
#   relay, batched              varnel-relay --send, audit store on disk, as it runs by default: the
#                               ready keyed commands of a workspace in batches (batch:run, --max-batch 100)
#   relay --max-batch 1         the same, each command in a request of its own
#   load generator              bench/send/load.mjs: one request in flight per connection and next to no
#                               work of its own, so its rate is the server's round trip alone
#   --max-batch 1 / generator   the relay sending one by one against that floor (target: at least 0.9)
#   dispatch::Pipeline          a C++ program that drives the library's engine (bench/send_bench.cpp,
#                               built by the bench preset; store on disk)
#   ConvexHttpClient            the official JavaScript client (npm package convex), one mutation each
# Then, at concurrency 1:
#   store on /dev/shm           the batched relay with its store on a memory file system
#   store cost per command      the time per command with the store on disk less that on /dev/shm
# The server's capacity, two clients at once, each at concurrency 8 (16 in all):
#   server, two clients         two official clients; the rate is the server's combined
#   server, two generators      two load generators, which leave the server more of the CPU
# Across a network: a proxy holds each request and each answer 10 ms (tests/backend/convex_backend.py
# --upstream --delay-ms, a 20 ms round trip), VARNEL_BENCH_NET_COUNT commands (default 10,000; the
# official client takes about 4 minutes for them at concurrency 1) into one workspace at concurrency 1 and
# into eight at --parallel 8:
#   20 ms: relay, batched       varnel-relay --send by default
#   20 ms: relay --max-batch 1  each command in a request of its own
#   20 ms: ConvexHttpClient     the official client
#   20 ms: batched / official   the batched relay's rate over the official client's (targets: at least
#                               25 at concurrency 1, 10 at 8)
#
#   bash bench/send/run.sh [COUNT]
# VARNEL_RELAY=FILE measures another varnel-relay binary (an earlier build, for a before/after comparison).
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
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "run.sh: needs node and npm" >&2
  exit 2
fi
(cd "$root" && cmake --preset release >/dev/null && cmake --build build/release --target varnel-relay >/dev/null)
(cd "$root" && cmake --preset bench >/dev/null && cmake --build build/bench --target varnel_send_bench >/dev/null)
engine="$root/build/bench/bench/varnel_send_bench"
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

# The width of the name on every line.
width=26

# measure NAME CONCURRENCY COMMAND...: wall time and the command's CPU time; the rate is left in $rate
# and the command's output in $work/out.
measure() {
  local name="$1" concurrency="$2"
  shift 2
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >"$work/out"
  read -r wall user sys <"$work/time"
  rate=$(awk -v count="$count" -v w="$wall" 'BEGIN { print count / w }')
  awk -v n="$name" -v c="$concurrency" -v count="$count" -v w="$wall" -v u="$user" -v s="$sys" -v width="$width" \
    'BEGIN { printf "%-" width "s %2d  %8.0f req/s  %6.3f ms CPU/req\n", n, c, count / w, (u + s) * 1000 / count }'
}

# all_sent NAME: the node client measured last had every request answered with success.
all_sent() {
  grep -q '"failed":0,' "$work/out" || { echo "run.sh: $1: some requests failed" >&2; exit 1; }
}

# ratio NAME CONCURRENCY RATE OTHER TARGET: RATE / OTHER, beside the least it should be.
ratio() {
  awk -v n="$1" -v c="$2" -v r="$3" -v o="$4" -v t="$5" -v width="$width" \
    'BEGIN { printf "%-" width "s %2d  %8.2f x      (target: at least %s)\n", n, c, r / o, t }'
}

for concurrency in 1 8; do
  measure "relay, batched" "$concurrency" \
    "$relay" --send "$url" --audit "$work/audit-$concurrency.db" --parallel "$concurrency" "$work/lines.jsonl"
  [ "$concurrency" = 1 ] && disk1="$rate"
  measure "relay --max-batch 1" "$concurrency" "$relay" --send "$url" --max-batch 1 \
    --audit "$work/audit-single-$concurrency.db" --parallel "$concurrency" "$work/lines.jsonl"
  single="$rate"
  measure "load generator" "$concurrency" node "$root/bench/send/load.mjs" "$url" "$work/bodies.jsonl" "$concurrency"
  all_sent "load generator"
  ratio "--max-batch 1 / generator" "$concurrency" "$single" "$rate" 0.9
  measure "dispatch::Pipeline" "$concurrency" \
    "$engine" "$url" "$work/lines.jsonl" "$work/engine-$concurrency.db" "$concurrency"
  measure "ConvexHttpClient" "$concurrency" \
    node "$root/bench/send/official_client.mjs" "$url" "$work/bodies.jsonl" "$concurrency"
  all_sent "ConvexHttpClient"
done

# The store's own cost: the same run against a store on disk and on a memory file system.
measure "store on /dev/shm" 1 "$relay" --send "$url" --audit "/dev/shm/varnel-bench-$$.db" "$work/lines.jsonl"
shm1="$rate"
rm -f /dev/shm/varnel-bench-$$.db*
awk -v d="$disk1" -v m="$shm1" -v width="$width" \
  'BEGIN { printf "%-" width "s %2d  %8.3f ms\n", "store cost per command", 1, 1000 * (1 / d - 1 / m) }'

# Capacity: two clients at once, each at concurrency 8; the combined rate is what the server served,
# and the server's own CPU time per request says how far above that it could go (one core is
# 1000 / that many requests per second). The load generators take less of this 2-core machine's CPU
# than the official clients do, so they cap the server less.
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
  awk -v n="$name" -v s="$start" -v e="$end" -v b="$before" -v a="$after" -v count="$count" -v width="$width" \
    'BEGIN { printf "%-" width "s %2d  %8.0f req/s  %6.3f ms CPU/req\n", n, 16, 2 * count / (e - s),
             (a - b) * 1000 / (2 * count) }'
}
capacity "server, two clients" "$root/bench/send/official_client.mjs"
capacity "server, two generators" "$root/bench/send/load.mjs"

# Across a network: the same server behind a proxy that puts a 20 ms round trip between it and the client.
net_count="${VARNEL_BENCH_NET_COUNT:-10000}"
python3 "$root/tests/backend/convex_backend.py" --lifetime 3600 --upstream "$url" --delay-ms 10 >"$work/proxy-port" &
proxy=$!
for _ in $(seq 100); do [ -s "$work/proxy-port" ] && break; sleep 0.1; done
far="http://127.0.0.1:$(head -n 1 "$work/proxy-port")"
count="$net_count"
for workspaces in 1 8; do
  python3 "$root/bench/send/make_lines.py" "$net_count" "$workspaces" | sed "s/\"ws_/\"net${workspaces}_ws_/g" \
    >"$work/net-$workspaces.jsonl"
  "$relay" --convex-body "$work/net-$workspaces.jsonl" >"$work/net-bodies-$workspaces.jsonl"
  measure "20 ms: relay, batched" "$workspaces" "$relay" --send "$far" --audit "$work/net-audit-$workspaces.db" \
    --parallel "$workspaces" "$work/net-$workspaces.jsonl"
  batched="$rate"
  measure "20 ms: relay --max-batch 1" "$workspaces" "$relay" --send "$far" --max-batch 1 \
    --audit "$work/net-audit-single-$workspaces.db" --parallel "$workspaces" "$work/net-$workspaces.jsonl"
  measure "20 ms: ConvexHttpClient" "$workspaces" node "$root/bench/send/official_client.mjs" "$far" \
    "$work/net-bodies-$workspaces.jsonl" "$workspaces"
  all_sent "20 ms: ConvexHttpClient"
  if [ "$workspaces" = 1 ]; then target=25; else target=10; fi
  ratio "20 ms: batched / official" "$workspaces" "$batched" "$rate" "$target"
done
