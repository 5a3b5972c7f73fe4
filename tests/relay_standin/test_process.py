"""The relay as a process: start, SIGTERM, restart, configuration files and
environment, output, and the HTTP surface every endpoint shares."""

import asyncio
import contextlib
import gc
import http.client
import io
import json
import os
import select
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import time
import types
import unittest

sys.dont_write_bytecode = True

from relay_harness import (RELAY_DIR, SERVER, RelayProcess, RelayTestCase, StreamReader, read_until_closed,
                           send_in_pieces, wait_until)

# Every endpoint that needs a session, with a body it would accept. (v1/complete
# takes a session or a gateway key; test_gateway covers its refusals.)
BEARER_ENDPOINTS = [
    ("GET", "v1/me", None),
    ("POST", "v1/auth/logout", None),
    ("GET", "v1/cli/status", None),
    ("POST", "v1/terminal/sessions", {"source": "desktop"}),
    ("GET", "v1/terminal/sessions/ts_x", None),
    ("POST", "v1/terminal/sessions/ts_x/events", {"chunks": []}),
    ("POST", "v1/terminal/sessions/ts_x/end", None),
    ("POST", "v1/events", {"run_id": "r", "name": "n", "type": "started", "tokens": 0, "cost_usd": 0, "detail": ""}),
    ("GET", "v1/events?run_id=r", None),
    ("POST", "v1/router/health", {"provider": "p", "success": True, "latency_ms": 1}),
    ("GET", "v1/projects", None),
    ("POST", "v1/projects", {"name": "a", "root_path": "/a"}),
    ("GET", "v1/projects/p/context", None),
    ("POST", "v1/projects/p/context", {"title": "t", "content": "c", "source": ""}),
    ("POST", "v1/projects/p/context/pack", {"query": "q", "character_budget": 1}),
    ("DELETE", "v1/projects/p/context/i", None),
    ("GET", "v1/stream", None),
    ("GET", "v1/stream/subscribers", None),
    ("POST", "v1/interrupts", {"run_id": "r", "run_name": "n", "kind": "question", "prompt": "p", "options": []}),
    ("POST", "v1/interrupts/i/verdict", {"verdict": "approve", "source": "desktop",
                                         "decided_at": "2026-01-31T09:15:02Z"}),
    ("GET", "v1/router/catalog", None),
    ("POST", "v1/router/preview", {"task": "code", "input_tokens": 1, "estimated_output_tokens": 1,
                                   "channel": "cli"}),
    ("POST", "v1/router/policy", {"strategy": "balanced", "fallback_enabled": True, "max_fallbacks": 2,
                                  "allowed_providers": []}),
    ("GET", "v1/router/usage", None),
    ("GET", "v1/router/budgets", None),
    ("POST", "v1/router/budgets", {"period": "monthly", "limit_usd": 25}),
    ("GET", "v1/router/generations", None),
    ("POST", "v1/router/probe", {"model_id": "m"}),
    ("GET", "v1/router/api-keys", None),
    ("POST", "v1/router/api-keys", {"name": "k", "reset_interval": "lifetime", "content_filters": []}),
    ("DELETE", "v1/router/api-keys/k", None),
    ("GET", "v1/presets", None),
    ("POST", "v1/presets/p/chat/completions", {"model": "m", "messages": []}),
    ("POST", "v1/presets/p/versions/1/designate", {}),
    ("DELETE", "v1/presets/p", None),
    ("GET", "v1/classifiers", None),
    ("POST", "v1/classifiers", {"name": "n", "model": "m", "sampling_rate": 1, "dimensions": []}),
    ("GET", "v1/classifiers/activity", None),
    ("PUT", "v1/classifiers/c", {"name": "n", "model": "m", "sampling_rate": 1, "dimensions": []}),
    ("DELETE", "v1/classifiers/c", None),
    ("GET", "v1/improve/settings", None),
    ("POST", "v1/improve/settings", {}),
    ("POST", "v1/improve/scan", {"force": False}),
    ("GET", "v1/improve/suggestions?include_dismissed=false&limit=20", None),
    ("POST", "v1/improve/suggestions/s/dismiss", {}),
    ("POST", "v1/improve/suggestions/s/snooze", {"days": 7}),
    ("POST", "v1/improve/suggestions/s/reopen", {}),
    ("POST", "v1/improve/suggestions/s/draft", {}),
    ("POST", "v1/improve/suggestions/s/apply", {}),
    ("POST", "v1/improve/applications/a/undo", {}),
    ("GET", "v1/composio/toolkits", None),
    ("GET", "v1/composio/connections", None),
    ("POST", "v1/composio/connections", {"toolkit": "github"}),
    ("GET", "v1/insights", None),
]


