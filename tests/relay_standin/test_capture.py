"""Terminal capture, run events, provider health and the command-line agent
status."""

import asyncio
import contextlib
import fcntl
import json
import os
import random
import shutil
import socket
import sqlite3
import stat
import subprocess
import struct
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.dont_write_bytecode = True

from relay_harness import CLI_INFO, RELAY_DIR, RelayTestCase, assert_shape, read_until_closed, wait_until

sys.path.insert(0, RELAY_DIR)
from relay.storage.db import Database  # noqa: E402
from relay.core.errors import ApiError  # noqa: E402
from relay.core.fields import field  # noqa: E402
from relay.core.json_body import SMALL_BODY_BYTES  # noqa: E402
from relay.core.requests import Request  # noqa: E402

FRAMES_TYPE = "application/vnd.orvanta.terminal-chunks"


def chunk(seq, data, stream="output", ts="2026-01-31T09:15:02Z"):
    return {"seq": seq, "stream": stream, "data": data, "ts": ts}


def framed(frames):
    return b"".join(b"%d %s %s %d\n" % (seq, stream.encode(), ts.encode(), len(data)) + data
                    for seq, stream, ts, data in frames)


def send_in_pieces(sock, data, cuts, timeout_s=5):
    """Sends data cut at `cuts`, each piece once the peer has acknowledged the one before (so that
    pieces travel as segments of their own), or after timeout_s if it does not."""
    start = 0
    for end in list(cuts) + [len(data)]:
        sock.sendall(data[start:end])
        start = end
        wait_until(lambda: struct.unpack("i", fcntl.ioctl(sock, termios.TIOCOUTQ, b"\0" * 4))[0] == 0, timeout_s)


def answers_of(data):
    """(status, JSON body) of each answer in what a connection received, in order."""
    answers = []
    while data:
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        length = next(int(line.split(":", 1)[1]) for line in lines if line.lower().startswith("content-length:"))
        answers.append((int(lines[0].split()[1]), json.loads(rest[:length])))
        data = rest[length:]
    return answers


