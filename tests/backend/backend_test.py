#!/usr/bin/env python3
"""The local backend's own HTTP handling, over raw sockets: how it reads requests (in pieces, several in
one write, keep-alive and close, 100-continue), what it refuses, how its faults and its record behave,
and how batch:run applies or refuses each command of a batch.
Each test starts its own server on 127.0.0.1 and stops it; every socket wait is bounded.

    python3 -m unittest tests/backend/backend_test.py
"""

import json
import os
import select
import signal
import socket
import subprocess
import sys
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "convex_backend.py")
WAIT_SECONDS = 10


def call_body(key, path="pages:create", encoded=False, **args):
    args = dict(args, idempotency_key=key)
    if encoded:
        return json.dumps({"path": path, "args": [args], "format": "convex_encoded_json"})
    return json.dumps({"path": path, "args": args, "format": "json"})


def keyed_call(key, title, workspace="ws_1", path="pages:create"):
    """The body of one keyed command's own call (arguments form 1), as an object."""
    command = {"command_id": "cmd_" + title, "idempotency_key": key, "workspace_id": workspace, "target": None,
               "payload": {"type": "CreatePage", "title": title, "parent_page_id": None, "position": None},
               "reason": None, "refs": []}
    return {"path": path, "args": {"kind": "command", "name": "create_page", "command": command}, "format": "json"}


def padded_call(key, string_bytes):
    """A keyed call whose strings (the path's 12 bytes, the key, the format's 4 and a padding of "p") are
    `string_bytes` UTF-8 bytes together."""
    padding = "p" * (string_bytes - 16 - len(key))
    return {"path": "pages:create", "args": {"command": {"idempotency_key": key}, "padding": padding},
            "format": "json"}


def batch_body(commands, encoded=False, args=None):
    """The body of a batch:run call of `commands` (or of `args` as they stand)."""
    args = {"commands": commands} if args is None else args
    if encoded:
        return json.dumps({"path": "batch:run", "args": [args], "format": "convex_encoded_json"})
    return json.dumps({"path": "batch:run", "args": args, "format": "json"}, ensure_ascii=False)


def request(method, target, body="", headers=None, version="HTTP/1.1"):
    data = body.encode("utf-8") if isinstance(body, str) else body
    lines = ["%s %s %s" % (method, target, version), "Host: 127.0.0.1", "Content-Type: application/json"]
    lines += ["%s: %s" % item for item in (headers or {}).items()]
    if not any(name.lower() == "content-length" for name in (headers or {})):
        lines.append("Content-Length: %d" % len(data))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + data


class Reader:
    """Reads answers from one socket: status, headers (lower-case names) and body by Content-Length."""

    def __init__(self, sock):
        self.sock = sock
        self.data = b""

    def fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.data += chunk

    def answer(self):
        while b"\r\n\r\n" not in self.data:
            self.fill()
        head, _, self.data = self.data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(self.data) < length:
            self.fill()
        body, self.data = self.data[:length], self.data[length:]
        return status, headers, body

    def closed(self):
        """True when the server has closed the connection with nothing more to read."""
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True


class Backend:
    """One server process, started with `options`, stopped by stop()."""

    def __init__(self, *options):
        self.process = subprocess.Popen([sys.executable, SCRIPT, "--lifetime", "120", *options],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.process.stdout], [], [], WAIT_SECONDS)
        if not ready:
            self.stop()
            raise RuntimeError("the local backend did not start")
        self.port = int(self.process.stdout.readline())

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_SECONDS)
        return sock, Reader(sock)

    def exchange(self, data):
        """Sends `data` on a new connection and returns the first answer."""
        sock, reader = self.connect()
        with sock:
            sock.sendall(data)
            return reader.answer()

    def applied(self):
        status, _, body = self.exchange(request("GET", "/_control/applied"))
        assert status == 200
        return json.loads(body)

    def inject(self, *faults):
        return self.exchange(request("POST", "/_control/faults", json.dumps({"faults": list(faults)})))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(WAIT_SECONDS)
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.returncode


class BackendTest(unittest.TestCase):
    options = ()

    def setUp(self):
        self.backend = Backend(*self.options)
        self.addCleanup(self.backend.stop)

    def keys(self):
        return [entry["key"] for entry in self.backend.applied()["applied"]]