class HttpSurfaceTest(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.relay = self.start_relay()

    def test_bearer_endpoints_refuse_missing_and_unknown_tokens(self):
        self.relay.sign_in_locally()
        for method, path, body in BEARER_ENDPOINTS:
            for token in (None, "", "0" * 64):
                with self.subTest(method=method, path=path, token=token):
                    headers = {}
                    if token is not None:
                        headers["Authorization"] = "Bearer " + token
                    status, answer, _ = self.relay.request(method, path, body, headers=headers)
                    self.assert_envelope(status, answer, 401)

    def test_the_table_covers_every_signed_in_route(self):
        sys.path.insert(0, RELAY_DIR)
        try:
            from relay.app import RelayApp
        finally:
            sys.path.remove(RELAY_DIR)
        config = types.SimpleNamespace(db_path=os.path.join(self.workdir, "routes.db"), local_auth=False,
                                       keepalive_s=15, complete_delay_ms=0, api_lanes=[])
        app = RelayApp(config)
        # Its sampling worker ends with the test, not with the interpreter.
        self.addCleanup(app.classifiers.sampler.close, 15)
        signed_in = {(r.method, r.regex.pattern) for r in app.router.routes if r.auth}
        covered = set()
        for method, path, _ in BEARER_ENDPOINTS:
            route, _ = app.router.resolve(method, path.split("?")[0])
            self.assertIsNotNone(route, path)
            covered.add((route.method, route.regex.pattern))
        self.assertEqual(signed_in, covered)
        app.db.release_thread()

    def test_health_and_unknown_paths(self):
        status, body, _ = self.relay.request("GET", "v1/health")
        self.assertEqual(status, 200)
        status, body, _ = self.relay.request("GET", "v1/nothing-here")
        self.assert_envelope(status, body, 404)
        status, body, _ = self.relay.request("GET", "v1/router/no-such-family", token=self.relay.sign_in_locally())
        self.assert_envelope(status, body, 404)
        status, body, _ = self.relay.request("DELETE", "v1/health")
        self.assert_envelope(status, body, 405)

    def raw_exchange(self, request_bytes):
        with socket.create_connection(("127.0.0.1", self.relay.port), timeout=5) as sock:
            sock.sendall(request_bytes)
            data = read_until_closed(sock)
        head, _, body = data.partition(b"\r\n\r\n")
        return head.decode("latin-1"), body

    def host(self):
        return b"Host: 127.0.0.1:%d\r\n" % self.relay.port

    def test_requests_addressed_to_another_host_are_refused(self):
        port = self.relay.port
        token = self.relay.sign_in_locally()
        for host in ["evil.example:%d" % port, "evil.example", "127.0.0.1", "localhost:%d" % (port + 1),
                     "127.0.0.1.evil.example:%d" % port, "127.0.0.2:%d" % port, "[::2]:%d" % port, ""]:
            with self.subTest(host=host):
                for method, path, body in [("GET", "v1/health", None), ("POST", "v1/auth/local", {}),
                                           ("GET", "v1/me", None)]:
                    status, answer, _ = self.relay.request(method, path, body, token=token,
                                                           headers={"Host": host})
                    self.assert_envelope(status, answer, 403, "only answers requests addressed to it")
        # A request without any Host header.
        head, body = self.raw_exchange(b"GET /v1/health HTTP/1.0\r\n\r\n")
        self.assertIn(" 403 ", head.split("\r\n")[0])
        self.assert_envelope(403, json.loads(body), 403)
        for host in ["127.0.0.1:%d" % port, "localhost:%d" % port, "LocalHost:%d" % port, "[::1]:%d" % port]:
            with self.subTest(host=host):
                status, answer, _ = self.relay.request("GET", "v1/me", token=token, headers={"Host": host})
                self.assertEqual(status, 200, answer)

    def test_it_also_listens_on_ipv6_loopback(self):
        try:
            probe = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            probe.bind(("::1", 0))
            probe.close()
        except OSError:
            self.skipTest("no IPv6 loopback on this machine")
        conn = http.client.HTTPConnection("::1", self.relay.port, timeout=10)
        try:
            conn.request("POST", "/v1/auth/local", body=b"{}", headers={"Content-Type": "application/json"})
            response = conn.getresponse()
            body = json.loads(response.read())
            self.assertEqual(response.status, 200, body)
            conn.request("GET", "/v1/me", headers={"Authorization": "Bearer " + body["token"]})
            response = conn.getresponse()
            self.assertEqual(response.status, 200)
            self.assertEqual(json.loads(response.read())["email"], "local@orvanta.local")
        finally:
            conn.close()

    def test_failures_found_by_the_http_layer_get_the_envelope(self):
        host = self.host()
        cases = [
            (b"BREW /v1/health HTTP/1.1\r\n" + host + b"Connection: close\r\n\r\n", 501),
            (b"GET /v1/health HTTP/1.1\r\n" + b"".join(b"X-%d: y\r\n" % i for i in range(120)) + b"\r\n", 431),
            (b"POST /v1/projects HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411),
            (b"OPTIONS /v1/health HTTP/1.1\r\n" + host + b"Connection: close\r\n\r\n", 405),
        ]
        for raw, expected in cases:
            with self.subTest(raw=raw):
                head, body = self.raw_exchange(raw)
                self.assertIn(" %d " % expected, head.split("\r\n")[0])
                self.assert_envelope(expected, json.loads(body), expected)

    def test_heads_framed_ambiguously_are_refused_with_400(self):
        host = self.host()
        port = self.relay.port
        cases = [
            ("identity, then chunked", b"POST /v1/auth/local HTTP/1.1\r\n" + host
             + b"Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"),
            ("both in one field", b"POST /v1/auth/local HTTP/1.1\r\n" + host
             + b"Transfer-Encoding: identity, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"),
            ("a blank before the colon", b"POST /v1/auth/local HTTP/1.1\r\n" + host
             + b"Transfer-Encoding : chunked\r\nContent-Length: 2\r\n\r\n{}"),
            ("chunked beside a length", b"POST /v1/auth/local HTTP/1.1\r\n" + host
             + b"Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}"),
            ("identity alone", b"POST /v1/auth/local HTTP/1.1\r\n" + host + b"Transfer-Encoding: identity\r\n\r\n"),
            ("a line without a colon", b"GET /v1/health HTTP/1.1\r\n" + host + b"X-Thing\r\n\r\n"),
            ("an absolute target naming another host", b"GET http://evil.example/v1/health HTTP/1.1\r\n" + host
             + b"\r\n"),
            ("an absolute target on another port", b"GET http://127.0.0.1:%d/v1/health HTTP/1.1\r\n" % (port + 1)
             + host + b"\r\n"),
            ("a target that is neither", b"GET v1/health HTTP/1.1\r\n" + host + b"\r\n"),
        ]
        for label, raw in cases:
            with self.subTest(label):
                head, body = self.raw_exchange(raw)
                self.assertIn(" 400 ", head.split("\r\n")[0])
                self.assert_envelope(400, json.loads(body), 400)
        # An absolute target naming this relay is served as its path.
        head, body = self.raw_exchange(b"GET http://127.0.0.1:%d/v1/health HTTP/1.1\r\n" % port + host
                                       + b"Connection: close\r\n\r\n")
        self.assertIn(" 200 ", head.split("\r\n")[0])
        self.assertEqual(json.loads(body), {"status": "ok"})

    def test_heads_that_break_the_grammar_get_a_status_line_and_a_close(self):
        host = self.host()
        health = b"GET /v1/health HTTP/1.1\r\n" + host + b"\r\n"
        cases = [
            ("no slash in the version", b"GET /v1/health HTT1.1\r\n" + host + b"\r\n", 400),
            ("a lower-case version", b"GET /v1/health http/1.1\r\n" + host + b"\r\n", 400),
            ("a version of two digits", b"GET /v1/health HTTP/12.1\r\n" + host + b"\r\n", 400),
            ("a version without its minor", b"GET /v1/health HTTP/1\r\n" + host + b"\r\n", 400),
            ("HTTP/2.0", b"GET /v1/health HTTP/2.0\r\n" + host + b"\r\n", 505),
            ("HTTP/3.0", b"GET /v1/health HTTP/3.0\r\n" + host + b"\r\n", 505),
            ("HTTP/0.9 named", b"GET /v1/health HTTP/0.9\r\n" + host + b"\r\n", 505),
            ("two Host fields", b"GET /v1/health HTTP/1.1\r\n" + host + host + b"\r\n", 400),
            ("two Host fields, the second another's", b"GET /v1/health HTTP/1.1\r\n" + host
             + b"host: evil.example\r\n\r\n", 400),
            ("CRLF LF ends the head, another request behind", b"GET /v1/health HTTP/1.1\r\n" + host + b"\n"
             + health, 400),
            ("a bare LF after the request line", b"GET /v1/health HTTP/1.1\n" + host + b"\r\n", 400),
            ("a bare LF after a field", b"GET /v1/health HTTP/1.1\r\n" + host + b"X-A: b\nX-B: c\r\n\r\n", 400),
            ("NUL in a value", b"GET /v1/health HTTP/1.1\r\n" + host + b"X-A: a\x00b\r\n\r\n", 400),
            ("a bare CR in a value", b"GET /v1/health HTTP/1.1\r\n" + host + b"X-A: a\rb\r\n\r\n", 400),
            ("a control character in a value", b"GET /v1/health HTTP/1.1\r\n" + host + b"X-A: a\x01\r\n\r\n",
             400),
            ("a folded line", b"GET /v1/health HTTP/1.1\r\n" + host + b"X-A: a\r\n b\r\n\r\n", 400),
            ("NUL in the target", b"GET /v1/health\x00 HTTP/1.1\r\n" + host + b"\r\n", 400),
        ]
        for label, raw, expected in cases:
            for split in (False, True):
                with self.subTest(label, split=split):
                    with socket.create_connection(("127.0.0.1", self.relay.port), timeout=5) as sock:
                        if split:
                            # The head in two reads: read line by line rather than whole.
                            send_in_pieces(sock, [raw[:len(raw) // 2], raw[len(raw) // 2:]], 5)
                        else:
                            sock.sendall(raw)
                        data = read_until_closed(sock)
                    head, _, body = data.partition(b"\r\n\r\n")
                    self.assertTrue(head.startswith(b"HTTP/1.1 %d " % expected), data)
                    self.assertIn(b"\r\nConnection: close", head)
                    # One answer, and the connection closed after it: nothing behind was served.
                    self.assert_envelope(expected, json.loads(body), expected)
                    self.assertEqual(data.count(b"HTTP/1.1 "), 1, data)
        # Served as before: a tab in a value, a Host field once, a version 1.x.
        for raw in (b"GET /v1/health HTTP/1.1\r\n" + host + b"X-A: a\tb\r\nConnection: close\r\n\r\n",
                    b"GET /v1/health HTTP/1.0\r\n" + host + b"\r\n"):
            head, body = self.raw_exchange(raw)
            self.assertIn(" 200 ", head.split("\r\n")[0])
            self.assertEqual(json.loads(body), {"status": "ok"})

    def test_an_http_0_9_line_is_answered_400_and_closed_at_once(self):
        with socket.create_connection(("127.0.0.1", self.relay.port), timeout=5) as sock:
            sock.sendall(b"GET /v1/health\r\n")
            started = time.monotonic()
            data = read_until_closed(sock)
            took = time.monotonic() - started
        self.assertTrue(data.startswith(b"HTTP/1.1 400 "), data)
        # Closed without waiting for a head that will never come (the head time is 10 s).
        self.assertLess(took, 5)

    def test_head_answers_without_a_body(self):
        head, body = self.raw_exchange(b"HEAD /v1/health HTTP/1.1\r\n" + self.host()
                                       + b"Connection: close\r\n\r\n")
        self.assertIn(" 405 ", head.split("\r\n")[0])
        self.assertEqual(body, b"")

    def test_http_1_0_stream_is_read_until_close(self):
        token = self.relay.sign_in_locally()
        with socket.create_connection(("127.0.0.1", self.relay.port), timeout=5) as sock:
            sock.sendall(("GET /v1/stream HTTP/1.0\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n\r\n"
                          % (self.relay.port, token)).encode())
            data = b""
            while b"\n\n" not in data.partition(b"\r\n\r\n")[2]:
                data += sock.recv(65536)
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertNotIn("chunked", head.decode().lower())
        self.assertTrue(body.startswith(b"data: {"), body)

    def test_bad_bodies_get_the_envelope(self):
        token = self.relay.sign_in_locally()
        cases = [
            (b"{not json", 400),
            (b"[1, 2]", 400),
            (b"\xff\xfe", 400),
            (b'{"name": "a", "root_path": NaN}', 400),
        ]
        for raw, expected in cases:
            with self.subTest(raw=raw):
                status, body, _ = self.relay.request("POST", "v1/projects", raw=raw, token=token)
                self.assert_envelope(status, body, expected)

    def test_oversized_body_is_refused_before_it_is_read(self):
        conn = self.relay.connection()
        conn.putrequest("POST", "/v1/auth/request-code")
        conn.putheader("Content-Type", "application/json")
        conn.putheader("Content-Length", str(1024 ** 3))
        conn.endheaders()
        response = conn.getresponse()
        body = json.loads(response.read())
        self.assert_envelope(response.status, body, 413)
        conn.close()

    def test_a_body_in_pieces_is_read_whole_and_a_short_one_is_refused(self):
        token = self.relay.sign_in_locally()
        status, created, _ = self.relay.request("POST", "v1/terminal/sessions", {"source": "desktop"}, token=token)
        self.assertEqual(status, 201, created)
        data = "\x1b[31mred\x1b[0m line\r\n" * 20000
        body = json.dumps({"chunks": [{"seq": seq, "stream": "output", "data": data,
                                       "ts": "2026-01-31T09:15:02Z"} for seq in (1, 2, 3)]}).encode()
        head = ("POST /v1/terminal/sessions/%s/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                "Authorization: Bearer %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                % (created["id"], self.relay.port, token, len(body))).encode()
        for name, pieces, expected in [
            ("whole in five pieces", [body[i * len(body) // 5:(i + 1) * len(body) // 5] for i in range(5)], 200),
            ("the sender stops half-way", [body[:len(body) // 2]], 400),
        ]:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", self.relay.port), timeout=10) as sock:
                    sock.sendall(head)
                    for piece in pieces:
                        time.sleep(0.05)
                        sock.sendall(piece)
                    sock.shutdown(socket.SHUT_WR)
                    answer = read_until_closed(sock)
                status_line, _, reply = answer.partition(b"\r\n\r\n")
                self.assertIn(" %d " % expected, status_line.split(b"\r\n")[0].decode())
                if expected == 200:
                    self.assertEqual(json.loads(reply)["accepted"], 3)
                else:
                    self.assert_envelope(expected, json.loads(reply), expected, "ended early")
        status, session, _ = self.relay.request("GET", "v1/terminal/sessions/%s" % created["id"], token=token)
        self.assertEqual([c["data"] for c in session["chunks"]], [data] * 3)

    def test_keep_alive_connection_serves_several_requests(self):
        conn = self.relay.connection()
        for _ in range(3):
            conn.request("GET", "/v1/health")
            response = conn.getresponse()
            self.assertEqual(response.status, 200)
            response.read()
        conn.close()

    def test_binds_loopback_only(self):
        listening = []
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as handle:
                    rows = handle.read().splitlines()[1:]
            except OSError:
                continue
            for row in rows:
                fields = row.split()
                address, port = fields[1].rsplit(":", 1)
                if fields[3] == "0A" and int(port, 16) == self.relay.port:
                    listening.append(address)
        if not listening:
            self.skipTest("listening sockets cannot be read here")
        # 127.0.0.1, and ::1 where the machine has it; never a wildcard or outside address.
        self.assertIn("0100007F", listening)
        self.assertLessEqual(set(listening), {"0100007F", "00000000000000000000000001000000"})


class ProcessTest(RelayTestCase):
    def test_sigterm_with_an_open_stream_frees_the_port_quickly(self):
        relay = self.start_relay()
        token = relay.sign_in_locally()
        reader = StreamReader(relay, token)
        reader.next_snapshot()
        took = relay.stop(signal.SIGTERM)
        reader.close()
        self.assertLess(took, 3.0)
        # The next relay binds the same port at once.
        again = self.start_relay(port=relay.port)
        self.assertEqual(again.port, relay.port)
        self.assertEqual(again.request("GET", "v1/health")[0], 200)

    def test_restart_keeps_sessions_and_data(self):
        relay = self.start_relay()
        token = relay.sign_in_locally()
        sid = relay.request("POST", "v1/terminal/sessions", {"source": "desktop"}, token=token)[1]["id"]
        relay.stop()
        again = self.start_relay(db_path=relay.db_path)
        status, me, _ = again.request("GET", "v1/me", token=token)
        self.assertEqual(status, 200)
        self.assertEqual(me["email"], "local@orvanta.local")
        self.assertEqual(again.request("GET", "v1/terminal/sessions/%s" % sid, token=token)[0], 200)

    def test_database_folder_and_file_are_private(self):
        db_path = os.path.join(self.workdir, "new", "nested", "relay.db")
        relay = self.start_relay(db_path=db_path)
        relay.sign_in_locally()
        self.assertEqual(stat.S_IMODE(os.stat(db_path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(db_path)).st_mode), 0o700)
        for suffix in ("-wal", "-shm"):
            if os.path.exists(db_path + suffix):
                self.assertEqual(stat.S_IMODE(os.stat(db_path + suffix).st_mode) & 0o077, 0)

    def test_output_holds_no_secrets(self):
        relay = self.start_relay()
        token = relay.sign_in_locally()
        relay.request("POST", "v1/auth/request-code", {"email": "dev@example.com"})
        code = relay.read_code("dev@example.com")
        relay.request("POST", "v1/auth/verify-code", {"email": "dev@example.com", "code": "000000"})
        relay.request("GET", "v1/me?secret=%s" % token, token=token)
        relay.stop()
        output = relay.stdout_text + relay.stderr_text()
        self.assertEqual(relay.stdout_text, "listening on 127.0.0.1:%d\n" % relay.port)
        self.assertNotIn(token, output)
        self.assertNotIn(code, output)
        self.assertEqual(relay.stderr_text(), "")

    def test_environment_file_fills_in_but_the_process_environment_wins(self):
        env_path = os.path.join(self.workdir, "relay.env")
        with open(env_path, "w") as handle:
            handle.write("# provider settings\n\nTESK_RELAY_LOCAL_AUTH=1\nexport TESK_RELAY_KEEPALIVE_S = \"1\"\n"
                         "not a line\n")
        relay = self.start_relay(local_auth=False, env={"TESK_RELAY_ENV_PATH": env_path})
        token = relay.sign_in_locally()
        reader = StreamReader(relay, token)
        reader.next_snapshot()
        self.assertEqual(reader.next_line(), ": keep-alive")
        reader.close()
        relay.stop()

        relay = self.start_relay(local_auth=False, env={"TESK_RELAY_ENV_PATH": env_path, "TESK_RELAY_LOCAL_AUTH": "0"})
        status, body, _ = relay.request("POST", "v1/auth/local", {})
        self.assert_envelope(status, body, 403, "local authentication is disabled")

        # A missing file is no error.
        relay = self.start_relay(env={"TESK_RELAY_ENV_PATH": os.path.join(self.workdir, "absent.env")})
        self.assertEqual(relay.request("GET", "v1/health")[0], 200)

    def test_busy_port_and_bad_settings_exit_with_a_message(self):
        first = self.start_relay()
        cases = [
            ({"TESK_RELAY_PORT": str(first.port)}, "cannot listen"),
            ({"TESK_RELAY_PORT": "eighty"}, "TESK_RELAY_PORT"),
            ({"TESK_RELAY_PORT": "70000"}, "TESK_RELAY_PORT"),
            ({"TESK_RELAY_COMPLETE_DELAY_MS": "-5"}, "TESK_RELAY_COMPLETE_DELAY_MS"),
        ]
        for env, message in cases:
            with self.subTest(env=env):
                probe = RelayProcess(self.workdir, env=env)
                result = subprocess.run([sys.executable, os.path.join(RELAY_DIR, "server.py")],
                                        env=probe.environment(), capture_output=True, text=True, timeout=60)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")

    def test_the_port_is_taken_before_the_relay_is_ready_and_an_early_probe_is_answered(self):
        # The database held by another writer keeps the relay from getting ready; a launcher
        # probing meanwhile must be queued, not refused, and answered once the relay is up.
        db_path = os.path.join(self.workdir, "held", "relay.db")
        os.makedirs(os.path.dirname(db_path))
        holder = sqlite3.connect(db_path, isolation_level=None)
        holder.execute("BEGIN EXCLUSIVE")
        with socket.socket() as spare:
            spare.bind(("127.0.0.1", 0))
            port = spare.getsockname()[1]
        probe = RelayProcess(self.workdir, db_path=db_path, port=port)
        proc = subprocess.Popen([sys.executable, SERVER], cwd=RELAY_DIR, env=probe.environment(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            def connect():
                try:
                    return socket.create_connection(("127.0.0.1", port), timeout=1)
                except OSError:
                    return None

            early = wait_until(lambda: proc.poll() is not None or connect(), 20)
            self.assertIsInstance(early, socket.socket, "the relay never took its port")
            with early:
                early.sendall(b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port)
                # Still waiting on the database: nothing announced, nothing answered.
                self.assertEqual(select.select([proc.stdout, early], [], [], 0.2)[0], [])
                holder.rollback()
                early.settimeout(20)
                answer = read_until_closed(early)
            self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:200])
            self.assertTrue(proc.stdout.readline().startswith(b"listening on 127.0.0.1:"))
        finally:
            holder.close()
            proc.send_signal(signal.SIGTERM)
            proc.wait(10)
            proc.stdout.close()

    def test_run_script_uses_the_user_data_folder_and_signs_in_locally_as_the_application_does(self):
        probe = RelayProcess(self.workdir)
        # Local sign-in is on as when the application launches the relay, unless the caller said otherwise.
        for local_auth, status in ((None, 200), ("0", 403)):
            with self.subTest(local_auth=local_auth):
                env = probe.environment()
                for key in ("TESK_RELAY_DB_PATH", "XDG_DATA_HOME", "TESK_RELAY_LOCAL_AUTH"):
                    env.pop(key, None)
                if local_auth is not None:
                    env["TESK_RELAY_LOCAL_AUTH"] = local_auth
                env["TESK_RELAY_PORT"] = "0"
                proc = subprocess.Popen(["bash", os.path.join(RELAY_DIR, "run.sh")], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
                try:
                    line = proc.stdout.readline().decode()
                    self.assertTrue(line.startswith("listening on 127.0.0.1:"), line)
                    port = int(line.rsplit(":", 1)[1])
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                    conn.request("POST", "/v1/auth/local", body=b"{}", headers={"Content-Type": "application/json"})
                    response = conn.getresponse()
                    self.assertEqual(response.status, status)
                    response.read()
                    conn.close()
                    self.assertTrue(os.path.exists(os.path.join(probe.home, ".local", "share", "Orvanta",
                                                                "relay.db")))
                finally:
                    proc.send_signal(signal.SIGTERM)
                    proc.wait(5)
                    proc.stdout.close()


class DevelopmentModeTest(RelayTestCase):
    def test_the_relay_runs_in_development_mode_where_its_tests_do(self):
        relay = self.start_relay()
        with open("/proc/%d/cmdline" % relay.proc.pid, "rb") as handle:
            arguments = handle.read().split(b"\0")
        self.assertEqual(b"dev" in arguments and arguments[arguments.index(b"dev") - 1] == b"-X",
                         bool(sys.flags.dev_mode), arguments)

    def test_what_the_event_loop_is_given_is_reported_without_its_text(self):
        sys.path.insert(0, RELAY_DIR)
        from relay.http.failures import report_loop_failure
        loop = asyncio.new_event_loop()
        self.addCleanup(loop.close)
        loop.set_exception_handler(report_loop_failure)

        async def fails():
            raise ValueError("the text of a request")
        output = io.StringIO()
        with contextlib.redirect_stderr(output):
            task = loop.create_task(fails())
            loop.run_until_complete(asyncio.wait([task]))
            # Its error never asked for: the loop hears of it as the task goes.
            del task
            gc.collect()
        self.assertRegex(output.getvalue(), r"^relay: event loop: .*never retrieved \(ValueError\) in .*fails\n$")
        self.assertNotIn("the text of a request", output.getvalue())


if __name__ == "__main__":
    unittest.main()
