#!/usr/bin/env bash
# Runs varnel-relay on the given arguments (files of JSON lines, or standard input; options such as
# --convex-body pass through), after installing the dependencies and building the tool in build/release
# if needed. Each step says what it does in one line on stderr; the output of the steps goes to stderr
# only on failure, so that stdout is the tool's output alone.
#
#   bash scripts/relay.sh examples/requests.jsonl
#   bash scripts/relay.sh --convex-body examples/requests.jsonl
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
# step <what it does> <command...>: runs the command with its output in the log.
step() {
  echo "relay.sh: $1" >&2
  shift
  if ! (cd "$root" && "$@") </dev/null >"$log" 2>&1; then
    cat "$log" >&2
    echo "relay.sh: building varnel-relay failed" >&2
    exit 2
  fi
}
step "checking the dependencies (scripts/install-deps.sh; apt-get if any is missing)" \
  bash "$root/scripts/install-deps.sh"
step "configuring build/release (cmake --preset release)" cmake --preset release
step "building varnel-relay (first time: a minute or two)" cmake --build build/release --target varnel-relay

# Not exec: the EXIT trap still removes the log.
status=0
"$root/build/release/tools/relay/varnel-relay" "$@" || status=$?
exit "$status"
