#!/usr/bin/env python3
"""A local backend for tests and demos: serves /api/mutation and /api/query as the hosted backend's
HTTP interface does, applies each mutation at most once per idempotency key, records what it applied,
and injects faults on request.

    python3 tests/backend/convex_backend.py [--token T] [--tls-cert C --tls-key K] [--lifetime S]

It listens on 127.0.0.1 on a port the system chooses and prints that port as the first line of its
standard output. It stops on SIGTERM, on SIGINT, or after --lifetime seconds (default 300).

Requests: POST {"path":"module:function","args":{...},"format":"json"} (or "convex_encoded_json" with
"args":[{...}]). Replies: 200 {"status":"success","value":...,"logLines":[]}; 560 {"status":"error",
"errorMessage":...,"errorData":...,"logLines":[]} for a function error; a plain-text body with any
other status. With --token, a request without "Authorization: Bearer <token>" gets 401.

A mutation's value is {"seq":N,"path":...,"key":...}: N counts applied mutations from 1. A second
mutation with the key of an applied one (args.idempotency_key, when a string that is not empty) is
not applied again and gets the first one's value.

Control (loopback only, like the rest):
  POST /_control/faults {"faults":[FAULT,...]}  queue faults; each request takes the first queued fault
                                                whose "match" text is in its body (no match: any)
  GET  /_control/applied                        {"applied":[{"seq","path","key","request_id",
                                                "workspace_id","name"},...],"requests":N,"headers":{...}}
FAULT: {"match":"...","count":N (default 1),"action":A,...} with A one of
  "close_before"   close the connection before applying, without an answer
  "close_after"    apply, then close without an answer
  "status"         answer "code" (e.g. 503, 429, 500, 401, 400, 404, 409) with "body" and an optional
                   "retry_after" (seconds), without applying
  "function_error" answer 560 with "message" and an optional "data", without applying
  "bad_reply"      answer 200 with a body that is not JSON, after applying
  "delay"          wait "ms" milliseconds, then apply and answer as usual
"""

import argparse
import http.server
import json
import os
import re
import signal
import socket
import ssl
import sys
import threading
import time

FUNCTION_PATH = re.compile(r"^[A-Za-z0-9_./-]+:[A-Za-z_][A-Za-z0-9_]*$")


class State:
    def __init__(self, token):
        self.token = token
        self.lock = threading.Lock()
        self.applied = []
        self.by_key = {}
        self.faults = []
        self.requests = 0
        self.headers = {}

    def take_fault(self, body):
        with self.lock:
            for fault in self.faults:
                if fault.get("count", 1) > 0 and fault.get("match", "") in body:
                    fault["count"] = fault.get("count", 1) - 1
                    return fault
        return None

    def apply(self, path, args):
        key = args.get("idempotency_key") if isinstance(args, dict) else None
        if not isinstance(key, str) or key == "":
            key = None
        with self.lock:
            if key is not None and key in self.by_key:
                return self.by_key[key]
            seq = len(self.applied) + 1
            value = {"seq": seq, "path": path, "key": key}
            self.applied.append({
                "seq": seq,
                "path": path,
                "key": key,
                "request_id": args.get("request_id"),
                "workspace_id": args.get("workspace_id"),
                "name": args.get("name"),
            })
            if key is not None:
                self.by_key[key] = value
            return value


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes: without this, Nagle and delayed ACKs hold each reply ~40 ms.
    disable_nagle_algorithm = True
    server_version = "local-backend"

    def log_message(self, format, *args):  # no request log: the tests read stdout
        pass

    def reply(self, status, body, content_type="application/json", extra=None):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def reply_json(self, status, value):
        self.reply(status, json.dumps(value, ensure_ascii=False, separators=(",", ":")))

    def drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length).decode("utf-8", errors="replace")

    def do_GET(self):
        state = self.server.state
        if self.path == "/_control/applied":
            with state.lock:
                self.reply_json(200, {"applied": state.applied, "requests": state.requests, "headers": state.headers})
            return
        self.reply(404, "not found", "text/plain")

    def do_POST(self):
        state = self.server.state
        body = self.read_body()
        if self.path == "/_control/faults":
            with state.lock:
                state.faults.extend(json.loads(body)["faults"])
            self.reply_json(200, {"queued": True})
            return
        if self.path not in ("/api/mutation", "/api/query"):
            self.reply(404, "no such route", "text/plain")
            return
        with state.lock:
            state.requests += 1
            state.headers = {
                "content_type": self.headers.get("Content-Type"),
                "client": self.headers.get("Convex-Client"),
                "authorization": self.headers.get("Authorization") is not None,
            }
        if state.token is not None and self.headers.get("Authorization") != "Bearer " + state.token:
            self.reply(401, "invalid credentials", "text/plain")
            return
        fault = state.take_fault(body)
        action = fault.get("action") if fault else None
        if action == "close_before":
            self.drop()
            return
        if action == "status":
            extra = {"Retry-After": str(fault["retry_after"])} if "retry_after" in fault else None
            self.reply(fault["code"], fault.get("body", ""), "text/plain", extra)
            return
        if action == "function_error":
            error = {"status": "error", "errorMessage": fault.get("message", "error"), "logLines": []}
            if "data" in fault:
                error["errorData"] = fault["data"]
            self.reply_json(560, error)
            return
        if action == "delay":
            time.sleep(fault.get("ms", 0) / 1000.0)
        try:
            request = json.loads(body)
            path = request["path"]
            args = request["args"]
            if request.get("format") == "convex_encoded_json":
                args = args[0]
            if not isinstance(path, str) or not FUNCTION_PATH.match(path) or not isinstance(args, dict):
                raise ValueError
        except (ValueError, KeyError, IndexError, TypeError):
            self.reply(400, "malformed request", "text/plain")
            return
        if self.path == "/api/mutation":
            value = state.apply(path, args)
        else:
            with state.lock:
                value = {"path": path, "applied": len(state.applied)}
        if action == "close_after":
            self.drop()
            return
        if action == "bad_reply":
            self.reply(200, "<html>not json</html>", "text/html")
            return
        self.reply_json(200, {"status": "success", "value": value, "logLines": []})


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


def main():
    parser = argparse.ArgumentParser(description="local backend for tests")
    parser.add_argument("--token")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--lifetime", type=float, default=300.0)
    options = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.state = State(options.token)
    if options.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.tls_cert, options.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    timer = threading.Timer(options.lifetime, stop)
    timer.daemon = True
    timer.start()

    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()
    os._exit(0)


if __name__ == "__main__":
    main()
