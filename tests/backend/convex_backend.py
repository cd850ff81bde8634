#!/usr/bin/env python3
"""The benchmark's server, and the transport's test server: a stand-in for a deployment that serves
/api/mutation and /api/query as the hosted backend's HTTP interface does, applies each mutation at most
once under the functions' rule for idempotency keys, records what it applied, and injects faults on
request. With --upstream it applies nothing itself: it is a fault-injecting proxy in front of a real
deployment (the local one, deployment/local/serve.mjs), so that tests of lost replies, refusals and slow
answers see the functions' own rule for exactly once.

    python3 tests/backend/convex_backend.py [--token T] [--tls-cert C --tls-key K] [--lifetime S]
                                             [--upstream http://127.0.0.1:PORT [--delay-ms D]]

It listens on 127.0.0.1 on a port the system chooses and prints that port as the first line of its
standard output. It stops on SIGTERM, on SIGINT, or after --lifetime seconds (default 300).

Requests: POST {"path":"module:function","args":{...},"format":"json"} (or "convex_encoded_json" with
"args":[{...}]). Replies: 200 {"status":"success","value":...,"logLines":[]}; 560 {"status":"error",
"errorMessage":...,"errorData":...,"logLines":[]} for a function error; a plain-text body with any
other status. With --token, a request without "Authorization: Bearer <token>" gets 401.

Without --upstream, a mutation's value is {"seq":N,"path":...,"key":...}: N counts applied mutations
from 1. The key is the one the arguments carry: args.command.idempotency_key when args has "command"
(arguments form 1: the request's resolved key), else args.idempotency_key (the payload JSON alone); a
string that is not empty, else none. As the deployment's functions do, a key belongs to a workspace (the
command's resolved workspace, else the arguments' workspace_id) and a caller (the Authorization header):
the same command again under a key used in that workspace by that caller is not applied again and gets
the first one's value; another command under it is refused as a Conflict (560 with errorData
{"kind":"Conflict",...}); the same key in another workspace or from another caller is a key of its own.
"The same command" is the same name and the same "command" member (in the payload form, the same name).

The mutation "batch:run" (without --upstream) applies an ordered batch of keyed commands in one request:
args {"commands":[ITEM,...]}, each ITEM the body of that command's own call, {"path":"module:function",
"args":{...},"format":"json"} (its args taken as they stand: an item's "format" is not read). Its value
is [OUTCOME,...], one per item in order, each the answer that call alone would get:
{"status":"success","value":V} or {"status":"error","errorMessage":M,"errorData":D}. The batch as a
whole is refused as a function error (560, errorData {"kind":"Rejected",...}), nothing of it applied,
when "commands" is not a list, when it holds more than 100 items, or when the strings inside the items
(every string value at any depth, member names not counted) are more than 4194304 UTF-8 bytes together
(a lone surrogate counts 3); "commands":[] answers []. Then each item on its own, in order (a refused
item does not stop the next): an item that is not an object, whose path is "batch:run" or not a function
path, whose args is not an object, or that carries no key (args.command.idempotency_key missing, not a
string or empty; in the payload form args.idempotency_key, the key a single call of that form carries) is refused with errorData
{"kind":"Rejected","message":M}; any other is applied as the single mutation of that path would be (the
same key rule, the same value; a Conflict is that item's error outcome) and is an entry of its own in
/_control/applied, under its own path. The batch's request is a request like any other: without the
token it gets 401, a fault whose "match" is in its body applies to it whole ("close_after": every item
applied, no answer; "bad_reply": applied, a body that is not JSON; "delay": applied after the wait;
"status", "function_error", "close_before": none applied), and with --upstream it is forwarded as it is.

With --upstream URL (plain HTTP on 127.0.0.1 only), every /api/ request that no fault answers is
forwarded to URL with its body, Authorization and Convex-Client headers, one connection per request, and
the upstream's answer is passed on as it came, or as the fault says ("close_after": the upstream applied
it, the client gets no answer; "bad_reply": the upstream applied it, the client gets a body that is not
JSON; "delay": forwarded after the wait). --delay-ms D holds each request D milliseconds before it is
forwarded and each answer D milliseconds before it is passed back: a round trip of 2D between the client
and the deployment, as a nearby region would put there (for the sending benchmark across a network).

Control (loopback only, like the rest):
  POST /_control/faults {"faults":[FAULT,...]}  queue faults; each request takes the first queued fault
                                                whose "match" text is in its body (no match: any)
  GET  /_control/applied                        {"applied":[{"seq","path","key","request_id",
                                                "workspace_id","name","command"},...],"requests":N,
                                                "queries":[{"path","query"},...],"headers":{...}}
                                                ("command": args.command as applied, null in the
                                                payload form; "queries": each query served, with
                                                args.query, null in the payload form); with
                                                --upstream, "applied" and "queries" stay empty and
                                                "forwarded" counts the requests passed on
FAULT: {"match":"...","count":N (default 1),"action":A,...} with A one of
  "close_before"   close the connection before applying, without an answer
  "close_after"    apply, then close without an answer
  "status"         answer "code" (e.g. 503, 429, 500, 401, 400, 404, 409) with "body" and an optional
                   "retry_after" (seconds), without applying
  "function_error" answer 560 with "message" and an optional "data", without applying
  "bad_reply"      answer 200 with a body that is not JSON, after applying
  "delay"          wait "ms" milliseconds, then apply and answer as usual
A FAULT that is not of this shape is refused with 400 and nothing of that request is queued.

HTTP: one event loop serves every connection (no thread per request), HTTP/1.1 with keep-alive and
requests in a row on one connection, bodies by Content-Length; a request it cannot parse (a bad request
line or header, a chunked body, a head over 64 KiB or a body over 64 MiB) gets a 4xx answer and the
connection is closed. Each answer goes out in one write, with TCP_NODELAY.
"""

