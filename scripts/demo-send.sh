#!/usr/bin/env bash
# The road of a page, end to end: starts the local deployment (the shipped Convex functions on
# convex-test, deployment/local/serve.mjs) on 127.0.0.1, and with varnel-relay --send creates a
# workspace and a page with a title, saves the page's content, reads the page back with get_page, then
# shows the trail on both sides: the sender's audit store (--list) and the deployment's own records of
# each command (trail:byCommand). The deployment is stopped at the end; the audit store is a temporary
# file. Each step says what it does on stderr; stdout shows the lines sent and the answers, each part
# with a line that says what it shows. It installs what it calls (scripts/install-deps.sh: curl too).
#
#   bash scripts/demo-send.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

log="$(mktemp)"
work="$(mktemp -d)"
deployment=""
cleanup() {
  if [ -n "$deployment" ]; then
    kill "$deployment" 2>/dev/null || true
    wait "$deployment" 2>/dev/null || true
  fi
  rm -rf "$log" "$work"
}
trap cleanup EXIT

# step <what it does> <command...>: runs the command with its output in the log, shown only on failure.
step() {
  echo "demo-send.sh: $1" >&2
  shift
  if ! (cd "$root" && "$@") </dev/null >"$log" 2>&1; then
    cat "$log" >&2
    echo "demo-send.sh: that step failed" >&2
    exit 2
  fi
}
step "checking the dependencies (scripts/install-deps.sh; apt-get if any is missing)" bash scripts/install-deps.sh
step "installing the deployment's packages when needed (scripts/deployment-deps.sh)" bash scripts/deployment-deps.sh
step "configuring build/release (cmake --preset release)" cmake --preset release
step "building varnel-relay (first time: a minute or two)" cmake --build build/release --target varnel-relay
relay="$root/build/release/tools/relay/varnel-relay"
node="$(bash "$root/scripts/node.sh")"

echo "demo-send.sh: starting the local deployment (node deployment/local/serve.mjs)" >&2
"$node" "$root/deployment/local/serve.mjs" --lifetime 120 >"$work/port" 2>"$work/deployment.log" &
deployment=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
port="$(head -n 1 "$work/port")"
if [ -z "$port" ]; then
  cat "$work/deployment.log" >&2
  echo "demo-send.sh: the local deployment did not start" >&2
  exit 2
fi
url="http://127.0.0.1:$port"

# The demo's token: the local deployment takes any bearer token as an identity of its own.
export VARNEL_DEMO_TOKEN="demo-token-$$"
# line <kind> <json of the envelope>: one input line under the demo's context.
line() {
  python3 - "$1" "$2" <<'EOF'
import json, os, sys
kind, envelope = sys.argv[1], json.loads(sys.argv[2])
name = envelope.get("command_id", "query")
context = {"workspace_id": "ws_demo", "request_id": "req_" + name, "trace_id": "trace_" + name,
           "actor_type": "human", "actor_id": "user_1", "source_channel": "cli", "source_client": "varnel-cli",
           "auth_token": os.environ["VARNEL_DEMO_TOKEN"]}
if kind == "command":
    envelope.setdefault("actor", {"actor_type": "human", "actor_id": "user_1"})
    envelope.setdefault("source", {"channel": "cli", "client": "varnel-cli"})
print(json.dumps({"context": context, kind: envelope}, ensure_ascii=False))
EOF
}
# send <file>: prints the lines sent (without the token) and the relay's answers.
send() {
  echo "== varnel-relay --send $url --audit audit.db $(basename "$1")"
  python3 -c 'import json,sys
for text in open(sys.argv[1], encoding="utf-8"):
    request = json.loads(text); request["context"].pop("auth_token", None)
    print("  in : " + json.dumps(request, ensure_ascii=False))' "$1"
  (cd "$work" && "$relay" --send "$url" --audit audit.db --quiet "$1") | sed 's/^/  out: /'
}

{
  line command '{"name":"create_workspace","command_id":"cmd_ws","idempotency_key":"idem_ws","payload":{"type":"CreateWorkspace","name":"演示","slug":"demo"}}'
  line command '{"name":"create_page","command_id":"cmd_page","idempotency_key":"idem_page","target":{"workspace_id":"ws_demo"},"payload":{"type":"CreatePage","title":"第一页"}}'
} >"$work/create.jsonl"
echo "(a workspace, then a page in it: each command's records go into the sender's audit store as Pending"
echo " before it is sent, and become Succeeded with the deployment's answer; \"in\" is the line given to"
echo " varnel-relay without its token, \"out\" its answer, and the summary line comes on stderr)"
send "$work/create.jsonl" | tee "$work/create.out"
page="$(python3 -c 'import json,sys
for text in open(sys.argv[1], encoding="utf-8"):
    if text.startswith("  out: "):
        answer = json.loads(text[7:])
        if answer.get("function") == "pages:create" and answer.get("ok"):
            print(answer["value"]["affected_objects"][0]["object_id"])' "$work/create.out")"
if [ -z "$page" ]; then
  echo "demo-send.sh: the page was not created" >&2
  exit 1
fi
echo

{
  line command '{"name":"documents.save","command_id":"cmd_save","idempotency_key":"idem_save","target":{"workspace_id":"ws_demo","page_id":"'"$page"'"},"payload":{"type":"SavePageContent","page_id":"'"$page"'","workspace_id":"ws_demo","revision":1,"content_json":"{\"type\":\"doc\",\"text\":\"你好\"}","conflict_detection_key":"rev:1"}}'
  line command '{"name":"documents.save","command_id":"cmd_stale","idempotency_key":"idem_stale","target":{"workspace_id":"ws_demo","page_id":"'"$page"'"},"payload":{"type":"SavePageContent","page_id":"'"$page"'","workspace_id":"ws_demo","revision":1,"content_json":"{\"type\":\"doc\"}","conflict_detection_key":"rev:1"}}'
  line query '{"name":"get_page","payload":{"type":"GetPage","page_id":"'"$page"'"}}'
} >"$work/save.jsonl"
echo "(the page's content saved at revision 1, then a second save also based on revision 1, which the"
echo " deployment refuses as a Conflict: the page is at revision 2 by then; then the page read back with"
echo " get_page, a query, which is sent but not stored. The refused line makes varnel-relay exit with 1.)"
send "$work/save.jsonl" || true
echo

echo "== varnel-relay --list --audit audit.db --format table (the sender's outbox and audit store)"
echo "(one row per command sent, with its outcome: Succeeded, or Failed for the refused save; the query"
echo " is not there. --format json, the default in a pipe, gives each command's records in full)"
(cd "$work" && "$relay" --list --audit audit.db --format table) | sed 's/^/  /'
echo
echo "== trail:byCommand on the deployment (its own records, written in each command's transaction)"
echo "(cmd_stale prints {\"command_log\":null,\"domain_event\":null}: a refused command leaves no trail, since"
echo " its transaction was rolled back with everything it wrote)"
for command in cmd_ws cmd_page cmd_save cmd_stale; do
  body='{"path":"trail:byCommand","args":{"workspace_id":"ws_demo","command_id":"'"$command"'"},"format":"json"}'
  printf '  %s: ' "$command"
  curl -sS -H 'Content-Type: application/json' -H "Authorization: Bearer $VARNEL_DEMO_TOKEN" \
    --data "$body" "$url/api/query"
  echo
done
