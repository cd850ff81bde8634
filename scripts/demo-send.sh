#!/usr/bin/env bash
# Sends examples/requests.jsonl to the local test backend (tests/backend/convex_backend.py) with
# varnel-relay --send, then lists the audit store: the outcomes first, the stored records after. The
# backend listens on 127.0.0.1 at a port of its choosing and is stopped at the end; the audit store is
# a temporary file.
#
#   bash scripts/demo-send.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

log="$(mktemp)"
work="$(mktemp -d)"
backend=""
cleanup() {
  [ -n "$backend" ] && kill "$backend" 2>/dev/null && wait "$backend" 2>/dev/null
  rm -rf "$log" "$work"
}
trap cleanup EXIT

if ! (
  bash "$root/scripts/install-deps.sh" &&
    cd "$root" &&
    cmake --preset release &&
    cmake --build build/release --target varnel-relay
) </dev/null >"$log" 2>&1; then
  cat "$log" >&2
  echo "demo-send.sh: building varnel-relay failed" >&2
  exit 2
fi
relay="$root/build/release/tools/relay/varnel-relay"

python3 "$root/tests/backend/convex_backend.py" --lifetime 120 >"$work/port" &
backend=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
port="$(head -n 1 "$work/port")"
url="http://127.0.0.1:$port"

echo "== varnel-relay --send $url --audit audit.db examples/requests.jsonl"
status=0
(cd "$work" && "$relay" --send "$url" --audit audit.db "$root/examples/requests.jsonl") || status=$?
echo "(exit status $status: 1 means some lines failed, as the example's last lines are meant to)"
echo
echo "== varnel-relay --list --audit audit.db"
(cd "$work" && "$relay" --list --audit audit.db)