import argparse
import asyncio
import email.utils
import hashlib
import http
import json
import os
import re
import signal
import socket
import ssl
import sys
import time
import traceback

FUNCTION_PATH = re.compile(r"[A-Za-z0-9_./-]+:[A-Za-z_][A-Za-z0-9_]*")


def contract_batch():
    """The batch function and its bounds, as the sender and the deployment's functions hold them: the
    "batch" member of deployment/contract.json."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deployment", "contract.json")
    with open(path, encoding="utf-8") as contract:
        batch = json.load(contract)["batch"]
    return batch["function"], batch["max_commands"], batch["max_bytes"]


BATCH_PATH, BATCH_ITEMS, BATCH_STRING_BYTES = contract_batch()
API_ROUTES = ("/api/mutation", "/api/query")
MAX_HEAD_BYTES = 64 * 1024
MAX_BODY_BYTES = 64 * 1024 * 1024
REASONS = {status.value: status.phrase for status in http.HTTPStatus}
REASONS[560] = "Function Error"
TEXT = "text/plain"
JSON = "application/json"
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"
READ_BYTES = 64 * 1024


def dump_json(value):
    """The compact JSON of `value` as UTF-8; a lone surrogate (from a \\ud800 escape) stays escaped."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        return json.dumps(value, separators=(",", ":")).encode("ascii")


class Clock:
    """The Date header's value, made once a second."""

    def __init__(self):
        self.second = -1
        self.text = ""

    def now(self):
        second = int(time.time())
        if second != self.second:
            self.second = second
            self.text = email.utils.formatdate(second, usegmt=True)
        return self.text


CLOCK = Clock()


def response(status, body, content_type, extra=(), close=False):
    """One whole HTTP/1.1 answer: status line, headers and body in one bytes object."""
    head = "HTTP/1.1 %d %s\r\nServer: local-backend\r\nDate: %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n" % (
        status, REASONS.get(status, ""), CLOCK.now(), content_type, len(body))
    for name, value in extra:
        head += "%s: %s\r\n" % (name, value)
    if close:
        head += "Connection: close\r\n"
    return b"".join((head.encode("latin-1"), b"\r\n", body))


class BadRequest(Exception):
    """A request this server cannot parse; the text says why, the status is 400 unless given."""

    def __init__(self, message, status=400):
        super().__init__(message)
        self.status = status


class Request:
    """A parsed request head, and its body once it has arrived."""

    __slots__ = ("method", "target", "headers", "keep_alive", "expect_continue", "body_start", "length", "body")

    def __init__(self, method, target, headers, keep_alive, expect_continue, body_start, length):
        self.method = method
        self.target = target
        self.headers = headers
        self.keep_alive = keep_alive
        self.expect_continue = expect_continue
        self.body_start = body_start
        self.length = length
        self.body = b""


