"""Writes N command lines for the sending benchmark: in W workspaces (default 8), a key per command.

    make_lines.py N [W]
"""
import json
import sys

count = int(sys.argv[1])
workspaces = int(sys.argv[2]) if len(sys.argv) > 2 else 8
for i in range(count):
    context = {"deployment_id": "dep_1", "project_id": "proj_1", "workspace_id": "ws_%d" % (i % workspaces),
               "request_id": "req_%d" % i, "trace_id": "trace_%d" % i, "actor_type": "human",
               "actor_id": "user_1", "session_id": "session_1", "tenant_id": "tenant_1",
               "source_channel": "cli", "source_client": "varnel-cli", "idempotency_key": "idem_%d" % i}
    command = {"name": "create_page", "command_id": "cmd_%d" % i,
               "actor": {"actor_type": "human", "actor_id": "user_1"},
               "source": {"channel": "cli", "client": "varnel-cli"},
               "payload": {"type": "CreatePage", "title": "第 %d 页" % i}}
    print(json.dumps({"context": context, "command": command}, ensure_ascii=False))