class TerminalCaptureTest(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.relay = self.start_relay()
        self.token = self.relay.sign_in_locally()

    def call(self, method, path, body=None, token=None):
        return self.relay.request(method, path, body, token=token or self.token)

    def new_session(self, source="desktop"):
        status, body, _ = self.call("POST", "v1/terminal/sessions", {"source": source})
        self.assertEqual(status, 201, body)
        assert_shape(self, body, {"id": str, "started_at": str})
        self.assertRegex(body["id"], r"^[A-Za-z0-9_-]+$")
        return body["id"]

    def chunks_of(self, session_id):
        status, body, _ = self.call("GET", "v1/terminal/sessions/%s" % session_id)
        self.assertEqual(status, 200, body)
        return body

    def test_resent_batches_are_stored_once(self):
        sid = self.new_session()
        path = "v1/terminal/sessions/%s/events" % sid
        status, body, _ = self.call("POST", path, {"chunks": [chunk(1, "$ ls\r\n", "input"), chunk(2, "a b\r\n")]})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["accepted"], 2)
        self.assertIsInstance(body["accepted"], int)
        # The failed-batch case: 2 comes again together with newer chunks,
        # and a later batch arrives before an earlier one.
        self.call("POST", path, {"chunks": [chunk(2, "a b\r\n"), chunk(3, "")]})
        self.call("POST", path, {"chunks": [chunk(5, "five")]})
        self.call("POST", path, {"chunks": [chunk(4, "four"), chunk(2, "changed?")]})
        session = self.chunks_of(sid)
        self.assertEqual([c["seq"] for c in session["chunks"]], [1, 2, 3, 4, 5])
        self.assertEqual(session["chunks"][1]["data"], "a b\r\n")
        self.assertEqual(session["chunks"][0], chunk(1, "$ ls\r\n", "input"))
        self.assertEqual(session["chunks"][2]["data"], "")
        self.assertEqual(session["source"], "desktop")
        self.assertIsNone(session["ended_at"])

    def test_a_large_upload_read_in_pieces_is_stored_exactly(self):
        # Several megabytes, not ASCII-only, sent unescaped: multi-byte characters and escapes
        # fall across the pieces the body is received and read in.
        sid = self.new_session()
        texts = ["\x1b[1m\u00e9t\u00e9 \u2603 \U0001F600 \"q\" \\ %d\r\n" % n * (2000 + n) for n in range(60)]
        body = json.dumps({"chunks": [chunk(n + 1, text) for n, text in enumerate(texts)], "extra": [1]},
                          ensure_ascii=False).encode("utf-8")
        self.assertGreater(len(body), 4 * 1024 * 1024)
        status, answer, _ = self.relay.request("POST", "v1/terminal/sessions/%s/events" % sid, raw=body,
                                               token=self.token)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["accepted"], len(texts))
        stored = self.chunks_of(sid)["chunks"]
        self.assertEqual([c["data"] for c in stored], texts)
        # Cut short, or with a bad chunk at its end, it is refused whole.
        for label, bad, message in [("cut", body[:-10], "not valid JSON"),
                                    ("bad last chunk", body.replace(b'"seq": 60,', b'"seq": "60",'), "wrong type")]:
            with self.subTest(label):
                other = self.new_session()
                status, answer, _ = self.relay.request("POST", "v1/terminal/sessions/%s/events" % other, raw=bad,
                                                       token=self.token)
                self.assert_envelope(status, answer, 400, message)
                self.assertEqual(self.chunks_of(other)["chunks"], [])

    def test_a_repeated_idempotency_key_answers_with_the_session_it_made(self):
        def create(key, source="desktop"):
            return self.relay.request("POST", "v1/terminal/sessions", {"source": source}, token=self.token,
                                      headers={} if key is None else {"Idempotency-Key": key})

        status, first, _ = create("k-1")
        self.assertEqual(status, 201, first)
        self.call("POST", "v1/terminal/sessions/%s/events" % first["id"], {"chunks": [chunk(1, "kept")]})
        status, again, _ = create("k-1")
        self.assertEqual(status, 201, again)
        self.assertEqual(again, first)
        session = self.chunks_of(first["id"])
        self.assertEqual((session["source"], session["started_at"], session["ended_at"]),
                         ("desktop", first["started_at"], None))
        self.assertEqual([c["data"] for c in session["chunks"]], ["kept"])
        # Another key, or none: each a session of its own.
        made = {first["id"]}
        for key in ("k-2", None, None):
            status, body, _ = create(key)
            self.assertEqual(status, 201, body)
            made.add(body["id"])
        self.assertEqual(len(made), 4)
        # The key of one request is not taken for another.
        status, body, _ = create("k-1", source="orchestrator:codex")
        self.assertEqual(status, 409, body)
        for bad in ("", "a b", "x" * 256, "caf\u00e9".encode().decode("unicode_escape")):
            status, body, _ = create(bad)
            self.assertEqual(status, 400, (bad, body))

    def test_end_is_idempotent_and_later_chunks_are_kept(self):
        sid = self.new_session("orchestrator:claude")
        self.call("POST", "v1/terminal/sessions/%s/events" % sid, {"chunks": [chunk(1, "prompt", "input")]})
        status, first, _ = self.call("POST", "v1/terminal/sessions/%s/end" % sid)
        self.assertEqual(status, 200)
        status, second, _ = self.call("POST", "v1/terminal/sessions/%s/end" % sid)
        self.assertEqual(status, 200)
        self.assertEqual(first["ended_at"], second["ended_at"])
        status, _, _ = self.call("POST", "v1/terminal/sessions/%s/events" % sid,
                                 {"chunks": [chunk(2, "output after the end \ufffd")]})
        self.assertEqual(status, 200)
        session = self.chunks_of(sid)
        self.assertEqual([c["data"] for c in session["chunks"]], ["prompt", "output after the end \ufffd"])
        self.assertEqual(session["ended_at"], first["ended_at"])

    def test_unknown_or_foreign_sessions_are_not_found(self):
        sid = self.new_session()
        self.relay.request("POST", "v1/auth/request-code", {"email": "b@example.com"})
        other = self.relay.request("POST", "v1/auth/verify-code", {
            "email": "b@example.com", "code": self.relay.read_code("b@example.com")})[1]["token"]
        for token, session_id in ((self.token, "ts_missing"), (other, sid)):
            for method, suffix, body in (("POST", "/events", {"chunks": [chunk(1, "x")]}), ("POST", "/end", None),
                                         ("GET", "", None)):
                with self.subTest(session=session_id, suffix=suffix):
                    status, answer, _ = self.call(method, "v1/terminal/sessions/%s%s" % (session_id, suffix),
                                                  body, token=token)
                    self.assert_envelope(status, answer, 404)

    def test_malformed_chunks_are_refused_whole(self):
        sid = self.new_session()
        path = "v1/terminal/sessions/%s/events" % sid
        bad = [
            {},
            {"chunks": "x"},
            {"chunks": [chunk(1, "ok"), {"seq": 2, "stream": "output", "data": "no ts"}]},
            {"chunks": [chunk("1", "seq as text")]},
            {"chunks": [chunk(1, "x", stream="stderr")]},
            {"chunks": [chunk(1, "x", ts="yesterday")]},
            {"chunks": [chunk(True, "bool seq")]},
        ]
        for body in bad:
            with self.subTest(body=body):
                status, answer, _ = self.call("POST", path, body)
                self.assert_envelope(status, answer, 400)
        self.assertEqual(self.chunks_of(sid)["chunks"], [])
        status, answer, _ = self.call("POST", "v1/terminal/sessions", {})
        self.assert_envelope(status, answer, 400)

    def post_frames(self, sid, frames, content_type=FRAMES_TYPE):
        """Posts chunks framed as (seq, stream, ts, bytes), or a body given as bytes."""
        body = frames if isinstance(frames, bytes) else framed(frames)
        return self.relay.request("POST", "v1/terminal/sessions/%s/events" % sid, raw=body, token=self.token,
                                  headers={"Content-Type": content_type})

    def test_framed_chunks_are_stored_as_text_with_ill_formed_bytes_replaced(self):
        status, created, _ = self.call("POST", "v1/terminal/sessions", {"source": "desktop"})
        self.assertEqual(status, 201, created)
        self.assertEqual(created["chunk_frames"], FRAMES_TYPE)
        sid = created["id"]
        ts = "2026-01-31T09:15:02Z"
        every_byte = bytes(range(256))
        cases = [
            b"plain text\r\n",
            b"\x1b[31mred\x1b[0m\x07\x00x \"quoted\" back\\slash",
            "caf\u00e9 \u20ac \U0001F600".encode(),
            b"ab\xe2\x82", b"\x82\xac" b"cd", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe2(x",
            b"\xef\xbb\xbfhi", b"",
            b"7 output 2026-01-31T09:15:02Z 3\nnot a header\n",
            every_byte,
            b"\x1b[38;5;200m" * 20000,
        ]
        frames = [(i + 1, "input" if i % 4 == 3 else "output", ts, data) for i, data in enumerate(cases)]
        status, answer, _ = self.post_frames(sid, frames)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["accepted"], len(cases))
        # Sent again with a newer one (a failed upload): the stored ones are kept as they are.
        status, answer, _ = self.post_frames(sid, [(2, "output", ts, b"changed?"), (len(cases) + 1, "input", ts, b"q")])
        self.assertEqual((status, answer["stored"]), (200, 1), answer)
        stored = self.chunks_of(sid)["chunks"]
        self.assertEqual([c["seq"] for c in stored], list(range(1, len(cases) + 2)))
        for (seq, stream, _, data), row in zip(frames, stored):
            with self.subTest(seq=seq):
                self.assertEqual(row, {"seq": seq, "stream": stream, "ts": ts,
                                         "data": data.decode("utf-8", "replace")})
        self.assertEqual(stored[4]["data"], "\ufffd\ufffdcd")
        self.assertEqual(stored[6]["data"], "\ufffd" * 3)
        self.assertEqual(stored[9]["data"], "\ufeffhi")
        # The same text as the JSON form stores for the repaired chunk.
        status, _, _ = self.call("POST", "v1/terminal/sessions/%s/events" % sid,
                                 {"chunks": [chunk(100, every_byte.decode("utf-8", "replace"))]})
        self.assertEqual(status, 200)
        self.assertEqual(self.chunks_of(sid)["chunks"][-1]["data"], stored[12]["data"])

    def test_a_framed_body_cut_anywhere_is_stored_byte_exact(self):
        # Two uploads on one connection, the second sent right behind the first, cut in the request
        # line, in the headers, around the head's end, inside a frame's header line, inside a
        # character of several bytes, between the two bytes of an ill-formed sequence, and with the
        # first body's last bytes and the next head in one segment.
        ts = "2026-01-31T09:15:02Z"
        wide = ("caf\u00e9 \u20ac \U0001F600 " * 30000).encode()  # more than one read of the socket
        first = [(1, "output", ts, b"x"), (2, "input", ts, "caf\u00e9".encode()), (3, "output", ts, wide),
                 (4, "output", ts, b"ab\xe2\x82"), (5, "output", ts, b"\xac tail\r\n"), (6, "output", ts, b"")]
        second = [(7, "output", ts, b"7 output 2026-01-31T09:15:02Z 3\nnot a header\n"), (8, "input", ts, wide[:999])]

        def upload(sid, frames, close):
            body = framed(frames)
            return ("POST /v1/terminal/sessions/%s/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                    "Authorization: Bearer %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n%s\r\n"
                    % (sid, self.relay.port, self.token, FRAMES_TYPE, len(body),
                       "Connection: close\r\n" if close else "")).encode() + body

        def awkward(one, stream):
            head_end = one.index(b"\r\n\r\n") + 4
            char = one.index("\u20ac".encode(), head_end)
            ill = one.index(b"ab\xe2\x82", head_end) + 3
            cuts = {5, head_end // 2, head_end - 2, head_end, head_end + 1, head_end + 3, char + 1, char + 2,
                    ill, len(one) - 3, len(one) + 7, len(stream) - 1}
            return sorted(cut for cut in cuts if 0 < cut < len(stream))

        schemes = [("in one write", lambda one, stream: []),
                   ("cut at awkward places", awkward),
                   ("a byte at a time around the first head's end",
                    lambda one, stream: list(range(one.index(b"\r\n\r\n") - 3, one.index(b"\r\n\r\n") + 6))),
                   ("in pieces of 1000 bytes", lambda one, stream: list(range(1000, len(stream), 1000)))]
        for name, cuts_of in schemes:
            with self.subTest(name):
                sid = self.new_session()
                one = upload(sid, first, close=False)
                stream = one + upload(sid, second, close=True)
                with socket.create_connection(("127.0.0.1", self.relay.port), timeout=30) as sock:
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    send_in_pieces(sock, stream, cuts_of(one, stream))
                    answers = answers_of(read_until_closed(sock))
                self.assertEqual([(status, body.get("accepted"), body.get("stored")) for status, body in answers],
                                 [(200, 6, 6), (200, 2, 2)], answers)
                stored = self.chunks_of(sid)["chunks"]
                self.assertEqual([(c["seq"], c["stream"], c["data"]) for c in stored],
                                 [(seq, stream_name, data.decode("utf-8", "replace"))
                                  for seq, stream_name, _, data in first + second])

    def test_malformed_frames_are_refused_whole(self):
        sid = self.new_session()
        good = b"1 output 2026-01-31T09:15:02Z 2\nok"
        bad = [
            good + b"2 output 2026-01-31T09:15:02Z 6\nshort",
            good + b"2 output 2026-01-31T09:15:02Z 9\nshort",
            good + b"2 output 2026-01-31T09:15:02Z 1",
            good + b"2 output 2026-01-31T09:15:02Z\nx",
            good + b"2 output  2026-01-31T09:15:02Z 1\nx",
            b"0 output 2026-01-31T09:15:02Z 1\nx",
            b"-1 output 2026-01-31T09:15:02Z 1\nx",
            b"x output 2026-01-31T09:15:02Z 1\nx",
            b"1 stderr 2026-01-31T09:15:02Z 1\nx",
            b"1 output yesterday 1\nx",
            b"1 output 2026-01-31T09:15:02Z -1\nx",
            b"1 output 2026-01-31T09:15:02Z " + b"9" * 200 + b"\nx",
            b"99999999999999999999 output 2026-01-31T09:15:02Z 1\nx",
            b"no header at all",
        ]
        for body in bad:
            with self.subTest(body=body[:60]):
                status, answer, _ = self.post_frames(sid, body)
                self.assert_envelope(status, answer, 400)
        self.assertEqual(self.chunks_of(sid)["chunks"], [])
        # A framed body for a session of another user, or none, is not found.
        status, answer, _ = self.post_frames("ts_missing", good)
        self.assert_envelope(status, answer, 404)
        # Without the frames' type, the body is read as JSON.
        status, answer, _ = self.post_frames(sid, good, content_type="application/json")
        self.assert_envelope(status, answer, 400)
        status, answer, _ = self.post_frames(sid, b"")
        self.assertEqual((status, answer["accepted"]), (200, 0), answer)

    def test_uploads_sent_together_are_each_stored_or_refused_on_their_own(self):
        # Uploads that arrive at once share one commit: one that is refused takes no other with it.
        ts = "2026-01-31T09:15:02Z"
        sessions = [self.new_session() for _ in range(12)]
        uploads = [(sid, [(seq, "output", ts, ("%s %d \u00e9" % (sid, seq)).encode()) for seq in range(1, 21)], 200)
                   for sid in sessions]
        uploads += [("ts_missing", [(1, "output", ts, b"x")], 404),
                    (sessions[0], b"1 output 2026-01-31T09:15:02Z 9\nshort", 400)]
        results = [None] * len(uploads)
        gate = threading.Barrier(len(uploads))

        def send(index, sid, frames):
            gate.wait()
            results[index] = self.post_frames(sid, frames)[:2]
        threads = [threading.Thread(target=send, args=(i, sid, frames)) for i, (sid, frames, _) in enumerate(uploads)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        for (sid, frames, expected), (status, answer) in zip(uploads, results):
            with self.subTest(session=sid, expected=expected):
                self.assertEqual(status, expected, answer)
                if expected == 200:
                    self.assertEqual((answer["accepted"], answer["stored"]), (20, 20))
        for sid in sessions:
            self.assertEqual([c["data"] for c in self.chunks_of(sid)["chunks"]],
                             ["%s %d \u00e9" % (sid, seq) for seq in range(1, 21)])

    def test_run_events_are_stored_and_read_back(self):
        event = {"run_id": "9F1C2A3B-0000-4000-8000-000000000001", "name": "codex · plan only", "type": "started",
                 "tokens": 0, "cost_usd": 0, "detail": "Started from the Orvanta orchestrator"}
        status, body, _ = self.call("POST", "v1/events", event)
        self.assertEqual((status, body), (200, {"accepted": True}))
        self.call("POST", "v1/events", dict(event, type="finished", detail="Local CLI run completed"))
        self.call("POST", "v1/events", dict(event, run_id="other"))
        status, events, _ = self.call("GET", "v1/events?run_id=%s" % event["run_id"])
        self.assertEqual(status, 200)
        self.assertEqual([e["type"] for e in events], ["started", "finished"])
        self.assertEqual(events[0]["cost_usd"], 0.0)
        self.assertEqual(events[0]["detail"], "Started from the Orvanta orchestrator")
        for bad in (dict(event, tokens=1.5), dict(event, cost_usd="0"), {k: v for k, v in event.items() if k != "detail"}):
            with self.subTest(bad=bad):
                status, answer, _ = self.call("POST", "v1/events", bad)
                self.assert_envelope(status, answer, 400)

    def test_provider_health_is_a_moving_average(self):
        def report(success):
            status, body, _ = self.call("POST", "v1/router/health",
                                        {"provider": "anthropic-subscription", "success": success, "latency_ms": 1200})
            self.assertEqual(status, 200, body)
            assert_shape(self, body, {"provider": str, "health": float})
            self.assertEqual(body["provider"], "anthropic-subscription")
            return body["health"]

        after_failure = report(False)
        self.assertLess(after_failure, 1.0)
        self.assertGreater(after_failure, 0.0)
        after_success = report(True)
        self.assertGreater(after_success, after_failure)
        self.assertLessEqual(after_success, 1.0)
        status, catalog, _ = self.call("GET", "v1/router/catalog")
        self.assertAlmostEqual(catalog["provider_health"]["anthropic-subscription"], after_success)


# Variables that would sign an agent in; cleared so the developer's own do not leak in.
AGENT_KEY_VARIABLES = ("ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "OPENAI_API_KEY",
                       "CODEX_API_KEY", "CLAUDE_CONFIG_DIR", "CODEX_HOME")


def write_executable(path, body="#!/bin/sh\nexit 0\n"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as handle:
        handle.write(body)
    os.chmod(path, stat.S_IRWXU)


def write_file(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as handle:
        handle.write(text)


def mutated(rng, seed):
    """`seed` with a few bytes flipped, dropped, repeated or cut off."""
    data = bytearray(seed)
    for _ in range(rng.randint(1, 6)):
        if not data:
            break
        at = rng.randrange(len(data))
        kind = rng.randrange(4)
        if kind == 0:
            data[at] = rng.randrange(256)
        elif kind == 1:
            del data[at]
        elif kind == 2:
            data[at:at] = data[at:at + rng.randint(1, 8)] * rng.randint(1, 50)
        else:
            del data[at:]
    return bytes(data)


CLAUDE_TOKEN = '{"claudeAiOauth": {"accessToken": "sk-ant-oat01-secret-value", "expiresAt": 1}}'
CODEX_TOKEN = '{"OPENAI_API_KEY": null, "tokens": {"access_token": "secret-access", "refresh_token": "r"}}'

# The installed Codex, which the relay never runs; a test checks the table below against it.
REAL_CODEX = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                           "..", "clients", "node_modules", ".bin", "codex"))
_RESERVED = ("model_providers contains reserved built-in provider IDs: %s. Built-in providers cannot be "
             "overridden. Rename your custom provider (for example, `openai-custom`).")
_LEGACY = ('legacy `profile = "{0}"` config is no longer supported; use `--profile {0}` with `{0}.config.toml` '
           "instead")
# Configurations Codex refuses to load: (what, config.toml, the status's reason, what Codex prints).
CODEX_REFUSED_CONFIGS = [
    ("a legacy profile key", 'profile = "work"\n[profiles.work]\nmodel_provider = "openai"\n', _LEGACY.format("work"),
     _LEGACY.format("work")),
    ("a table redefining the built-in Ollama provider",
     'model_provider = "ollama"\n[model_providers.ollama]\nname = "mine"\nbase_url = "http://127.0.0.1:1/v1"\n',
     _RESERVED % "`ollama`", _RESERVED % "`ollama`"),
    ("tables redefining two built-in providers", '[model_providers.ollama]\nname = "a"\n[model_providers.lmstudio]\n'
     'name = "b"\n', _RESERVED % "`lmstudio`, `ollama`", _RESERVED % "`lmstudio`, `ollama`"),
    ("the Ollama provider's earlier name", 'model_provider = "oss"\n', "Model provider `oss` not found",
     "Model provider `oss` not found"),
    ("a provider no table defines", 'model_provider = "nowhere"\n', "Model provider `nowhere` not found",
     "Model provider `nowhere` not found"),
    ("a config that does not parse", "model_provider = [\n",
     "Error loading config.toml: Invalid value (at end of document)", "Error loading config.toml"),
]


class CliStatusTest(RelayTestCase):
    def relay_with_agents(self, env=None):
        """A relay with fake agents on its PATH and the given extra variables; (relay, token)."""
        environment = {name: None for name in AGENT_KEY_VARIABLES}
        environment.update(env or {})
        relay_probe = self.start_relay(env=environment)
        for program in ("claude", "codex"):
            write_executable(os.path.join(relay_probe.bin_dir, program))
        return relay_probe, relay_probe.sign_in_locally()

    def signed_in(self, relay_probe, token):
        status, body, _ = relay_probe.request("GET", "v1/cli/status", token=token)
        self.assertEqual(status, 200, body)
        assert_shape(self, body, {"claude": CLI_INFO, "codex": CLI_INFO})
        self.assertEqual((body["claude"]["installed"], body["codex"]["installed"]), (True, True))
        # Nothing of the credentials comes back.
        self.assertNotIn("secret", json.dumps(body))
        return body["claude"]["authenticated"], body["codex"]["authenticated"]

    def test_signed_in_only_on_stored_credentials(self):
        relay_probe, token = self.relay_with_agents()
        home = relay_probe.home

        def files(claude_name, claude_text, codex_text):
            write_file(os.path.join(home, ".claude", claude_name), claude_text)
            write_file(os.path.join(home, ".codex", "auth.json"), codex_text)

        cases = [
            # (what, HOME's files, claude signed in, codex signed in)
            ("no configuration folders", lambda: None, False, False),
            ("configuration folders only",
             lambda: (os.makedirs(os.path.join(home, ".claude")), os.makedirs(os.path.join(home, ".codex"))),
             False, False),
            ("credentials files holding tokens", lambda: files(".credentials.json", CLAUDE_TOKEN, CODEX_TOKEN),
             True, True),
            ("codex signed in with an API key in auth.json",
             lambda: files(".credentials.json", "{}", '{"OPENAI_API_KEY": "sk-secret"}'), False, True),
            ("empty credentials files", lambda: files(".credentials.json", "", ""), False, False),
            ("credentials that are not JSON", lambda: files(".credentials.json", "{not json", "{not json"),
             False, False),
            ("credentials without a token",
             lambda: files(".credentials.json", '{"claudeAiOauth": {"accessToken": ""}}',
                           '{"OPENAI_API_KEY": null, "tokens": {}}'), False, False),
            ("credentials that are not an object", lambda: files(".credentials.json", '["x"]', '"sk-secret"'),
             False, False),
            ("credentials file in the wrong place", lambda: files("credentials.json", CLAUDE_TOKEN, "[]"),
             False, False),
        ]
        for what, prepare, claude, codex in cases:
            with self.subTest(what):
                for folder in (".claude", ".codex"):
                    shutil.rmtree(os.path.join(home, folder), True)
                prepare()
                self.assertEqual(self.signed_in(relay_probe, token), (claude, codex))

    def test_signed_in_by_the_environment(self):
        other = os.path.join(self.workdir, "elsewhere")

        def home_credentials(home):
            write_file(os.path.join(home, ".claude", ".credentials.json"), CLAUDE_TOKEN)
            write_file(os.path.join(home, ".codex", "auth.json"), CODEX_TOKEN)

        cases = [
            # (what, extra variables, HOME's files, claude signed in, codex signed in)
            ("API keys", {"ANTHROPIC_API_KEY": "sk-ant-x", "OPENAI_API_KEY": "sk-x"}, None, True, True),
            ("auth token and codex key", {"ANTHROPIC_AUTH_TOKEN": "t", "CODEX_API_KEY": "k"}, None, True, True),
            ("Claude Code OAuth token", {"CLAUDE_CODE_OAUTH_TOKEN": "t"}, None, True, False),
            ("empty key variables", {"ANTHROPIC_API_KEY": "", "OPENAI_API_KEY": " "}, None, False, False),
            ("moved configuration folders hold the credentials",
             {"CLAUDE_CONFIG_DIR": os.path.join(other, "claude"), "CODEX_HOME": os.path.join(other, "codex")},
             lambda home: (write_file(os.path.join(other, "claude", ".credentials.json"), CLAUDE_TOKEN),
                           write_file(os.path.join(other, "codex", "auth.json"), CODEX_TOKEN)), True, True),
            ("moved configuration folders: HOME's credentials do not count",
             {"CLAUDE_CONFIG_DIR": os.path.join(other, "none"), "CODEX_HOME": os.path.join(other, "none")},
             home_credentials, False, False),
        ]
        for what, env, prepare, claude, codex in cases:
            with self.subTest(what):
                relay_probe, token = self.relay_with_agents(env)
                if prepare:
                    prepare(relay_probe.home)
                self.assertEqual(self.signed_in(relay_probe, token), (claude, codex))
                relay_probe.kill()
                shutil.rmtree(relay_probe.home, True)
                shutil.rmtree(other, True)

    def test_installed_follows_the_handed_over_search_path(self):
        # The desktop hands over the path the user's login shell builds; the
        # relay's own PATH (its bin folder, which holds no agent) is not used then.
        shell_bin = os.path.join(self.workdir, "shell-bin")
        path_file = os.path.join(self.workdir, "agent-environment")
        write_file(path_file, json.dumps({"variables": {"PATH": "/nonexistent:" + shell_bin}}))
        environment = {name: None for name in AGENT_KEY_VARIABLES}
        environment.update({"TESK_RELAY_AGENT_ENVIRONMENT_FILE": path_file, "ANTHROPIC_API_KEY": "sk-ant-x"})
        relay_probe = self.start_relay(env=environment)
        token = relay_probe.sign_in_locally()
        write_executable(os.path.join(relay_probe.bin_dir, "codex"))
        body = relay_probe.request("GET", "v1/cli/status", token=token)[1]
        self.assertEqual(body["claude"]["installed"], False)
        # Not installed is never signed in, whatever the environment holds.
        self.assertEqual(body["claude"]["authenticated"], False)
        self.assertEqual(body["codex"]["installed"], False)

        # The file is read at every status: a path resolved again is seen at once.
        write_executable(os.path.join(shell_bin, "claude"))
        body = relay_probe.request("GET", "v1/cli/status", token=token)[1]
        self.assertEqual((body["claude"]["installed"], body["claude"]["authenticated"]), (True, True))
        # A folder that is not executable does not count.
        write_file(os.path.join(shell_bin, "codex"), "#!/bin/sh\n")
        self.assertEqual(relay_probe.request("GET", "v1/cli/status", token=token)[1]["codex"]["installed"], False)

        # A missing or unreadable file leaves the relay's own PATH.
        for content in (None, "", "/a/plain/path:" + shell_bin + "\n", '{"variables": ["PATH"]}'):
            with self.subTest(content=content):
                if content is None:
                    os.remove(path_file)
                else:
                    write_file(path_file, content)
                body = relay_probe.request("GET", "v1/cli/status", token=token)[1]
                self.assertEqual((body["claude"]["installed"], body["codex"]["installed"]), (False, True))

    def test_signed_in_by_what_the_agents_environment_holds(self):
        # Keys exported only in the user's profile reach the agents, not the
        # relay: the desktop names them (never their values) and says where the
        # agents keep their sign-ins.
        path_file = os.path.join(self.workdir, "agent-environment")
        other = os.path.join(self.workdir, "moved")
        relay_probe, token = self.relay_with_agents({"TESK_RELAY_AGENT_ENVIRONMENT_FILE": path_file})
        cases = [
            ("no summary yet", None, (False, False)),
            ("keys named", {"ANTHROPIC_API_KEY": True, "CODEX_API_KEY": True}, (True, True)),
            ("only blanks, or another variable", {"ANTHROPIC_API_KEY": " ", "OPENAI_BASE_URL": True}, (False, False)),
            ("a moved configuration folder with credentials",
             {"CLAUDE_CONFIG_DIR": os.path.join(other, "claude"), "CODEX_HOME": os.path.join(other, "none")},
             (True, False)),
        ]
        write_file(os.path.join(other, "claude", ".credentials.json"), CLAUDE_TOKEN)
        for what, variables, expected in cases:
            with self.subTest(what):
                if variables is None:
                    if os.path.exists(path_file):
                        os.remove(path_file)
                else:
                    write_file(path_file, json.dumps({"variables": dict(variables, PATH=relay_probe.bin_dir)}))
                self.assertEqual(self.signed_in(relay_probe, token), expected)

    def test_signed_in_by_what_the_agents_own_settings_name(self):
        # Codex sent to a model provider of its own by config.toml (as the
        # README sets it up for the gateway) is signed in by the variable the
        # provider's env_key names; Claude Code by its key helper or the key
        # its settings give its sessions. The desktop names the variables its
        # agents' environment sets; the relay's own environment counts too.
        path_file = os.path.join(self.workdir, "agent-environment")
        relay_probe, token = self.relay_with_agents({"TESK_RELAY_AGENT_ENVIRONMENT_FILE": path_file,
                                                     "ORVANTA_RELAY_OWN_KEY": "k"})
        home = relay_probe.home
        gateway = ('model = "lane-id"\nmodel_provider = "orvanta"\n\n[model_providers.orvanta]\n'
                   'name = "Orvanta relay"\nbase_url = "http://127.0.0.1:8787/v1"\n'
                   'env_key = "ORVANTA_GATEWAY_KEY"\nwire_api = "responses"\n')
        cases = [
            # (what, variables named, codex config.toml, claude settings.json, (claude, codex))
            ("the provider's key variable is set", {"ORVANTA_GATEWAY_KEY": True}, gateway, None, (False, True)),
            ("the provider's key variable is not set", {"OTHER": True}, gateway, None, (False, False)),
            ("nor blank", {"ORVANTA_GATEWAY_KEY": " "}, gateway, None, (False, False)),
            # Codex asks the provider's key, not its own sign-in, so these do not count then.
            ("Codex's own key does not sign the provider in", {"OPENAI_API_KEY": True}, gateway, None,
             (False, False)),
            ("set in the relay's own environment",
             {}, gateway.replace("ORVANTA_GATEWAY_KEY", "ORVANTA_RELAY_OWN_KEY"), None, (False, True)),
            ("a provider defined but not chosen", {}, '[model_providers.local]\nbase_url = "http://127.0.0.1:1/v1"\n'
                                                 'model_provider = "x"\n', None, (False, False)),
            ("a provider without a key", {},
             'model_provider = "local"\n[model_providers.local]\nbase_url = "http://127.0.0.1:1/v1"\n', None,
             (False, True)),
            ("a provider that asks for Codex's sign-in", {"OPENAI_API_KEY": True},
             'model_provider = "p"\n[model_providers.p]\nrequires_openai_auth = true\n', None, (False, True)),
            ("Codex's own provider named", {"OPENAI_API_KEY": True}, 'model_provider = "openai"\n', None,
             (False, True)),
            # Codex's built-in local providers (a model server on this machine) ask no key.
            ("Codex's built-in Ollama provider", {}, 'model_provider = "ollama"\n', None, (False, True)),
            ("Codex's built-in LM Studio provider", {}, 'model_provider = "lmstudio"\n', None, (False, True)),
            ("a name near a built-in one", {}, 'model_provider = "ollama-chat"\n', None, (False, False)),
            # A profile is read only when Codex is started with --profile; its provider is not the active one.
            ("a profile's provider", {"ORVANTA_GATEWAY_KEY": True},
             '[profiles.gw]\nmodel_provider = "orvanta"\n[model_providers.orvanta]\nenv_key = "ORVANTA_GATEWAY_KEY"\n',
             None, (False, False)),
            ("Claude Code's key helper", {}, None, '{"apiKeyHelper": "~/bin/gateway-key"}', (True, False)),
            ("an empty key helper", {}, None, '{"apiKeyHelper": " "}', (False, False)),
            ("a key its settings give its sessions", {}, None,
             '{"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:8787", "ANTHROPIC_AUTH_TOKEN": "ovk_secret"}}',
             (True, False)),
            ("only a base URL in its settings", {}, None, '{"env": {"ANTHROPIC_BASE_URL": "http://x"}}',
             (False, False)),
            ("settings that are not an object", {"ANTHROPIC_API_KEY": True}, None, '["apiKeyHelper"]',
             (True, False)),
            ("the auth token with a base URL", {"ANTHROPIC_AUTH_TOKEN": True, "ANTHROPIC_BASE_URL": True}, None,
             None, (True, False)),
        ]
        for what, variables, codex_config, claude_settings, expected in cases:
            with self.subTest(what):
                for folder in (".claude", ".codex"):
                    shutil.rmtree(os.path.join(home, folder), True)
                if codex_config is not None:
                    write_file(os.path.join(home, ".codex", "config.toml"), codex_config)
                if claude_settings is not None:
                    write_file(os.path.join(home, ".claude", "settings.json"), claude_settings)
                write_file(path_file, json.dumps({"variables": dict(variables, PATH=relay_probe.bin_dir)}))
                self.assertEqual(self.signed_in(relay_probe, token), expected)

        # The settings live where the agents' moved configuration folders are.
        moved = os.path.join(self.workdir, "moved-codex")
        write_file(os.path.join(moved, "config.toml"), gateway)
        write_file(path_file, json.dumps({"variables": {"PATH": relay_probe.bin_dir, "CODEX_HOME": moved,
                                                        "ORVANTA_GATEWAY_KEY": True}}))
        self.assertEqual(self.signed_in(relay_probe, token), (False, True))

    def test_configurations_codex_refuses_to_load_are_no_sign_in(self):
        # Codex stops at once on these, whatever key or stored sign-in there is;
        # the status says so in Codex's words.
        relay_probe, token = self.relay_with_agents({"OPENAI_API_KEY": "k"})
        home = relay_probe.home
        write_file(os.path.join(home, ".codex", "auth.json"), CODEX_TOKEN)
        for what, config, reason, _ in CODEX_REFUSED_CONFIGS:
            with self.subTest(what):
                write_file(os.path.join(home, ".codex", "config.toml"), config)
                body = relay_probe.request("GET", "v1/cli/status", token=token)[1]
                assert_shape(self, body, {"claude": CLI_INFO, "codex": CLI_INFO})
                self.assertEqual((body["codex"]["installed"], body["codex"]["authenticated"]), (True, False))
                self.assertEqual(body["codex"].get("reason"), reason)
                self.assertNotIn("reason", body["claude"])
        # One Codex loads: signed in, and no reason.
        write_file(os.path.join(home, ".codex", "config.toml"), 'model_provider = "openai"\n')
        body = relay_probe.request("GET", "v1/cli/status", token=token)[1]
        self.assertTrue(body["codex"]["authenticated"])
        self.assertNotIn("reason", body["codex"])

    @unittest.skipUnless(os.access(REAL_CODEX, os.X_OK) and shutil.which("unshare"),
                         "the installed codex or unshare is missing")
    def test_the_installed_codex_refuses_the_same_configurations(self):
        # The table above follows the real program: run offline (no network in
        # its namespace), Codex stops on each with the words the status gives.
        probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no network namespace here")
        for what, config, _, codex_says in CODEX_REFUSED_CONFIGS:
            with self.subTest(what):
                codex_home = tempfile.mkdtemp(dir=self.workdir)
                write_file(os.path.join(codex_home, "config.toml"), config)
                environment = dict(os.environ, CODEX_HOME=codex_home, HOME=self.workdir)
                done = subprocess.run(["unshare", "-rn", REAL_CODEX, "exec", "--skip-git-repo-check", "hi"],
                                      stdin=subprocess.DEVNULL, capture_output=True, env=environment,
                                      timeout=120, cwd=self.workdir)
                output = (done.stdout + done.stderr).decode(errors="replace")
                self.assertNotEqual(done.returncode, 0, output)
                self.assertIn(codex_says, output)
                self.assertNotIn("Not logged in", output)

    def test_agent_settings_of_any_content_leave_the_status_whole(self):
        # Whatever the agents' settings files hold (cut, mangled, nested
        # deeply, not text), the status answers with both agents.
        relay_probe, token = self.relay_with_agents({"ORVANTA_GATEWAY_KEY": "k"})
        home = relay_probe.home
        seeds = [
            b'model_provider = "orvanta"\n[model_providers.orvanta]\nenv_key = "ORVANTA_GATEWAY_KEY"\n',
            b'{"apiKeyHelper": "x", "env": {"ANTHROPIC_API_KEY": "k"}}',
        ]
        fixed = [b"[" * 100000, b"a = " + b"[" * 100000, b"\xff\xfe\x00", b"profile = 1\nprofiles = 2\n",
                 b'model_provider = 3\nmodel_providers = "x"\n', b'{"env": [1], "apiKeyHelper": {}}']
        rng = random.Random(58)
        deadline = time.monotonic() + 10
        inputs = fixed + [mutated(rng, rng.choice(seeds)) for _ in range(400)]
        for data in inputs:
            if time.monotonic() > deadline:
                break
            for name in (os.path.join(".codex", "config.toml"), os.path.join(".claude", "settings.json")):
                path = os.path.join(home, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as handle:
                    handle.write(data)
            status, body, _ = relay_probe.request("GET", "v1/cli/status", token=token)
            self.assertEqual(status, 200, (data, body))
            assert_shape(self, body, {"claude": CLI_INFO, "codex": CLI_INFO})

    def test_usage_counts_finished_runs_only(self):
        relay_probe = self.start_relay()
        token = relay_probe.sign_in_locally()

        def run(agent, outcome, tokens, text):
            run_id = "RUN-%s-%s-%d" % (agent, outcome, tokens)
            name = "%s \u00b7 plan" % agent
            sid = relay_probe.request("POST", "v1/terminal/sessions", {"source": "orchestrator:" + agent},
                                      token=token)[1]["id"]
            relay_probe.request("POST", "v1/terminal/sessions/%s/events" % sid,
                                {"chunks": [chunk(1, "p" * 40, "input"), chunk(2, text)]}, token=token)
            relay_probe.request("POST", "v1/terminal/sessions/%s/end" % sid, token=token)
            for kind, count in (("started", 0), (outcome, tokens)):
                status, body, _ = relay_probe.request(
                    "POST", "v1/events", {"run_id": run_id, "name": name, "type": kind, "tokens": count,
                                          "cost_usd": 0.0, "detail": kind}, token=token)
                self.assertEqual(status, 200, body)

        run("claude", "finished", 120, "a" * 440)
        run("claude", "finished", 30, "b" * 80)
        # A failed run with a long error text: neither its text nor the run counts.
        run("claude", "failed", 0, "Not logged in \u00b7 Please run /login\n" * 500)
        run("codex", "failed", 0, "Not inside a trusted directory\n" * 100)
        # A drawer session's output is not an orchestrated answer either.
        sid = relay_probe.request("POST", "v1/terminal/sessions", {"source": "desktop"}, token=token)[1]["id"]
        relay_probe.request("POST", "v1/terminal/sessions/%s/events" % sid, {"chunks": [chunk(1, "z" * 4000)]},
                            token=token)

        body = relay_probe.request("GET", "v1/cli/status", token=token)[1]
        self.assertEqual((body["claude"]["tokens_today"], body["claude"]["messages_today"]), (150, 2))
        self.assertEqual((body["codex"]["tokens_today"], body["codex"]["messages_today"]), (0, 0))


class _WrittenTable(unittest.TestCase):
    """A store with one table that the writes of a case fill."""

    def setUp(self):
        folder = tempfile.mkdtemp(prefix="relay-writes-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.path = os.path.join(folder, "relay.db")
        self.db = Database(self.path)
        self.db.apply_schema("CREATE TABLE written (n INTEGER NOT NULL, thread TEXT NOT NULL, data BLOB);")

    def insert(self, n, data=None):
        def write(conn):
            conn.execute("INSERT INTO written (n, thread, data) VALUES (?, ?, ?)",
                         (n, threading.current_thread().name, data))
            return n
        return write

    def rows(self):
        with sqlite3.connect(self.path) as conn:
            return conn.execute("SELECT n, thread FROM written ORDER BY rowid").fetchall()

    def hold_the_writing_thread(self):
        """Keeps the writing thread busy with a write of 1 until the event returned is set."""
        started, release = threading.Event(), threading.Event()

        def held(conn):
            started.set()
            release.wait(30)
            self.insert(1)(conn)
        self.db.write_later(held)
        self.assertTrue(started.wait(30))
        return release


class WritesOnTheLoopTest(_WrittenTable):
    """An upload that is the only request being served is written on the loop itself when the
    writing thread has nothing to do."""

    def test_a_write_on_the_loop_takes_its_turn_behind_the_writing_thread(self):
        here = threading.current_thread().name
        release = self.hold_the_writing_thread()

        async def uploads():
            behind = asyncio.ensure_future(self.db.write_together(self.insert(2), here=True))
            await asyncio.sleep(0)
            self.assertFalse(behind.done())
            release.set()
            results = [await behind]
            # The writing thread has nothing left: this one is written here, the next as asked.
            results.append(await self.db.write_together(self.insert(3), here=True))
            results.append(await self.db.write_together(self.insert(4)))
            return results
        self.assertEqual(asyncio.run(uploads()), [2, 3, 4])
        self.assertEqual(self.rows(), [(1, "writes"), (2, "writes"), (3, here), (4, "writes")])

        async def refused():
            def fails(conn):
                self.insert(5)(conn)
                raise ValueError("refused")
            with self.assertRaises(ValueError):
                await self.db.write_together(fails, here=True)
        asyncio.run(refused())
        self.assertEqual([n for n, _ in self.rows()], [1, 2, 3, 4])

    def test_the_loop_does_not_wait_for_a_database_another_writer_holds(self):
        holder = sqlite3.connect(self.path, isolation_level=None)
        self.addCleanup(holder.close)
        entered, release = threading.Event(), threading.Event()

        def in_a_transaction():
            with self.db.transaction():
                entered.set()
                release.wait(30)

        def hold_on_a_thread():
            threading.Thread(target=in_a_transaction, daemon=True).start()
            self.assertTrue(entered.wait(30))
        for name, hold, let_go in [
                ("another program", lambda: holder.execute("BEGIN IMMEDIATE"), lambda: holder.execute("ROLLBACK")),
                ("a handler thread", hold_on_a_thread, release.set)]:
            with self.subTest(name):
                hold()

                async def upload():
                    pending = asyncio.ensure_future(self.db.write_together(self.insert(1), here=True))
                    # The loop serves on meanwhile.
                    await asyncio.sleep(0)
                    await asyncio.sleep(0)
                    self.assertFalse(pending.done())
                    let_go()
                    return await pending
                self.assertEqual(asyncio.run(upload()), 1)
                self.assertEqual(self.rows()[-1], (1, "writes"))

    def test_a_stop_that_interrupts_a_write_on_the_loop_goes_on_once_it_is_committed(self):
        # A signal handler runs on the thread it interrupts: here the loop's, in the middle of its write,
        # holding the write lock while a handler thread's write waits for it.
        seen = []

        def stop():
            seen.append(("stop", self.db.finish_writes(10), [n for n, _ in self.rows()]))

        def write(conn):
            self.insert(1)(conn)
            queued = threading.Thread(target=self.db.write_later, args=(self.insert(2),))
            queued.start()
            queued.join(30)
            self.db.after_writes_here(stop)
            seen.append("written")
            return 1
        self.assertEqual(asyncio.run(self.db.write_together(write, here=True)), 1)
        self.assertEqual(seen, ["written", ("stop", True, [1, 2])])
        # Outside a write on the loop it runs at once.
        self.db.after_writes_here(lambda: seen.append("at once"))
        self.assertEqual(seen[-1], "at once")

    def test_the_writing_thread_copies_the_log_of_writes_on_the_loop_into_the_database(self):
        block = os.urandom(1 << 20)

        async def uploads():
            for n in range(128):
                await self.db.write_together(self.insert(n, block), here=True)
        asyncio.run(uploads())
        self.assertEqual(len(self.rows()), 128)
        # Without the copy the database file keeps its first pages, and without a copy that takes
        # the whole log now and then, the log never starts again and grows as long as writes come.
        wait_until(lambda: os.path.getsize(self.path) >= 64 << 20, 30)
        self.assertGreaterEqual(os.path.getsize(self.path), 64 << 20)
        self.assertLess(os.path.getsize(self.path + "-wal"), 100 << 20)


class QueuedBatchTest(_WrittenTable):
    """Writes queued together share one transaction; one that fails takes no other with it."""

    def test_writes_that_fail_take_no_other_with_them(self):
        release = self.hold_the_writing_thread()

        def fails(n):
            def write(conn):
                self.insert(n)(conn)
                raise ValueError("refused %d" % n)
            return write

        # (the write, what its caller is told); queued behind the held one, they make one batch.
        cases = [(self.insert(10), 10), (fails(11), "refused 11"), (self.insert(12), 12), (fails(13), "refused 13"),
                 (self.insert(14), 14)]

        async def batch():
            waiting = [self.db.write_durable(write) for write, _ in cases]
            release.set()
            return await asyncio.gather(*waiting, return_exceptions=True)
        told = [str(answer) if isinstance(answer, ValueError) else answer for answer in asyncio.run(batch())]
        self.assertEqual(told, [expected for _, expected in cases])
        # Each write that did not fail is in the file once, whichever attempt of the batch wrote it.
        self.assertEqual([n for n, _ in self.rows()], [1, 10, 12, 14])


class _CountedReads(Database):
    """A database that counts its reads of the change counts from the file, by thread."""

    def __init__(self, path):
        self.file_reads = {}
        super().__init__(path)

    def _read_versions(self):
        name = threading.current_thread().name
        self.file_reads[name] = self.file_reads.get(name, 0) + 1
        return super()._read_versions()


class ChangeCountsTest(unittest.TestCase):
    """The change counts a request reads show every commit made before it, whoever made it."""

    def setUp(self):
        folder = tempfile.mkdtemp(prefix="relay-versions-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.path = os.path.join(folder, "relay.db")
        self.db = _CountedReads(self.path)
        self.db.apply_schema("CREATE TABLE watched (n INTEGER NOT NULL); CREATE TABLE other (n INTEGER NOT NULL);")
        self.db.watch("watched")
        self.db.watch("other")
        self.program = sqlite3.connect(self.path, isolation_level=None)
        self.addCleanup(self.program.close)

    def seen(self):
        """The counts as the next request reads them."""
        self.db.look_again()
        return self.db.versions(("watched", "other"))

    def insert(self, table):
        return lambda conn: conn.execute("INSERT INTO %s (n) VALUES (1)" % table)

    def by_the_writing_thread(self, table):
        self.db.write_later(self.insert(table))
        self.assertTrue(self.db.finish_writes(30))

    def by_another_thread(self, table):
        def write():
            with self.db.transaction() as conn:
                self.insert(table)(conn)
        thread = threading.Thread(target=write)
        thread.start()
        thread.join(30)

    def by_another_program(self, table):
        self.program.execute("INSERT INTO %s (n) VALUES (1)" % table)

    def test_every_commit_before_a_request_is_seen(self):
        writing, thread, program = self.by_the_writing_thread, self.by_another_thread, self.by_another_program
        cases = [
            ("the writing thread", [(writing, "watched")], (1, 0)),
            ("the writing thread, another table", [(writing, "other")], (0, 1)),
            ("another thread", [(thread, "watched")], (1, 0)),
            ("another program", [(program, "watched")], (1, 0)),
            ("another program right after the writing thread", [(writing, "other"), (program, "watched")], (1, 1)),
            ("the writing thread right after another program", [(program, "watched"), (writing, "other")], (1, 1)),
            ("the writing thread twice", [(writing, "watched"), (writing, "watched")], (2, 0)),
        ]
        for name, changes, added in cases:
            with self.subTest(name):
                before = self.seen()
                for change, table in changes:
                    change(table)
                self.assertEqual(self.seen(), (before[0] + added[0], before[1] + added[1]))

    def test_counts_are_read_from_the_file_again_only_after_a_commit(self):
        self.seen()
        here = threading.current_thread().name
        reads = self.db.file_reads.get(here, 0)
        for _ in range(3):
            self.seen()
        self.assertEqual(self.db.file_reads.get(here, 0), reads)
        for commit, table in ((self.by_the_writing_thread, "watched"), (self.by_another_program, "other")):
            before = self.seen()
            reads = self.db.file_reads.get(here, 0)
            commit(table)
            after = self.seen()
            self.assertEqual(self.db.file_reads.get(here, 0), reads + 1)
            self.assertEqual(sum(after) - sum(before), 1)
            self.seen()
            self.assertEqual(self.db.file_reads.get(here, 0), reads + 1)

    def test_threads_that_come_and_go_open_the_log_index_no_more(self):
        def log_index_descriptors():
            folder = "/proc/self/fd"
            names = []
            for fd in os.listdir(folder):
                try:
                    names.append(os.readlink(os.path.join(folder, fd)))
                except OSError:
                    pass  # closed meanwhile
            return sum(1 for name in names if name.endswith("-shm"))
        before = self.seen()
        opened = log_index_descriptors()
        for _ in range(20):
            self.by_another_thread("watched")
            self.seen()
        self.assertEqual(self.seen(), (before[0] + 20, before[1]))
        self.assertLessEqual(log_index_descriptors(), opened)

    def test_counts_are_seen_after_every_connection_to_the_file_closed(self):
        # The last connection to close removes the log index; a program that opens the file then
        # makes a new one, which the next request reads.
        self.by_another_thread("watched")
        before = self.seen()
        self.program.close()
        self.db.release_thread()
        for _ in range(2):
            with contextlib.closing(sqlite3.connect(self.path, isolation_level=None)) as program:
                program.execute("INSERT INTO watched (n) VALUES (1)")
        self.assertEqual(self.seen(), (before[0] + 2, before[1]))
        self.by_another_thread("watched")
        self.assertEqual(self.seen(), (before[0] + 3, before[1]))


class _CheckpointsSeen:
    """A connection of the writing thread whose log copies are noted, and whose answers tell the log
    sizes a case gives (the copy itself is made as well)."""

    def __init__(self, conn, db):
        self._conn = conn
        self._db = db

    def execute(self, sql, *args):
        if sql != "PRAGMA wal_checkpoint(PASSIVE)":
            return self._conn.execute(sql, *args)
        db = self._db
        # Held by this thread: writes are held for this pass (the loop's own writes take the lock too).
        held = db._write_lock._is_owned()
        if db.gate is not None and not held:
            db.gate.wait(30)
        self._conn.execute(sql).fetchone()
        if held:
            db.seen.append("held")
            return self._conn.execute("SELECT 0, 0, 0")
        if not db.log_pages:
            return self._conn.execute(sql)
        pages, writes = db.log_pages.pop(0)
        with db._later_changed:
            db._here_writes += writes
        db.seen.append(pages)
        if len(db.seen) == db.queue_after:
            db.write_later(lambda conn: db.seen.append("queued write"))
        return self._conn.execute("SELECT 0, ?, ?", (pages, pages))

    def __getattr__(self, name):
        return getattr(self._conn, name)


class _WatchedDatabase(Database):
    log_pages, queue_after, seen, gate = [], None, [], None

    def __init__(self, path):
        super().__init__(path)
        # A lock that tells whether the thread asking holds it.
        self._write_lock = threading.RLock()

    def conn(self):
        conn = super().conn()
        return _CheckpointsSeen(conn, self) if threading.current_thread().name == "writes" else conn


class LogCopyTest(unittest.TestCase):
    """The writing thread copies the log while writes on the loop go on, and holds them only for
    what its last pass left."""

    def test_writes_are_held_only_for_the_last_pass(self):
        from relay.storage.db import CHECKPOINT_AFTER_HERE, CHECKPOINT_PASSES
        # Passes that find fewer new pages each time, but never only a few.
        shortening = [(sum(range(400, 400 - 50 * n, -50)), 4) for n in range(1, CHECKPOINT_PASSES + 3)]
        # (case, the log's size at each pass made while writes go on with the writes on the loop that
        # came during it, work queued after that many passes, the passes made)
        cases = [
            ("passes get shorter until one finds a few new pages",
             [(300, 6), (420, 3), (470, 2), (490, 1), (500, 0)], None, 4),
            ("a pass that is no shorter than the one before ends them", [(300, 4), (420, 4), (600, 4)], None, 3),
            ("writes that outrun the copy leave it at one pass", [(300, CHECKPOINT_AFTER_HERE), (900, 0)], None, 1),
            ("the passes are bounded", shortening, None, CHECKPOINT_PASSES),
            ("work queued for the thread ends the passes", shortening, 2, 2),
            ("the log started again between passes", [(300, 2), (40, 0)], None, 2),
            ("a short log takes one pass", [(20, 0)], None, 1),
        ]
        for case, pages, queue_after, passes in cases:
            with self.subTest(case):
                folder = tempfile.mkdtemp(prefix="relay-log-copy-")
                self.addCleanup(shutil.rmtree, folder, True)
                db = _WatchedDatabase(os.path.join(folder, "relay.db"))
                db.apply_schema("CREATE TABLE written (n INTEGER NOT NULL, data BLOB);")
                db.log_pages, db.queue_after, db.seen = list(pages), queue_after, []
                expected = [size for size, _ in pages[:passes]] + ["held"] + (["queued write"] if queue_after else [])

                async def uploads():
                    for n in range(CHECKPOINT_AFTER_HERE):
                        await db.write_together(lambda conn: conn.execute(
                            "INSERT INTO written (n, data) VALUES (?, zeroblob(65536))", (n,)), here=True)
                asyncio.run(uploads())
                wait_until(lambda: len(db.seen) >= len(expected) and db.finish_writes(0), 30)
                self.assertEqual(db.seen, expected)
                # Everything was copied: the next write starts the log again.
                asyncio.run(db.write_together(lambda conn: conn.execute(
                    "INSERT INTO written (n, data) VALUES (-1, NULL)"), here=True))
                with sqlite3.connect(db.path) as conn:
                    self.assertLessEqual(conn.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchone()[1], 4)
                db.release_thread()

    def test_writes_on_the_loop_queue_behind_a_copy_that_fell_behind(self):
        from relay.storage.db import CHECKPOINT_BEHIND_HERE
        folder = tempfile.mkdtemp(prefix="relay-log-copy-")
        self.addCleanup(shutil.rmtree, folder, True)
        db = _WatchedDatabase(os.path.join(folder, "relay.db"))
        db.apply_schema("CREATE TABLE written (n INTEGER NOT NULL, thread TEXT NOT NULL);")
        # The copy's first pass takes as long as the test wants.
        db.log_pages, db.seen, db.gate = [(300, 0)], [], threading.Event()

        def insert(n):
            return lambda conn: conn.execute("INSERT INTO written (n, thread) VALUES (?, ?)",
                                             (n, threading.current_thread().name))
        here = threading.current_thread().name

        async def uploads():
            for n in range(CHECKPOINT_BEHIND_HERE):
                await db.write_together(insert(n), here=True)
            behind = asyncio.ensure_future(db.write_together(insert(CHECKPOINT_BEHIND_HERE), here=True))
            await asyncio.sleep(0)
            self.assertFalse(behind.done())
            db.gate.set()
            await behind
            # Copied to its end: the loop writes itself again.
            await db.write_together(insert(CHECKPOINT_BEHIND_HERE + 1), here=True)
        asyncio.run(uploads())
        db.release_thread()
        with sqlite3.connect(db.path) as conn:
            rows = conn.execute("SELECT n, thread FROM written ORDER BY rowid").fetchall()
        self.assertEqual(rows, [(n, here) for n in range(CHECKPOINT_BEHIND_HERE)]
                         + [(CHECKPOINT_BEHIND_HERE, "writes"), (CHECKPOINT_BEHIND_HERE + 1, here)])
        self.assertEqual(db.seen[:2], [300, "held"])


class PiecewiseBodyTest(unittest.TestCase):
    """A large upload's chunks are read one at a time: what that reading accepts, and how, is what
    reading the whole body at once gives; what it refuses is refused with 400, never worse."""

    @staticmethod
    def read(body, in_pieces=True):
        request = Request("POST", "x", {}, {}, "req_x", body)
        if not in_pieces:
            value = request.json()
            items = field(value, "chunks", list)
            return [item for item in items], {k: v for k, v in value.items() if k != "chunks"}
        # In pieces of odd sizes, as a body arrives: a value, a name or a UTF-8 sequence may lie
        # across two of them.
        sizes = [1, 7, 4096, 65536, 3, 100000]
        pieces, at = [], 0
        while at < len(body):
            size = sizes[len(pieces) % len(sizes)]
            pieces.append(bytearray(body[at:at + size]))
            at += size
        request.body_pieces = pieces
        items = []
        return items, request.json_list_items("chunks", items.append)

    def outcome(self, body, in_pieces=True):
        try:
            return self.read(body, in_pieces)
        except ApiError as err:
            self.assertEqual(err.status, 400, err.message)
            return "refused"

    def large(self, **members):
        chunk = {"seq": 1, "stream": "output", "data": "\x1b[1mé\u2603 \"quoted\" \\ text", "ts": "2026-01-31T09:15:02Z"}
        return dict({"chunks": [dict(chunk, seq=n + 1) for n in range(2500)]}, **members)

    def test_well_formed_bodies_read_as_a_whole_read(self):
        cases = [
            ("compact", json.dumps(self.large(), separators=(",", ":")).encode()),
            ("spaced and indented", json.dumps(self.large(), indent=2).encode()),
            ("other members before and after", json.dumps(self.large(before=[1, {"a": None}], after="x")).encode()),
            ("ascii escapes", json.dumps(self.large(), ensure_ascii=True).encode()),
            ("members around it", (b'{"a": 1, "chunks": ' + json.dumps(self.large()["chunks"]).encode()
                                   + b' , "b" : true}\r\n')),
        ]
        for label, body in cases:
            with self.subTest(label):
                self.assertGreater(len(body), SMALL_BODY_BYTES)
                self.assertEqual(self.read(body), self.read(body, in_pieces=False))

    def test_malformed_bodies_are_refused_as_a_whole_read_refuses_them(self):
        big = json.dumps(self.large()).encode()
        cases = [
            ("cut short", big[:-1], "not valid JSON"),
            ("trailing data", big + b"{}", "not valid JSON"),
            ("an array", b"[" + big + b"]", "must be a JSON object"),
            ("no chunks", json.dumps({"other": "x" * 70000}).encode(), "missing field 'chunks'"),
            ("chunks not a list", json.dumps({"chunks": "x" * 70000}).encode(), "wrong type"),
            ("NaN inside", big.replace(b'"seq": 7,', b'"seq": NaN,'), "not valid JSON"),
            ("invalid UTF-8", big.replace(b"\\u00e9", b"\xff", 1), "not valid JSON"),
            ("a lone surrogate", big.replace(b"\\u2603", b"\\ud800", 1), "chunks[0].data"),
        ]
        for label, body, message in cases:
            with self.subTest(label):
                with self.assertRaises(ApiError) as caught:
                    self.read(body)
                self.assertEqual(caught.exception.status, 400)
                self.assertIn(message, caught.exception.message)

    def test_mutated_bodies_never_read_otherwise_than_a_whole_read(self):
        import random
        generator = random.Random(56)
        base = json.dumps({"chunks": [{"seq": n, "stream": "output", "data": "ab\u00e9[]{},:\"", "ts": "t"}
                                      for n in range(1500)], "x": [1, 2]}).encode()
        deadline = time.monotonic() + 20
        for trial in range(400):
            if time.monotonic() > deadline:
                break
            body = bytearray(base)
            for _ in range(generator.randint(1, 4)):
                at = generator.randrange(len(body))
                action = generator.random()
                if action < 0.4:
                    body[at] = generator.choice(b'{}[],:" \\0aeE-.\xc3\xff')
                elif action < 0.7:
                    del body[at:at + generator.randint(1, 8)]
                else:
                    body[at:at] = bytes(generator.choice(b'{}[],:"\\ 1') for _ in range(generator.randint(1, 3)))
            body = bytes(body)
            with self.subTest(trial=trial):
                got = self.outcome(body)
                if got != "refused":
                    # Accepted in pieces: the whole read accepts it and finds the same.
                    self.assertEqual(got, self.outcome(body, in_pieces=False))


if __name__ == "__main__":
    unittest.main()