class Reading(BackendTest):
    def test_a_request_that_arrives_byte_by_byte_is_read_whole(self):
        sock, reader = self.backend.connect()
        with sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for byte in request("POST", "/api/mutation", call_body("k1", name="第一页")):
                sock.send(bytes([byte]))
            status, headers, body = reader.answer()
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(json.loads(body), {"status": "success", "value": {"seq": 1, "path": "pages:create",
                                                                           "key": "k1"}, "logLines": []})
        self.assertEqual(self.backend.applied()["applied"][0]["name"], "第一页")

    def test_requests_in_one_write_are_answered_in_order_on_the_open_connection(self):
        sock, reader = self.backend.connect()
        with sock:
            sock.sendall(b"".join(request("POST", "/api/mutation", call_body("k%d" % n)) for n in range(1, 4)))
            values = [json.loads(reader.answer()[2])["value"] for _ in range(3)]
            # The connection stays open for more.
            sock.sendall(request("POST", "/api/query", call_body("", path="pages:list")))
            self.assertEqual(json.loads(reader.answer()[2])["value"], {"path": "pages:list", "applied": 3})
        self.assertEqual([value["seq"] for value in values], [1, 2, 3])
        self.assertEqual([value["key"] for value in values], ["k1", "k2", "k3"])

    def test_connection_close_and_http_1_0_end_the_connection_after_the_answer(self):
        rows = [
            ("HTTP/1.1 asks to close", {"Connection": "close"}, "HTTP/1.1", True),
            ("HTTP/1.0 without keep-alive", {}, "HTTP/1.0", True),
            ("HTTP/1.0 with keep-alive", {"Connection": "keep-alive"}, "HTTP/1.0", False),
            ("HTTP/1.1 by default", {}, "HTTP/1.1", False),
        ]
        for n, (reason, headers, version, closes) in enumerate(rows):
            with self.subTest(reason):
                sock, reader = self.backend.connect()
                with sock:
                    sock.sendall(request("POST", "/api/mutation", call_body("c%d" % n), headers, version))
                    status, answer_headers, _ = reader.answer()
                    self.assertEqual(status, 200)
                    self.assertEqual(answer_headers.get("connection") == "close", closes)
                    if closes:
                        self.assertTrue(reader.closed())
                    else:
                        sock.sendall(request("POST", "/api/mutation", call_body("again%d" % n), headers, version))
                        self.assertEqual(reader.answer()[0], 200)

    def test_expect_100_continue_is_answered_before_the_body(self):
        sock, reader = self.backend.connect()
        with sock:
            body = call_body("k-continue").encode()
            whole = request("POST", "/api/mutation", body, {"Expect": "100-continue"})
            sock.sendall(whole[:-len(body)])
            self.assertEqual(reader.answer()[0], 100)
            sock.sendall(body)
            self.assertEqual(reader.answer()[0], 200)
        self.assertEqual(self.keys(), ["k-continue"])

    def test_what_it_cannot_read_is_refused_and_the_connection_closed(self):
        good = call_body("never")
        rows = [
            ("a chunked body", request("POST", "/api/mutation", b"5\r\nhello\r\n0\r\n\r\n",
                                       {"Transfer-Encoding": "chunked", "Content-Length": "0"}), 400),
            ("a request line of two words", b"POST /api/mutation\r\n\r\n", 400),
            ("a target that is not a path", request("POST", "api/mutation", good), 400),
            ("an unknown version", request("POST", "/api/mutation", good, version="HTTP/2.0"), 505),
            ("a header line without a colon", b"POST /api/mutation HTTP/1.1\r\nno colon\r\n\r\n", 400),
            ("a folded header line", b"POST /api/mutation HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400),
            ("a Content-Length that is not a number", request("POST", "/api/mutation", good,
                                                               {"Content-Length": "12a"}), 400),
            ("a negative Content-Length", request("POST", "/api/mutation", good, {"Content-Length": "-1"}), 400),
            ("a Content-Length in other digits", request("POST", "/api/mutation", good,
                                                          {"Content-Length": "\u00b2"}), 400),
            ("two different Content-Lengths", b"POST /api/mutation HTTP/1.1\r\nContent-Length: 2\r\n"
                                              b"Content-Length: 3\r\n\r\n{}", 400),
            ("a body over 64 MiB", request("POST", "/api/mutation", b"", {"Content-Length": str(64 * 2**20 + 1)}),
             413),
            ("a head over 64 KiB", request("POST", "/api/mutation", good, {"X-Big": "x" * (65 * 1024)}), 431),
        ]
        for reason, data, code in rows:
            with self.subTest(reason):
                sock, reader = self.backend.connect()
                with sock:
                    sock.sendall(data)
                    status, headers, _ = reader.answer()
                    self.assertEqual(status, code)
                    self.assertEqual(headers.get("connection"), "close")
                    self.assertTrue(reader.closed())
        self.assertEqual(self.backend.applied()["applied"], [])
        # The server serves on after all of them.
        self.assertEqual(self.backend.exchange(request("POST", "/api/mutation", call_body("after")))[0], 200)

    def test_routes_and_methods(self):
        rows = [
            ("GET", "/api/mutation", 404),
            ("POST", "/api/mutation/", 404),
            ("POST", "/api/mutation?x=1", 404),
            ("POST", "/_control/applied", 404),
            ("PUT", "/api/mutation", 501),
        ]
        for method, target, code in rows:
            with self.subTest(method + " " + target):
                self.assertEqual(self.backend.exchange(request(method, target, call_body("r")))[0], code)
        self.assertEqual(self.backend.applied()["requests"], 0)


class Applying(BackendTest):
    def test_a_key_is_applied_once_in_either_body_form_and_no_key_every_time(self):
        answers = [self.backend.exchange(request("POST", "/api/mutation", body))
                   for body in (call_body("same"), call_body("same", encoded=True), call_body(""),
                                call_body(""), json.dumps({"path": "pages:create", "args": {"idempotency_key": 7}}))]
        values = [json.loads(body)["value"] for _, _, body in answers]
        self.assertEqual(values[0], {"seq": 1, "path": "pages:create", "key": "same"})
        self.assertEqual(values[1], values[0])
        self.assertEqual([value["seq"] for value in values[2:]], [2, 3, 4])
        self.assertEqual([value["key"] for value in values[2:]], [None, None, None])
        self.assertEqual(self.keys(), ["same", None, None, None])

    def test_form_1_deduplicates_on_the_commands_key_and_records_what_it_applied(self):
        def form_1(context_key, command_key, title):
            command = {"command_id": "c", "idempotency_key": command_key, "workspace_id": "ws_1", "target": None,
                       "payload": {"type": "CreatePage", "title": title, "parent_page_id": None, "position": None},
                       "reason": None, "refs": []}
            return json.dumps({"path": "pages:create", "format": "json",
                               "args": {"kind": "command", "idempotency_key": context_key, "command": command}})
        bodies = [form_1("idem_ctx", "idem_a", "一"), form_1("idem_ctx", "idem_b", "二"),
                  form_1("idem_ctx", "idem_a", "一"), form_1(None, "", "三"), form_1("idem_ctx", None, "四")]
        values = [json.loads(self.backend.exchange(request("POST", "/api/mutation", body))[2])["value"]
                  for body in bodies]
        # Two commands under one context key are two commands; a resend of the first is answered from it;
        # the command's empty key and a command without one carry no key, whatever the context's.
        self.assertEqual([value["seq"] for value in values], [1, 2, 1, 3, 4])
        self.assertEqual(self.keys(), ["idem_a", "idem_b", None, None])
        applied = self.backend.applied()["applied"]
        self.assertEqual([entry["command"]["payload"]["title"] for entry in applied], ["一", "二", "三", "四"])
        # A query's arguments are recorded too; the payload form records none.
        query = {"kind": "query", "query": {"payload": {"type": "GetPage", "page_id": "page_1"}}}
        for args in (query, {"kind": "query"}):
            body = json.dumps({"path": "pages:get", "args": args, "format": "json"})
            self.assertEqual(self.backend.exchange(request("POST", "/api/query", body))[0], 200)
        self.assertEqual(self.backend.applied()["queries"],
                         [{"path": "pages:get", "query": query["query"]}, {"path": "pages:get", "query": None}])

    def test_a_malformed_call_is_refused_and_not_applied(self):
        rows = [
            ("not JSON", "{"),
            ("not an object", "[1]"),
            ("no path", json.dumps({"args": {}})),
            ("a path without a function", json.dumps({"path": "pages", "args": {}})),
            ("a function name with a dash", json.dumps({"path": "pages:cre-ate", "args": {}})),
            ("a path with a line end after it", json.dumps({"path": "pages:create\n", "args": {}})),
            ("args not an object", json.dumps({"path": "pages:create", "args": [1]})),
            ("encoded args empty", json.dumps({"path": "pages:create", "args": [], "format": "convex_encoded_json"})),
            ("encoded args not a list", json.dumps({"path": "pages:create", "args": "a",
                                                   "format": "convex_encoded_json"})),
            ("nesting deeper than the parser goes", '{"path":"pages:create","args":{"a":' + "[" * 100000 + "}}"),
        ]
        for reason, body in rows:
            with self.subTest(reason):
                status, _, answer = self.backend.exchange(request("POST", "/api/mutation", body))
                self.assertEqual((status, answer), (400, b"malformed request"))
        self.assertEqual(self.backend.applied()["applied"], [])
        self.assertEqual(self.backend.applied()["requests"], len(rows))

    def test_a_lone_surrogate_in_a_key_is_answered_as_valid_json(self):
        body = '{"path":"pages:create","args":{"idempotency_key":"a\\ud800b"}}'
        status, _, answer = self.backend.exchange(request("POST", "/api/mutation", body))
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(answer)["value"]["key"], "a\ud800b")
        self.assertEqual(self.keys(), ["a\ud800b"])