def head_end(buffer):
    """(end of the head, start of the body) in `buffer`, or (-1, -1) while the blank line has not come.
    Lines end in CRLF or, leniently, in a bare LF."""
    crlf = buffer.find(b"\n\r\n")
    lf = buffer.find(b"\n\n")
    if crlf < 0 and lf < 0:
        return -1, -1
    if lf < 0 or 0 <= crlf < lf:
        return crlf, crlf + 3
    return lf, lf + 2


def parse_head(head, body_start):
    """The Request of a head (request line and header lines, without the blank line); BadRequest when it
    is malformed or asks for what this server does not do."""
    lines = head.decode("latin-1").split("\n")
    parts = lines[0].rstrip("\r").split(" ")
    if len(parts) != 3 or not parts[0].isalpha() or not parts[1].startswith("/"):
        raise BadRequest("bad request line")
    method, target, version = parts
    if version not in ("HTTP/1.1", "HTTP/1.0"):
        raise BadRequest("unsupported HTTP version", 505)
    headers = {}
    for line in lines[1:]:
        line = line.rstrip("\r")
        if not line:
            continue
        name, colon, value = line.partition(":")
        if not colon or not name or name != name.strip() or line[0] in " \t":
            raise BadRequest("bad header line")
        name = name.lower()
        value = value.strip()
        if name in headers:
            if name == "content-length" and headers[name] != value:
                raise BadRequest("conflicting Content-Length")
            continue
        headers[name] = value
    if "transfer-encoding" in headers:
        raise BadRequest("chunked or encoded bodies are not accepted; send Content-Length")
    length_text = headers.get("content-length", "0")
    if not (length_text.isascii() and length_text.isdigit()):
        raise BadRequest("bad Content-Length")
    length = int(length_text)
    if length > MAX_BODY_BYTES:
        raise BadRequest("body too large", 413)
    tokens = {token.strip().lower() for token in headers.get("connection", "").split(",")}
    keep_alive = "close" not in tokens if version == "HTTP/1.1" else "keep-alive" in tokens
    expect_continue = version == "HTTP/1.1" and headers.get("expect", "").lower() == "100-continue"
    return Request(method, target, headers, keep_alive, expect_continue, body_start, length)


def string_bytes(value):
    """The UTF-8 bytes of the strings in `value`: its string values at any depth, not its member names; a
    lone surrogate counts 3, as in TextEncoder's output."""
    total = 0
    stack = [value]
    while stack:
        item = stack.pop()
        if isinstance(item, str):
            total += len(item) if item.isascii() else len(item.encode("utf-8", "surrogatepass"))
        elif isinstance(item, dict):
            stack.extend(item.values())
        elif isinstance(item, list):
            stack.extend(item)
    return total


def rejected(message):
    """The errorData of a refusal of the kind Rejected."""
    return {"kind": "Rejected", "message": message}


def error_outcome(data):
    """The JSON of a batch item's error outcome with the refusal `data`."""
    return dump_json({"status": "error", "errorMessage": data["message"], "errorData": data})


def batch_item_refusal(index, item):
    """Why the item at `index` of a batch is not applied, or None when it is a keyed command's call."""
    if not isinstance(item, dict):
        return "item %d is not a function call" % index
    path = item.get("path")
    if path == BATCH_PATH:
        return "item %d: a batch does not hold %s" % (index, BATCH_PATH)
    if not isinstance(path, str) or not FUNCTION_PATH.fullmatch(path):
        return "item %d: its path is not a function path" % index
    args = item.get("args")
    if not isinstance(args, dict):
        return "item %d: its args is not an object" % index
    command = args.get("command")
    key = command.get("idempotency_key") if isinstance(command, dict) else args.get("idempotency_key")
    if not isinstance(key, str) or key == "":
        return "item %d: its command carries no idempotency key" % index
    return None


