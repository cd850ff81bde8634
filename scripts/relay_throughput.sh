#!/usr/bin/env bash
# Throughput of varnel-relay on the sample mix, in one run beside `jq -c .` re-printing the same file
# and beside a floor: reading the file and writing as many bytes as the relay writes. Prints the best of
# N runs of each (seconds), the ratios and the relay's peak memory.
#
# Usage: bash scripts/relay_throughput.sh [lines] [runs]     (defaults: 250000 lines, 5 runs)
# The relay is taken from build/release (cmake --workflow --preset release builds it).
set -euo pipefail
cd "$(dirname "$0")/.."

lines="${1:-250000}"
runs="${2:-5}"
relay=build/release/tools/relay/varnel-relay
[[ -x "$relay" ]] || { echo "relay_throughput.sh: build $relay first (cmake --workflow --preset release)" >&2; exit 2; }
bash scripts/install-deps.sh jq time

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The sample mix: the lines of examples/requests.jsonl that succeed (writes and reads), repeated.
"$relay" examples/requests.jsonl | sed -n 's/^{"line":\([0-9]*\),"ok":true.*/\1p/p' > "$work/ok_lines" || true
sed -n -f "$work/ok_lines" examples/requests.jsonl > "$work/mix"
awk -v lines="$lines" '{ mix[NR] = $0 } END { for (i = 0; i < lines; ++i) print mix[i % NR + 1] }' "$work/mix" > "$work/in.jsonl"
out_bytes="$("$relay" "$work/in.jsonl" | wc -c)"

# best <command...>: the least wall time of $runs runs, in seconds.
best() {
  local least=""
  for ((i = 0; i < runs; ++i)); do
    local start end
    start="$(date +%s.%N)"
    "$@" > /dev/null
    end="$(date +%s.%N)"
    least="$(echo "$start $end ${least:-1e9}" | awk '{ t = $2 - $1; print (t < $3 ? t : $3) }')"
  done
  echo "$least"
}
floor() { cat "$work/in.jsonl" > /dev/null && head -c "$out_bytes" /dev/zero; }

relay_s="$(best "$relay" "$work/in.jsonl")"
jq_s="$(best jq -c . "$work/in.jsonl")"
floor_s="$(best floor)"
peak_kb="$(/usr/bin/time -f %M "$relay" "$work/in.jsonl" 2>&1 > /dev/null | tail -n 1)"

in_bytes="$(wc -c < "$work/in.jsonl")"
awk -v lines="$lines" -v in_b="$in_bytes" -v out_b="$out_bytes" -v r="$relay_s" -v j="$jq_s" -v f="$floor_s" \
    -v peak="$peak_kb" 'BEGIN {
  printf "input: %d lines, %.1f MB; relay output %.1f MB\n", lines, in_b / 1e6, out_b / 1e6
  printf "| run | seconds | MB/s in |\n|---|---|---|\n"
  printf "| varnel-relay | %.3f | %.0f |\n| jq -c . | %.3f | %.0f |\n| floor (read, write as much) | %.3f | %.0f |\n",
         r, in_b / 1e6 / r, j, in_b / 1e6 / j, f, in_b / 1e6 / f
  printf "relay vs jq -c .: %.1fx faster (goal: at least 5x); relay vs floor: %.1fx slower\n", j / r, r / f
  printf "relay peak memory: %.1f MB\n", peak / 1024
}'