class KeyRule(BackendTest):
    """The functions' rule: a key belongs to a workspace and a caller, and names one command."""

    def test_a_key_is_one_command_of_one_workspace_and_one_caller(self):
        def form_1(workspace, title, key="idem_k"):
            command = {"command_id": "c", "idempotency_key": key, "workspace_id": workspace, "target": None,
                       "payload": {"type": "CreatePage", "title": title, "parent_page_id": None, "position": None},
                       "reason": None, "refs": []}
            return json.dumps({"path": "pages:create", "format": "json",
                               "args": {"kind": "command", "name": "create_page", "command": command}})
        alice = {"Authorization": "Bearer tok-alice"}
        bob = {"Authorization": "Bearer tok-bob"}
        rows = [
            ("the first command", form_1("ws_1", "一"), alice, 200, 1),
            ("the same again: its first value", form_1("ws_1", "一"), alice, 200, 1),
            ("another command under the key", form_1("ws_1", "二"), alice, 560, None),
            ("the key in another workspace", form_1("ws_2", "二"), alice, 200, 2),
            ("the key from another caller", form_1("ws_1", "二"), bob, 200, 3),
            ("no caller at all", form_1("ws_1", "一"), {}, 200, 4),
        ]
        for reason, body, headers, code, seq in rows:
            with self.subTest(reason):
                status, _, answer = self.backend.exchange(request("POST", "/api/mutation", body, headers))
                self.assertEqual(status, code)
                reply = json.loads(answer)
                if seq is None:
                    self.assertEqual(reply["errorData"]["kind"], "Conflict")
                    self.assertIn("idem_k", reply["errorData"]["message"])
                else:
                    self.assertEqual(reply["value"]["seq"], seq)
        self.assertEqual(len(self.backend.applied()["applied"]), 4)
        self.assertNotIn("tok-alice", json.dumps(self.backend.applied()))