def check_faults(faults):
    """The faults of a control request, each with its "match" and "count" filled in; ValueError when one
    is not a FAULT."""
    if not isinstance(faults, list):
        raise ValueError('"faults" must be a list')
    checked = []
    for fault in faults:
        if not isinstance(fault, dict):
            raise ValueError("a fault must be an object")
        fault = dict(fault)
        fault.setdefault("match", "")
        fault.setdefault("count", 1)
        action = fault.get("action")
        if not isinstance(fault["match"], str):
            raise ValueError('"match" must be a string')
        if not isinstance(fault["count"], int) or isinstance(fault["count"], bool):
            raise ValueError('"count" must be an integer')
        if action == "status":
            code = fault.get("code")
            if not isinstance(code, int) or isinstance(code, bool) or not 100 <= code <= 999:
                raise ValueError('"code" must be an HTTP status')
            if not isinstance(fault.get("body", ""), str):
                raise ValueError('"body" must be a string')
        elif action == "delay":
            ms = fault.get("ms", 0)
            if not isinstance(ms, (int, float)) or isinstance(ms, bool) or ms < 0:
                raise ValueError('"ms" must be a number of milliseconds')
        elif action not in ("close_before", "close_after", "function_error", "bad_reply"):
            raise ValueError("unknown action %r" % (action,))
        if fault["count"] > 0:
            checked.append(fault)
    return checked


class State:
    """What the server has applied and been asked, and the queued faults."""

    def __init__(self, token, upstream=None, delay=0.0):
        self.authorization = None if token is None else "Bearer " + token
        # (host, port) of the deployment requests are forwarded to, or None: this server applies them.
        self.upstream = upstream
        # Seconds each forwarded request, and each answer passed back, is held.
        self.delay = delay
        # The forwarding tasks not ended yet.
        self.forwarding = set()
        self.forwarded = 0
        # (seq, path, key, request_id, workspace_id, name, command) per applied mutation, in order.
        self.applied = []
        # (path, query) per query served, in order.
        self.queries = []
        # (workspace, caller, key) -> (what makes the command the same, the JSON of the value it got)
        self.by_key = {}
        self.faults = []
        self.requests = 0
        self.headers = {}

    def take_fault(self, body):
        """The first queued fault whose "match" is in `body`, used up once; None when there is none."""
        for index, fault in enumerate(self.faults):
            if fault["match"] in body:
                fault["count"] -= 1
                if fault["count"] <= 0:
                    del self.faults[index]
                return fault
        return None

    def apply(self, path, args, authorization):
        """Applies a mutation at most once per key of its workspace and caller: (True, the JSON of its
        value), or (False, the errorData of a Conflict) for another command under a used key."""
        command = args.get("command")
        form1 = isinstance(command, dict)
        key = command.get("idempotency_key") if form1 else args.get("idempotency_key")
        if not isinstance(key, str) or key == "":
            key = None
        scope = None
        same = None
        if key is not None:
            workspace = command.get("workspace_id") if form1 else args.get("workspace_id")
            # Only a digest of the credential is kept, never the credential itself.
            caller = hashlib.sha256((authorization or "").encode("utf-8", "replace")).hexdigest()
            scope = (json.dumps(workspace), caller, key)
            same = json.dumps({"name": args.get("name"), "command": command if form1 else None}, sort_keys=True)
            used = self.by_key.get(scope)
            if used is not None:
                if used[0] == same:
                    return True, used[1]
                return False, {"kind": "Conflict", "message": "idempotency key %s was used for another command" % key}
        seq = len(self.applied) + 1
        value = dump_json({"seq": seq, "path": path, "key": key})
        self.applied.append((seq, path, key, args.get("request_id"), args.get("workspace_id"), args.get("name"),
                             command if form1 else None))
        if scope is not None:
            self.by_key[scope] = (same, value)
        return True, value

    def run_batch(self, args, authorization, body_bytes):
        """Applies the items of a batch in order, each on its own: (True, the JSON of the list of their
        outcomes), or (False, the errorData of the batch's refusal) with none of them applied.
        `body_bytes` is the request body's length."""
        items = args.get("commands")
        if not isinstance(items, list):
            return False, rejected('"commands" must be a list of function calls')
        if len(items) > BATCH_ITEMS:
            return False, rejected("the batch holds %d commands; the limit is %d" % (len(items), BATCH_ITEMS))
        # A string's JSON text is no shorter than its UTF-8 bytes, and a byte of the body decodes into at
        # most three: a body of up to a third of the limit cannot hold too many.
        if body_bytes * 3 > BATCH_STRING_BYTES:
            size = string_bytes(items)
            if size > BATCH_STRING_BYTES:
                return False, rejected("the batch's strings are %d bytes; the limit is %d bytes"
                                       % (size, BATCH_STRING_BYTES))
        outcomes = []
        for index, item in enumerate(items):
            refusal = batch_item_refusal(index, item)
            if refusal is not None:
                outcomes.append(error_outcome(rejected(refusal)))
                continue
            applied, value = self.apply(item["path"], item["args"], authorization)
            outcomes.append(b'{"status":"success","value":%s}' % value if applied else error_outcome(value))
        return True, b"[" + b",".join(outcomes) + b"]"

    def serve_query(self, path, args):
        """Records a query; the JSON of its value."""
        query = args.get("query")
        self.queries.append((path, query if isinstance(query, dict) else None))
        return dump_json({"path": path, "applied": len(self.applied)})

    def report(self):
        names = ("seq", "path", "key", "request_id", "workspace_id", "name", "command")
        return {
            "applied": [dict(zip(names, entry)) for entry in self.applied],
            "requests": self.requests,
            "forwarded": self.forwarded,
            "queries": [{"path": path, "query": query} for path, query in self.queries],
            "headers": self.headers,
        }


