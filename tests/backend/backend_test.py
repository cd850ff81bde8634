#!/usr/bin/env python3
"""The local backend's own HTTP handling, over raw sockets: how it reads requests (in pieces, several in
one write, keep-alive and close, 100-continue), what it refuses, how its faults and its record behave.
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

    def test_sigterm_stops_it_with_status_0(self):
        self.assertEqual(self.backend.stop(), 0)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.backend.port), timeout=WAIT_SECONDS).close()


if __name__ == "__main__":
    unittest.main()