class Batches(BackendTest):
    """batch:run: the items in order, each applied or refused on its own as its own call would be."""

    LIMIT = 4194304

    def batch(self, body, headers=None):
        """(status, the answer's JSON) of a batch:run call."""
        status, _, answer = self.backend.exchange(request("POST", "/api/mutation", body, headers))
        return status, json.loads(answer)

    def test_items_are_applied_in_order_as_their_own_calls_and_a_resend_is_answered_from_the_keys(self):
        alone = self.backend.exchange(request("POST", "/api/mutation", json.dumps(keyed_call("idem_a", "一"))))
        commands = [keyed_call("idem_b", "二", path="blocks:insert"), keyed_call("idem_a", "一"),
                    keyed_call("idem_a", "改"), keyed_call("idem_c", "三"), keyed_call("idem_a", "改", "ws_2")]
        status, answer = self.batch(batch_body(commands))
        self.assertEqual(status, 200)
        self.assertEqual(answer["status"], "success")
        outcomes = answer["value"]
        conflict = outcomes[2]
        self.assertEqual(outcomes, [
            {"status": "success", "value": {"seq": 2, "path": "blocks:insert", "key": "idem_b"}},
            {"status": "success", "value": json.loads(alone[2])["value"]},
            conflict,
            {"status": "success", "value": {"seq": 3, "path": "pages:create", "key": "idem_c"}},
            {"status": "success", "value": {"seq": 4, "path": "pages:create", "key": "idem_a"}},
        ])
        # The Conflict is the error the call alone gets.
        status, _, single = self.backend.exchange(request("POST", "/api/mutation", json.dumps(commands[2])))
        self.assertEqual(status, 560)
        single = json.loads(single)
        self.assertEqual(conflict, {"status": "error", "errorMessage": single["errorMessage"],
                                    "errorData": single["errorData"]})
        self.assertEqual(conflict["errorData"]["kind"], "Conflict")
        seen = self.backend.applied()
        self.assertEqual([(entry["path"], entry["key"], entry["command"]["workspace_id"]) for entry in seen["applied"]],
                         [("pages:create", "idem_a", "ws_1"), ("blocks:insert", "idem_b", "ws_1"),
                          ("pages:create", "idem_c", "ws_1"), ("pages:create", "idem_a", "ws_2")])
        self.assertEqual([entry["command"]["payload"]["title"] for entry in seen["applied"]], ["一", "二", "三", "改"])
        # The same batch again, in the encoded form: the same outcomes, nothing applied twice.
        self.assertEqual(self.batch(batch_body(commands, encoded=True)), (200, answer))
        self.assertEqual(len(self.backend.applied()["applied"]), 4)

    def test_an_item_that_is_not_a_keyed_call_is_refused_and_the_next_is_applied(self):
        def without_key(key):
            item = keyed_call("unused", "无键")
            del item["args"]["command"]["idempotency_key"]
            if key is not None:
                item["args"]["command"]["idempotency_key"] = key
            return item
        rows = [
            ("not an object", [1]),
            ("a text", "pages:create"),
            ("the batch function, keyed, holding a command of its own",
             {"path": "batch:run", "args": {"commands": [keyed_call("idem_inner", "内")],
                                            "command": {"idempotency_key": "idem_outer"}}, "format": "json"}),
            ("no path", {"args": keyed_call("idem_np", "p")["args"]}),
            ("a path without a function", dict(keyed_call("idem_p1", "p"), path="pages")),
            ("a path that is not a text", dict(keyed_call("idem_p2", "p"), path=5)),
            ("args not an object", dict(keyed_call("idem_p3", "p"), args=[keyed_call("idem_p3", "p")["args"]])),
            ("the payload form without its key", {"path": "pages:create", "args": {"title": "无"}}),
            ("a command without a key", without_key(None)),
            ("a key that is not a text", without_key(7)),
            ("an empty key", without_key("")),
        ]
        commands = []
        for n, (_, item) in enumerate(rows):
            commands += [item, keyed_call("idem_good_%d" % n, "好%d" % n)]
        status, answer = self.batch(batch_body(commands))
        self.assertEqual(status, 200)
        outcomes = answer["value"]
        self.assertEqual(len(outcomes), 2 * len(rows))
        for n, (reason, _) in enumerate(rows):
            with self.subTest(reason):
                refused, good = outcomes[2 * n], outcomes[2 * n + 1]
                self.assertEqual(refused["status"], "error")
                self.assertEqual(refused["errorData"], {"kind": "Rejected", "message": refused["errorMessage"]})
                self.assertEqual(good, {"status": "success",
                                        "value": {"seq": n + 1, "path": "pages:create", "key": "idem_good_%d" % n}})
        self.assertEqual(self.keys(), ["idem_good_%d" % n for n in range(len(rows))])

    def test_a_payload_form_call_with_its_key_is_applied_as_alone(self):
        # The payload form carries its key beside the payload, as a single call of that form does.
        item = {"path": "pages:create", "args": {"idempotency_key": "idem_pl", "title": "载"}, "format": "json"}
        status, answer = self.batch(batch_body([item, item]))
        self.assertEqual(status, 200)
        one = {"status": "success", "value": {"seq": 1, "path": "pages:create", "key": "idem_pl"}}
        self.assertEqual(answer["value"], [one, one])
        self.assertEqual(self.keys(), ["idem_pl"])

    def test_a_batch_over_a_bound_is_refused_whole_and_one_within_is_applied(self):
        limit = self.LIMIT
        many = [keyed_call("idem_n%d" % n, "n%d" % n) for n in range(101)]
        rows = [
            ("no commands", batch_body(None, args={}), None),
            ("commands not a list", batch_body({"0": keyed_call("idem_obj", "o")}), None),
            ("101 items", batch_body(many), None),
            ("100 items", batch_body(many[:100]), 100),
            ("none", batch_body([]), 0),
            ("strings of exactly the limit", batch_body([padded_call("idem_at", limit)]), 1),
            ("strings one byte over", batch_body([padded_call("idem_over", limit + 1)]), None),
            ("strings over across two items",
             batch_body([padded_call("idem_half1", limit // 2), padded_call("idem_half2", limit // 2 + 1)]), None),
            ("fewer characters than the limit, more bytes",
             batch_body([dict(padded_call("idem_wide", 16 + 9), padding="页" * (limit // 2))]), None),
        ]
        applied = 0
        for reason, body, items in rows:
            with self.subTest(reason):
                status, answer = self.batch(body)
                if items is None:
                    self.assertEqual(status, 560)
                    self.assertEqual(answer["status"], "error")
                    self.assertEqual(answer["errorData"], {"kind": "Rejected", "message": answer["errorMessage"]})
                else:
                    self.assertEqual(status, 200)
                    self.assertEqual([outcome["status"] for outcome in answer["value"]], ["success"] * items)
                    applied += items
                self.assertEqual(len(self.backend.applied()["applied"]), applied)

    def test_a_fault_applies_to_the_batch_request_and_a_resend_applies_nothing_twice(self):
        rows = [
            ("close_before", {"action": "close_before"}, None, False),
            ("close_after", {"action": "close_after"}, None, True),
            ("status", {"action": "status", "code": 503, "body": "busy"}, 503, False),
            ("function_error", {"action": "function_error", "message": "down", "data": {"kind": "Rejected"}}, 560,
             False),
            ("bad_reply", {"action": "bad_reply"}, 200, True),
            ("delay", {"action": "delay", "ms": 50}, 200, True),
        ]
        for reason, fault, code, applies in rows:
            with self.subTest(reason):
                commands = [keyed_call("idem_%s_%s" % (reason, part), part) for part in "abc"]
                before = len(self.backend.applied()["applied"])
                self.assertEqual(self.backend.inject(dict(fault, match="idem_%s_b" % reason))[0], 200)
                sock, reader = self.backend.connect()
                with sock:
                    sock.sendall(request("POST", "/api/mutation", batch_body(commands)))
                    if code is None:
                        self.assertTrue(reader.closed())
                    else:
                        self.assertEqual(reader.answer()[0], code)
                self.assertEqual(len(self.backend.applied()["applied"]), before + (3 if applies else 0))
                status, answer = self.batch(batch_body(commands))
                self.assertEqual(status, 200)
                self.assertEqual([outcome["value"]["seq"] for outcome in answer["value"]],
                                 [before + 1, before + 2, before + 3])
                self.assertEqual(len(self.backend.applied()["applied"]), before + 3)


class Upstream(unittest.TestCase):
    """With --upstream, a fault-injecting proxy: what no fault answers goes to the upstream and back."""

    def setUp(self):
        self.upstream = Backend()
        self.addCleanup(self.upstream.stop)
        self.proxy = Backend("--upstream", "http://127.0.0.1:%d" % self.upstream.port)
        self.addCleanup(self.proxy.stop)

    def test_requests_are_forwarded_and_faults_answer_as_they_say(self):
        headers = {"Authorization": "Bearer tok-upstream", "Convex-Client": "checklist-9"}
        rows = [
            ("forwarded", None, (200, "fwd"), True),
            ("refused before it reaches the upstream", {"action": "status", "code": 503}, (503, None), False),
            ("lost before", {"action": "close_before"}, None, False),
            ("applied upstream, the answer lost", {"action": "close_after"}, None, True),
            ("applied upstream, the answer broken", {"action": "bad_reply"}, (200, None), True),
            ("slow", {"action": "delay", "ms": 50}, (200, "slow"), True),
        ]
        for n, (reason, fault, expected, applies) in enumerate(rows):
            with self.subTest(reason):
                key = "key-%d" % n
                if fault is not None:
                    self.assertEqual(self.proxy.inject(dict(fault, match=key))[0], 200)
                sock, reader = self.proxy.connect()
                with sock:
                    sock.sendall(request("POST", "/api/mutation", call_body(key), headers))
                    if expected is None:
                        self.assertTrue(reader.closed())
                    else:
                        status, _, body = reader.answer()
                        self.assertEqual(status, expected[0])
                        if expected[1] is not None:
                            self.assertEqual(json.loads(body)["value"]["key"], key)
                applied = [entry["key"] for entry in self.upstream.applied()["applied"]]
                self.assertEqual(key in applied, applies)
        self.assertEqual(self.proxy.applied()["applied"], [], "the proxy applies nothing itself")
        self.assertEqual(self.upstream.applied()["headers"],
                         {"content_type": "application/json", "client": "checklist-9", "authorization": True})

    def test_a_batch_is_one_forwarded_request(self):
        commands = [keyed_call("idem_%d" % n, "第%d页" % n) for n in range(100)]
        status, _, body = self.proxy.exchange(request("POST", "/api/mutation", batch_body(commands)))
        self.assertEqual(status, 200)
        self.assertEqual([outcome["value"]["key"] for outcome in json.loads(body)["value"]],
                         ["idem_%d" % n for n in range(100)])
        self.assertEqual(self.proxy.applied()["forwarded"], 1)
        upstream = self.upstream.applied()
        self.assertEqual(upstream["requests"], 1)
        self.assertEqual([entry["key"] for entry in upstream["applied"]], ["idem_%d" % n for n in range(100)])

    def test_an_upstream_that_is_not_a_loopback_url_is_refused(self):
        for url in ("http://10.0.0.1:80", "https://127.0.0.1:9", "http://127.0.0.1", "127.0.0.1:9"):
            with self.subTest(url):
                run = subprocess.run([sys.executable, SCRIPT, "--upstream", url], capture_output=True, timeout=30)
                self.assertEqual(run.returncode, 2)
                self.assertIn(b"--upstream takes http://127.0.0.1:PORT", run.stderr)


class Faults(BackendTest):
    def test_each_action_answers_as_described_and_applies_or_not(self):
        rows = [
            ("close_before", {"action": "close_before"}, None, False),
            ("close_after", {"action": "close_after"}, None, True),
            ("status", {"action": "status", "code": 503, "retry_after": 7, "body": "busy"},
             (503, "7", b"busy"), False),
            ("function_error", {"action": "function_error", "message": "页面已删除", "data": {"code": "GONE"}},
             (560, None, json.dumps({"status": "error", "errorMessage": "页面已删除", "logLines": [],
                                     "errorData": {"code": "GONE"}}, ensure_ascii=False,
                                    separators=(",", ":")).encode()), False),
            ("bad_reply", {"action": "bad_reply"}, (200, None, b"<html>not json</html>"), True),
            ("delay", {"action": "delay", "ms": 50}, (200, None, None), True),
        ]
        for reason, fault, expected, applies in rows:
            with self.subTest(reason):
                key = "key-" + reason
                self.assertEqual(self.backend.inject(dict(fault, match=key))[0], 200)
                sock, reader = self.backend.connect()
                with sock:
                    sock.sendall(request("POST", "/api/mutation", call_body(key)))
                    if expected is None:
                        self.assertTrue(reader.closed())
                    else:
                        status, headers, body = reader.answer()
                        self.assertEqual((status, headers.get("retry-after")), expected[:2])
                        if expected[2] is not None:
                            self.assertEqual(body, expected[2])
                self.assertEqual(key in self.keys(), applies)

    def test_match_and_count_choose_which_requests_take_a_fault(self):
        self.backend.inject({"match": "idem_b", "count": 2, "action": "status", "code": 429},
                            {"action": "status", "code": 500, "count": 0})
        codes = [self.backend.exchange(request("POST", "/api/mutation", call_body(key)))[0]
                 for key in ("idem_a", "idem_b", "idem_b", "idem_b")]
        self.assertEqual(codes, [200, 429, 429, 200])
        self.assertEqual(self.keys(), ["idem_a", "idem_b"])

    def test_a_delay_holds_its_own_connection_only(self):
        self.backend.inject({"match": "slow", "action": "delay", "ms": 3000})
        slow, slow_reader = self.backend.connect()
        with slow:
            slow.sendall(request("POST", "/api/mutation", call_body("slow")))
            slow.sendall(request("POST", "/api/mutation", call_body("after-slow")))
            # Another connection is answered while the slow one waits.
            self.assertEqual(self.backend.exchange(request("POST", "/api/mutation", call_body("quick")))[0], 200)
            self.assertEqual(select.select([slow], [], [], 0)[0], [])
            self.assertEqual(json.loads(slow_reader.answer()[2])["value"]["key"], "slow")
            self.assertEqual(json.loads(slow_reader.answer()[2])["value"]["key"], "after-slow")
        self.assertEqual(self.keys(), ["quick", "slow", "after-slow"])

    def test_a_malformed_fault_is_refused_and_nothing_of_it_queued(self):
        rows = [
            ("not JSON", "{"),
            ("no faults", "{}"),
            ("faults not a list", '{"faults":{}}'),
            ("a fault not an object", '{"faults":[1]}'),
            ("an unknown action", '{"faults":[{"action":"explode"}]}'),
            ("a status without a code", '{"faults":[{"action":"status"}]}'),
            ("a status code out of range", '{"faults":[{"action":"status","code":42}]}'),
            ("a body that is not text", '{"faults":[{"action":"status","code":503,"body":5}]}'),
            ("a negative delay", '{"faults":[{"action":"delay","ms":-1}]}'),
            ("a match that is not text", '{"faults":[{"action":"close_before","match":1}]}'),
            ("a count that is not a number", '{"faults":[{"action":"close_before","count":"2"}]}'),
            ("a good fault then a bad one", '{"faults":[{"action":"close_before"},{"action":"status"}]}'),
        ]
        for reason, body in rows:
            with self.subTest(reason):
                status, _, answer = self.backend.exchange(request("POST", "/_control/faults", body))
                self.assertEqual(status, 400)
                self.assertTrue(answer.startswith(b"malformed faults: "), answer)
        # None was queued: a request is served as usual.
        self.assertEqual(self.backend.exchange(request("POST", "/api/mutation", call_body("k")))[0], 200)


class Credentials(BackendTest):
    options = ("--token", "tok-test-7")

    def test_only_the_bearer_token_is_served_and_the_headers_are_recorded(self):
        rows = [
            ("no token", {}, 401),
            ("another token", {"Authorization": "Bearer tok-test-8"}, 401),
            ("another scheme", {"Authorization": "Convex tok-test-7"}, 401),
            ("the token", {"Authorization": "Bearer tok-test-7", "Convex-Client": "checklist-3"}, 200),
        ]
        for n, (reason, headers, code) in enumerate(rows):
            with self.subTest(reason):
                status, _, _ = self.backend.exchange(request("POST", "/api/mutation", call_body("t%d" % n), headers))
                self.assertEqual(status, code)
        seen = self.backend.applied()
        self.assertEqual(self.keys(), ["t3"])
        self.assertEqual(seen["requests"], 4)
        self.assertEqual(seen["headers"], {"content_type": "application/json", "client": "checklist-3",
                                           "authorization": True})
        self.assertNotIn("tok-test-7", json.dumps(seen))

    def test_a_batch_without_the_token_is_refused_and_applies_nothing(self):
        body = batch_body([keyed_call("idem_t1", "一"), keyed_call("idem_t2", "二")])
        self.assertEqual(self.backend.exchange(request("POST", "/api/mutation", body))[0], 401)
        self.assertEqual(self.keys(), [])
        status, _, answer = self.backend.exchange(
            request("POST", "/api/mutation", body, {"Authorization": "Bearer tok-test-7"}))
        self.assertEqual(status, 200)
        self.assertEqual(len(json.loads(answer)["value"]), 2)
        self.assertEqual(self.keys(), ["idem_t1", "idem_t2"])

    def test_sigterm_stops_it_with_status_0(self):
        self.assertEqual(self.backend.stop(), 0)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.backend.port), timeout=WAIT_SECONDS).close()


if __name__ == "__main__":
    unittest.main()