class Connection(asyncio.BufferedProtocol):
    """One client connection: parses the requests in its buffer in order and answers each. It reads into
    a buffer of its own (a plain protocol would get a new 256 KiB object, mapped and unmapped, per read)."""

    def __init__(self, state):
        self.state = state
        self.transport = None
        self.chunk = memoryview(bytearray(READ_BYTES))
        self.buffer = bytearray()
        self.pending = None  # the Request whose head has come and whose body has not
        self.continued = False  # "100 Continue" was sent for the pending request
        self.busy = False  # a delayed request holds the connection: the next waits for its answer
        self.closed = False
        self.keep_alive = True

    def connection_made(self, transport):
        self.transport = transport
        sock = transport.get_extra_info("socket")
        if sock is not None:
            try:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                pass

    def connection_lost(self, exc):
        self.closed = True

    def get_buffer(self, sizehint):
        return self.chunk

    def buffer_updated(self, nbytes):
        if self.closed:  # after a refusal, or a fault's drop: input is dropped
            return
        self.buffer += self.chunk[:nbytes]
        if not self.busy:
            self.process()

    def process(self):
        try:
            self.serve_buffer()
        except Exception:  # a fault of this server: say so and end the connection, keep serving others
            traceback.print_exc(file=sys.stderr)
            self.refuse(500, b"internal error")

    def serve_buffer(self):
        buffer = self.buffer
        while not self.busy and not self.closed:
            if self.pending is None:
                while buffer[:1] in (b"\r", b"\n"):  # blank lines before a request line are ignored
                    del buffer[:1]
                end, body_start = head_end(buffer)
                if end < 0:
                    if len(buffer) > MAX_HEAD_BYTES:
                        self.refuse(431, b"request head too large")
                    return
                if end > MAX_HEAD_BYTES:
                    self.refuse(431, b"request head too large")
                    return
                try:
                    self.pending = parse_head(bytes(buffer[:end]), body_start)
                except BadRequest as error:
                    self.refuse(error.status, str(error).encode())
                    return
            request = self.pending
            total = request.body_start + request.length
            if len(buffer) < total:
                if request.expect_continue and not self.continued:
                    self.continued = True
                    self.transport.write(CONTINUE)
                return
            request.body = bytes(buffer[request.body_start:total])
            del buffer[:total]
            self.pending = None
            self.continued = False
            self.keep_alive = request.keep_alive
            self.dispatch(request)

    def send(self, status, body, content_type, extra=(), close=False):
        """Answers the current request (nothing when the connection is gone); closes after it when the
        request asked to or `close`."""
        if self.closed or self.transport.is_closing():
            return
        close = close or not self.keep_alive
        self.transport.write(response(status, body, content_type, extra, close))
        if close:
            self.closed = True
            self.transport.close()

    def refuse(self, status, message):
        """Answers a request that cannot be read and ends the connection. The rest of what the client
        sends is read and dropped until it closes its side (or for at most two seconds), since closing
        with unread input would reset the connection and could lose the answer on the way."""
        if self.closed or self.transport.is_closing():
            return
        self.closed = True
        self.buffer.clear()
        self.pending = None
        self.transport.write(response(status, message, TEXT, close=True))
        if self.transport.can_write_eof():
            self.transport.write_eof()
            asyncio.get_running_loop().call_later(2.0, self.transport.close)
        else:
            self.transport.close()

    def send_json(self, status, value):
        self.send(status, dump_json(value), JSON)

    def send_success(self, value):
        """The 200 answer with `value`, already JSON: the hot path does no JSON work of its own here."""
        self.send(200, b'{"status":"success","value":%s,"logLines":[]}' % value, JSON)

    def drop(self):
        """Ends the connection without an answer."""
        self.closed = True
        sock = self.transport.get_extra_info("socket")
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.transport.abort()

    def dispatch(self, request):
        target = request.target
        if request.method == "POST":
            if target in API_ROUTES:
                self.serve_api(request)
            elif target == "/_control/faults":
                self.queue_faults(request.body)
            else:
                self.send(404, b"no such route", TEXT)
        elif request.method == "GET":
            if target == "/_control/applied":
                self.send_json(200, self.state.report())
            else:
                self.send(404, b"not found", TEXT)
        else:
            self.send(501, b"unsupported method", TEXT)

    def queue_faults(self, body):
        try:
            control = json.loads(body.decode("utf-8", "replace"))
            if not isinstance(control, dict) or "faults" not in control:
                raise ValueError('the body must be {"faults":[...]}')
            faults = check_faults(control["faults"])
        except (ValueError, RecursionError) as error:
            self.send(400, ("malformed faults: %s" % error).encode("utf-8", "replace"), TEXT)
            return
        self.state.faults.extend(faults)
        self.send_json(200, {"queued": True})

    def serve_api(self, request):
        state = self.state
        headers = request.headers
        state.requests += 1
        state.headers = {
            "content_type": headers.get("content-type"),
            "client": headers.get("convex-client"),
            "authorization": "authorization" in headers,
        }
        if state.authorization is not None and headers.get("authorization") != state.authorization:
            self.send(401, b"invalid credentials", TEXT)
            return
        body = request.body.decode("utf-8", "replace")
        fault = state.take_fault(body) if state.faults else None
        action = fault["action"] if fault else None
        if action == "close_before":
            self.drop()
        elif action == "status":
            extra = (("Retry-After", str(fault["retry_after"])),) if "retry_after" in fault else ()
            self.send(fault["code"], fault.get("body", "").encode("utf-8", "replace"), TEXT, extra)
        elif action == "function_error":
            error = {"status": "error", "errorMessage": fault.get("message", "error"), "logLines": []}
            if "data" in fault:
                error["errorData"] = fault["data"]
            self.send_json(560, error)
        elif action == "delay":
            # The connection waits (its next request too); every other connection goes on.
            self.busy = True
            asyncio.get_running_loop().call_later(fault.get("ms", 0) / 1000.0, self.after_delay, request, body)
        else:
            self.finish_api(request, body, action)

    def forward(self, request, action):
        """Passes the request on to the upstream deployment and its answer back (as `action` says); the
        connection's next request waits for it."""
        self.busy = True
        # The loop keeps only a weak reference to a task: the state holds each until it ends.
        task = asyncio.ensure_future(self.forward_and_answer(request, action))
        self.state.forwarding.add(task)
        task.add_done_callback(self.state.forwarding.discard)

    async def forward_and_answer(self, request, action):
        try:
            if self.state.delay > 0:
                await asyncio.sleep(self.state.delay)
            status, content_type, body = await call_upstream(self.state.upstream, request)
            self.state.forwarded += 1
            if self.state.delay > 0:
                await asyncio.sleep(self.state.delay)
            if action == "close_after":
                self.drop()
            elif action == "bad_reply":
                self.send(200, b"<html>not json</html>", "text/html")
            else:
                self.send(status, body, content_type)
        except (OSError, asyncio.IncompleteReadError, ValueError) as error:
            self.send(502, ("the upstream deployment did not answer: %s" % error).encode("utf-8", "replace"), TEXT)
        except Exception:
            traceback.print_exc(file=sys.stderr)
            self.refuse(500, b"internal error")
        self.busy = False
        if not self.closed and self.buffer:
            self.process()

    def after_delay(self, request, body):
        self.busy = False
        if self.state.upstream is not None:
            self.forward(request, None)
            return
        try:
            self.finish_api(request, body, None)
        except Exception:
            traceback.print_exc(file=sys.stderr)
            self.refuse(500, b"internal error")
            return
        if not self.closed and self.buffer:
            self.process()

    def finish_api(self, request, body, action):
        """Parses the function call, applies a mutation or a batch (even when the client has gone) and
        answers; with an upstream, forwards it instead."""
        if self.state.upstream is not None:
            self.forward(request, action)
            return
        try:
            call = json.loads(body)
            path = call["path"]
            args = call["args"]
            if call.get("format") == "convex_encoded_json":
                args = args[0]
            if not isinstance(path, str) or not FUNCTION_PATH.fullmatch(path) or not isinstance(args, dict):
                raise ValueError
        except (ValueError, KeyError, IndexError, TypeError, AttributeError, RecursionError):
            self.send(400, b"malformed request", TEXT)
            return
        if request.target == "/api/mutation":
            if path == BATCH_PATH:
                applied, value = self.state.run_batch(args, request.headers.get("authorization"), len(request.body))
            else:
                applied, value = self.state.apply(path, args, request.headers.get("authorization"))
            if not applied:
                self.send_json(560, {"status": "error", "errorMessage": value["message"], "errorData": value,
                                     "logLines": []})
                return
        else:
            value = self.state.serve_query(path, args)
        if action == "close_after":
            self.drop()
        elif action == "bad_reply":
            self.send(200, b"<html>not json</html>", "text/html")
        else:
            self.send_success(value)


