"""The relay under hostile input and bursts of connections: bad requests are
refused with 400 and the error envelope, a burst of connections is queued,
and health answers while storage work waits."""

import json
import select
import signal
import socket
import sqlite3
import sys
import time
import unittest

sys.dont_write_bytecode = True

from relay_harness import RelayTestCase, read_until_closed

WAIT_S = 20


def chunk(seq, data, stream="output", ts="2026-01-31T09:15:02Z"):
    return {"seq": seq, "stream": stream, "data": data, "ts": ts}


def raw_exchange(port, request_bytes):
    """Sends bytes as they are and reads the answer until the relay closes: (status, JSON body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT_S) as sock:
        sock.sendall(request_bytes)
        data = b""
        while True:
            part = sock.recv(65536)
            if not part:
                break
            data += part
            head, sep, rest = data.partition(b"\r\n\r\n")
            if sep:
                lengths = [line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
                           if line.lower().startswith(b"content-length:")]
                if lengths and len(rest) >= int(lengths[0]):
                    break
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    return status, json.loads(body) if body else None


class BadInputTest(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.relay = self.start_relay()
        self.token = self.relay.sign_in_locally()
        status, body, _ = self.relay.request("POST", "v1/terminal/sessions", {"source": "desktop"}, token=self.token)
        self.assertEqual(status, 201, body)
        self.session = body["id"]
        self.events_path = "v1/terminal/sessions/%s/events" % self.session

    def stored_chunks(self):
        status, body, _ = self.relay.request("GET", "v1/terminal/sessions/%s" % self.session, token=self.token)
        self.assertEqual(status, 200, body)
        return body["chunks"]

    def post_raw(self, path, raw):
        return self.relay.request("POST", path, raw=raw, token=self.token)

    def assert_still_serving(self):
        status, body, _ = self.relay.request("GET", "v1/health")
        self.assertEqual((status, body), (200, {"status": "ok"}))
        self.assertEqual(self.relay.stderr_text(), "", "the relay reported an internal error")

    def test_deeply_nested_json_is_refused(self):
        depth = 100000
        cases = [
            ("arrays", b'{"source":' + b"[" * depth + b"]" * depth + b"}"),
            ("objects", b'{"source":' + b'{"a":' * depth + b"1" + b"}" * depth + b"}"),
            ("unclosed", b"[" * depth),
        ]
        for name, raw in cases:
            with self.subTest(name):
                status, body, _ = self.post_raw("v1/terminal/sessions", raw)
                self.assert_envelope(status, body, 400, "nested too deeply")
        # Nesting a reader can take is still read (and then checked as usual).
        status, body, _ = self.post_raw("v1/terminal/sessions", b'{"source":' + b"[" * 50 + b"]" * 50 + b"}")
        self.assert_envelope(status, body, 400, "field 'source' has the wrong type")
        self.assert_still_serving()

    def test_a_lone_surrogate_refuses_its_batch_and_names_the_chunk(self):
        batch = [chunk(1, "fine"), chunk(2, "PLACEHOLDER"), chunk(3, "also fine")]
        for name, escape in [("high", r"\ud800"), ("low", r"\uDC00"), ("reversed_pair", r"\udc00\ud800"),
                             ("high_at_end", r"abc\uD83D")]:
            with self.subTest(name):
                raw = json.dumps({"chunks": batch}).replace("PLACEHOLDER", escape).encode("ascii")
                status, body, _ = self.post_raw(self.events_path, raw)
                self.assert_envelope(status, body, 400, "field 'chunks[1].data'")
                self.assertIn("lone UTF-16 surrogate", body["error"]["message"])
        self.assertEqual(self.stored_chunks(), [])

        # Elsewhere in a body too, keys included: a 400, never a 500.
        status, body, _ = self.post_raw("v1/terminal/sessions", br'{"source":"shell\udfff"}')
        self.assert_envelope(status, body, 400, "field 'source'")
        status, body, _ = self.post_raw("v1/terminal/sessions", br'{"source":"shell","\ud801":1}')
        self.assert_envelope(status, body, 400, "lone UTF-16 surrogate")

        # A pair is one character, and an escaped backslash before "ud800" is plain text.
        raw = json.dumps({"chunks": [chunk(1, "PAIR"), chunk(2, "TEXT")]})
        raw = raw.replace("PAIR", r"smile \ud83d\ude00").replace("TEXT", r"\\ud800").encode("ascii")
        status, body, _ = self.post_raw(self.events_path, raw)
        self.assertEqual(status, 200, body)
        self.assertEqual([c["data"] for c in self.stored_chunks()], ["smile \U0001F600", "\\ud800"])
        self.assert_still_serving()

    def test_a_seq_below_one_is_refused(self):
        for seq in (-1, -(2 ** 63), 0):
            with self.subTest(seq=seq):
                status, body, _ = self.relay.request("POST", self.events_path,
                                                     {"chunks": [chunk(1, "a"), chunk(seq, "b")]}, token=self.token)
                self.assert_envelope(status, body, 400, "field 'seq' must be at least 1")
        self.assertEqual(self.stored_chunks(), [])
        status, body, _ = self.relay.request("POST", self.events_path, {"chunks": [chunk(1, "a")]}, token=self.token)
        self.assertEqual(status, 200, body)

    def test_content_length_must_be_one_plain_number(self):
        auth = ("Authorization: Bearer %s\r\n" % self.token).encode("ascii")
        cases = [
            ("two_different", [b"2", b"40"], "more than one Content-Length header"),
            ("two_equal", [b"2", b"2"], "more than one Content-Length header"),
            ("plus_sign", [b"+2"], "invalid Content-Length"),
            ("underscore", [b"0_2"], "invalid Content-Length"),
            ("negative", [b"-2"], "invalid Content-Length"),
            ("not_a_number", [b"two"], "invalid Content-Length"),
        ]
        for name, lengths, message in cases:
            with self.subTest(name):
                headers = b"".join(b"Content-Length: " + value + b"\r\n" for value in lengths)
                request = (b"POST /v1/terminal/sessions HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % self.relay.port + auth
                           + b"Content-Type: application/json\r\n" + headers + b"\r\n"
                           + b'{}{"source":"smuggled-into-the-next-request"}')
                status, body = raw_exchange(self.relay.port, request)
                self.assert_envelope(status, body, 400, message)
        status, body = raw_exchange(self.relay.port, b"POST /v1/terminal/sessions HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % self.relay.port
                                    + auth + b"Content-Type: application/json\r\nContent-Length: 20\r\n"
                                    + b"Connection: close\r\n\r\n"
                                    + b'{"source":"single"}\n')
        self.assertEqual(status, 201, body)
        self.assert_still_serving()


class LoadTest(RelayTestCase):
    def test_a_burst_of_connections_waits_in_the_queue_while_the_relay_is_busy(self):
        relay = self.start_relay()
        burst = 200
        # Stopped, the relay accepts nothing: every connection has to wait in
        # the listen queue, as it does behind a relay busy with other work.
        relay.proc.send_signal(signal.SIGSTOP)
        resumed = False
        sockets = []
        try:
            for _ in range(burst):
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setblocking(False)
                sock.connect_ex(("127.0.0.1", relay.port))
                sockets.append(sock)
            # A connection is set up (writable) once the kernel queued it; one
            # that found the queue full stays pending until its retry.
            pending = set(sockets)
            deadline = time.monotonic() + WAIT_S
            while pending and time.monotonic() < deadline:
                _, writable, _ = select.select([], list(pending), [], 0.5)
                for sock in writable:
                    self.assertEqual(sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR), 0)
                    pending.discard(sock)
            self.assertEqual(len(pending), 0, "connections the stopped relay did not queue")

            relay.proc.send_signal(signal.SIGCONT)
            resumed = True
            for sock in sockets:
                sock.setblocking(True)
                sock.settimeout(WAIT_S)
                sock.sendall(b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % relay.port)
            for sock in sockets:
                answer = read_until_closed(sock)
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:100])
        finally:
            if not resumed:
                relay.proc.send_signal(signal.SIGCONT)
            for sock in sockets:
                sock.close()

    def test_health_answers_while_storage_waits(self):
        relay = self.start_relay()
        token = relay.sign_in_locally()
        status, body, _ = relay.request("POST", "v1/terminal/sessions", {"source": "desktop"}, token=token)
        self.assertEqual(status, 201, body)
        events_path = "/v1/terminal/sessions/%s/events" % body["id"]

        # Another writer holds the database: uploads wait for it.
        holder = sqlite3.connect(relay.db_path, timeout=WAIT_S, isolation_level=None)
        self.addCleanup(holder.close)
        holder.execute("BEGIN IMMEDIATE")
        uploads = []
        for seq in range(1, 6):
            conn = relay.connection(timeout=WAIT_S)
            conn.request("POST", events_path, body=json.dumps({"chunks": [chunk(seq, "x")]}),
                         headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
            uploads.append(conn)
        try:
            for _ in range(5):
                status, body, _ = relay.request("GET", "v1/health")
                self.assertEqual((status, body), (200, {"status": "ok"}))
            # The uploads were still waiting all that while.
            for conn in uploads:
                readable, _, _ = select.select([conn.sock], [], [], 0)
                self.assertEqual(readable, [], "an upload finished while the database was held")
        finally:
            holder.execute("ROLLBACK")
        for conn in uploads:
            response = conn.getresponse()
            self.assertEqual(response.status, 200, response.read())
            response.read()
            conn.close()


if __name__ == "__main__":
    unittest.main()
