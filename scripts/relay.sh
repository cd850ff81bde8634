#!/usr/bin/env bash
# Runs varnel-relay on the given arguments (files of JSON lines, or standard input; options such as
# --convex-body pass through), after installing the dependencies and building the tool in build/release
# if needed. Build output goes to stderr only on failure, so that stdout is the tool's output alone.
#
#   bash scripts/relay.sh examples/requests.jsonl
#   bash scripts/relay.sh --convex-body examples/requests.jsonl
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! (
  bash "$root/scripts/install-deps.sh" &&
    cd "$root" &&
    cmake --preset release &&
    cmake --build build/release --target varnel-relay
) </dev/null >"$log" 2>&1; then
  cat "$log" >&2
  echo "relay.sh: building varnel-relay failed" >&2
  exit 2
fi

# Not exec: the EXIT trap still removes the log.
status=0
"$root/build/release/tools/relay/varnel-relay" "$@" || status=$?
exit "$status"