async def call_upstream(upstream, request):
    """POSTs `request` (its target, body and the client's Authorization and Convex-Client) to the upstream
    (host, port) on a connection of its own: (status, content type, body) of the answer."""
    host, port = upstream
    reader, writer = await asyncio.open_connection(host, port)
    try:
        head = ["POST %s HTTP/1.1" % request.target, "Host: %s:%d" % (host, port), "Content-Type: application/json",
                "Content-Length: %d" % len(request.body), "Connection: close"]
        for name in ("authorization", "convex-client"):
            if name in request.headers:
                head.append("%s: %s" % (name, request.headers[name]))
        writer.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + request.body)
        await writer.drain()
        status_line = await reader.readline()
        parts = status_line.split()
        if len(parts) < 2 or not parts[1].isdigit():
            raise ValueError("no status line")
        headers = {}
        while True:
            line = await reader.readline()
            if line in (b"\r\n", b"\n", b""):
                break
            name, _, value = line.decode("latin-1").partition(":")
            headers[name.strip().lower()] = value.strip()
        if "content-length" in headers:
            body = await reader.readexactly(int(headers["content-length"]))
        else:
            body = await reader.read()
        return int(parts[1]), headers.get("content-type", TEXT), body
    finally:
        writer.close()


def parse_upstream(url):
    """(host, port) of a plain-HTTP loopback URL; argparse's error otherwise."""
    match = re.fullmatch(r"http://127\.0\.0\.1:(\d{1,5})/?", url)
    if match is None or not 0 < int(match.group(1)) < 65536:
        raise argparse.ArgumentTypeError("--upstream takes http://127.0.0.1:PORT, not %r" % url)
    return ("127.0.0.1", int(match.group(1)))


def quiet_exceptions(loop, context):
    """Clients that go away mid-handshake or mid-write are expected here; anything else is reported."""
    error = context.get("exception")
    if isinstance(error, (ssl.SSLError, ConnectionError, TimeoutError)):
        return
    loop.default_exception_handler(context)


async def serve(options):
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(quiet_exceptions)
    if options.delay_ms and options.upstream is None:
        sys.stderr.write("--delay-ms goes with --upstream\n")
        sys.exit(2)
    state = State(options.token, options.upstream, options.delay_ms / 1000.0)
    context = None
    if options.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.tls_cert, options.tls_key)
    server = await loop.create_server(
        lambda: Connection(state), "127.0.0.1", 0, ssl=context, backlog=128, reuse_address=True)
    stopped = loop.create_future()

    def stop():
        if not stopped.done():
            stopped.set_result(None)

    loop.add_signal_handler(signal.SIGTERM, stop)
    loop.add_signal_handler(signal.SIGINT, stop)
    loop.call_later(options.lifetime, stop)
    sys.stdout.write("%d\n" % server.sockets[0].getsockname()[1])
    sys.stdout.flush()
    await stopped
    # Open connections and a delayed answer end with the process, as a killed server's would.
    os._exit(0)


def main():
    parser = argparse.ArgumentParser(description="local backend for tests")
    parser.add_argument("--token")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--lifetime", type=float, default=300.0)
    parser.add_argument("--upstream", type=parse_upstream)
    parser.add_argument("--delay-ms", type=float, default=0.0)
    options = parser.parse_args()
    asyncio.run(serve(options))


if __name__ == "__main__":
    main()
