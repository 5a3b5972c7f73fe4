"""Every write the relay acknowledges is on the disk before its answer: the relay runs under strace,
and for each kind of acknowledged write the log of the store is written, then flushed (fdatasync or
fsync, finished), before the answer's first bytes are handed to the client's socket. And the store's
two files: an older store of one file is split at the next start. And a flush the disk refused
acknowledges nothing: not the commits it covered, nor those made before it whose callers ask a
moment later."""

import codecs
import contextlib
import http.client
import json
import os
import re
import shutil
import signal
import sqlite3
import stat
import sys
import tempfile
import unittest
from unittest import mock

from fake_upstream import FakeUpstream
from relay_harness import RELAY_DIR, RelayTestCase, wait_until
import test_gateway as gateway_tests
from test_queue import interrupt_body, verdict_body

sys.path.insert(0, RELAY_DIR)
from relay.storage.db import Database  # noqa: E402

STRACE = shutil.which("strace")
TRACED = "fsync,fdatasync,pwrite64,write,writev,sendto,sendmsg,recvfrom,recvmsg,read"
LINE = re.compile(r"^(\d+)\s+(.*)$")
CALL = re.compile(r"^(\w+)\((\d+)<(.*?)>(?:,|\)| <unfinished)")
ANSWER = re.compile(r'"HTTP/1\.1 \d{3} ')


class Trace:
    """The relay's system calls as strace wrote them: for each, where it began and ended in the
    file, its name and the file or socket it worked on."""

    def __init__(self, path):
        self.path = path

    def calls(self):
        with open(self.path, encoding="utf-8", errors="replace") as handle:
            lines = handle.read().splitlines()
        calls, unfinished = [], {}
        for index, line in enumerate(lines):
            matched = LINE.match(line)
            if matched is None:
                continue
            pid, rest = matched.groups()
            if rest.startswith("<..."):
                call = unfinished.pop(pid, None)
                if call is not None:
                    call["end"] = index
                    call["ok"] = bool(re.search(r"\) += \d+", rest))
                continue
            named = CALL.match(rest)
            if named is None:
                continue
            call = {"name": named.group(1), "target": named.group(3), "begin": index, "end": index,
                    "text": rest, "ok": bool(re.search(r"\) += \d+", rest))}
            if rest.endswith("<unfinished ...>"):
                call["end"] = None
                unfinished[pid] = call
            calls.append(call)
        return calls


class DurableAnswersTest(RelayTestCase):
    def setUp(self):
        super().setUp()
        if STRACE is None:
            self.skipTest("strace is not installed (scripts/setup installs it)")
        self.upstream = FakeUpstream()
        self.addCleanup(self.upstream.close)
        env = {"ROUTER_MODELS_JSON": json.dumps(gateway_tests.lanes_on(self.upstream)), "KEY_CLAUDE": "c",
               "KEY_GPT": "g"}
        self.trace = Trace(os.path.join(self.workdir, "relay.strace"))
        wrapper = os.path.join(self.workdir, "traced-python")
        with open(wrapper, "w", encoding="utf-8") as handle:
            handle.write("#!/bin/sh\nexec %s -f -qq -yy -s 40 -e trace=%s -o %s -- %s \"$@\"\n"
                         % (STRACE, TRACED, self.trace.path, os.path.realpath(_interpreter())))
        os.chmod(wrapper, stat.S_IRWXU)
        self.relay = self.start_relay(env=env, interpreter=wrapper)
        self.token = self.relay.sign_in_locally()

    def tearDown(self):
        # The relay runs under strace, which neither passes a signal on nor takes the relay with it
        # when killed: the relay is stopped itself, and strace ends with it.
        traced = _children(self.relay.proc.pid)
        try:
            for pid in traced:
                os.kill(pid, signal.SIGTERM)
            self.assertTrue(wait_until(lambda: self.relay.proc.poll() is not None, 30))
        finally:
            for pid in traced:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            super().tearDown()

    def send(self, method, path, body=None, token=None, headers=None):
        """(status, answer, the client's port) of one request on a connection of its own."""
        conn = http.client.HTTPConnection("127.0.0.1", self.relay.port, timeout=60)
        try:
            hdrs = {"Content-Type": "application/json", **(headers or {})}
            if token is not None:
                hdrs["Authorization"] = "Bearer " + token
            conn.request(method, "/" + path, body=None if body is None else json.dumps(body), headers=hdrs)
            port = conn.sock.getsockname()[1]
            response = conn.getresponse()
            payload = response.read()
            return response.status, json.loads(payload) if payload else None, port
        finally:
            conn.close()

    def settled(self):
        """Waits until the writes the relay queued after its last answers are committed (the ledger's
        reads wait for them), so that they do not stand among the next request's."""
        status, _, _ = self.send("GET", "v1/router/generations", token=self.token)
        self.assertEqual(status, 200)

    def assert_flushed_before_answer(self, kind, port):
        """The answer on the client's connection at `port` went after a write of the store's log that
        came after the request, and after a finished flush of that log following the write."""
        peer = "->127.0.0.1:%d]" % port
        found = {}

        def complete():
            calls = self.trace.calls()
            on_socket = [c for c in calls if peer in c["target"]]
            answers = [c for c in on_socket if c["name"] in ("sendto", "sendmsg", "write", "writev")
                       and ANSWER.search(c["text"])]
            if not on_socket or not answers:
                return False
            found.update(calls=calls, arrived=on_socket[0]["begin"], answered=answers[0]["begin"])
            return True
        self.assertTrue(wait_until(complete, 30), "%s: the answer is not in the trace" % kind)
        calls, arrived, answered = found["calls"], found["arrived"], found["answered"]
        writes = [c for c in calls if c["name"] == "pwrite64" and c["target"].endswith("-wal")
                  and arrived < c["begin"] < answered]
        # The relay is otherwise idle (settled()): the first commit after the request came, to the log
        # of the file the request writes (each handler writes one), is its own: its last frame (the
        # header that holds the database's size, then the page) must be flushed before the answer.
        # Writes no answer tells of (a key's last use, a lane's health) may follow the flush.
        commits = [(c, after) for c, after in zip(writes, writes[1:]) if _commit_frame_header(c["text"])
                   and after["target"] == c["target"]]
        self.assertTrue(commits, "%s: nothing was committed to the store's log before the answer" % kind)
        flushed = []
        for log in sorted({c["target"] for c, _ in commits}):
            page = next(after for c, after in commits if c["target"] == log)
            flushed += [c for c in calls if c["name"] in ("fdatasync", "fsync") and c["target"] == log
                        and c["ok"] and c["end"] is not None and page["begin"] < c["begin"] and c["end"] < answered]
        self.assertTrue(flushed, "%s: the answer went before the commit in the log was flushed" % kind)

    def test_every_acknowledged_write_is_flushed_before_its_answer(self):
        status, key, _ = self.send("POST", "v1/router/api-keys", gateway_tests.key_body(), token=self.token)
        self.assertEqual(status, 201, key)
        secret = key["key"]
        status, session, _ = self.send("POST", "v1/terminal/sessions", {"source": "drawer"}, token=self.token)
        self.assertEqual(status, 201, session)
        status, interrupt, _ = self.send("POST", "v1/interrupts", interrupt_body(), token=self.token)
        self.assertEqual(status, 201, interrupt)
        status, project, _ = self.send("POST", "v1/projects", {"name": "p", "root_path": "/tmp/p"}, token=self.token)
        self.assertIn(status, (200, 201), project)
        chunk = {"chunks": [{"seq": 1, "stream": "output", "data": "hello", "ts": "2026-01-31T09:15:02Z"}]}
        framed = b"2 output 2026-01-31T09:15:03Z 5\nworld"
        cases = [
            ("sign-in session", "POST", "v1/auth/local", {}, None, None, 200),
            ("gateway key", "POST", "v1/router/api-keys", gateway_tests.key_body(name="second"), self.token, None,
             201),
            ("interrupt", "POST", "v1/interrupts", interrupt_body(run_id="run-2"), self.token, None, 201),
            ("verdict", "POST", "v1/interrupts/%s/verdict" % interrupt["id"], verdict_body(), self.token, None, 200),
            ("terminal session start", "POST", "v1/terminal/sessions", {"source": "drawer"}, self.token, None, 201),
            ("capture chunk upload", "POST", "v1/terminal/sessions/%s/events" % session["id"], chunk, self.token,
             None, 200),
            ("terminal session end", "POST", "v1/terminal/sessions/%s/end" % session["id"], {}, self.token, None,
             200),
            ("run event", "POST", "v1/events", {"run_id": "run-1", "name": "codex", "type": "started", "tokens": 0,
                                                "cost_usd": 0, "detail": "started"}, self.token, None, 200),
            ("project", "POST", "v1/projects", {"name": "q", "root_path": "/tmp/q"}, self.token, None, (200, 201)),
            ("project context", "POST", "v1/projects/%s/context" % project["id"],
             {"kind": "note", "title": "t", "content": "c", "source": "manual"}, self.token, None, (200, 201)),
            ("routing policy", "POST", "v1/router/policy", {"strategy": "quality", "fallback_enabled": True,
                                                            "max_fallbacks": 2, "allowed_providers": []},
             self.token, None, 200),
            ("budget", "POST", "v1/router/budgets", {"period": "daily", "limit_usd": 50}, self.token, None,
             (200, 201)),
            ("classifier", "POST", "v1/classifiers", _classifier(), self.token, None, (200, 201)),
            ("improve settings", "POST", "v1/improve/settings", {"automatic": False, "cadence_hours": 24},
             self.token, None, 200),
            ("gateway request's mark and ledger row", "POST", "v1/chat/completions",
             gateway_tests.chat("hello", model="gpt-lane"), None, {"Authorization": "Bearer " + secret}, 200),
            ("gateway request refused with its ledger row", "POST", "v1/chat/completions",
             {"model": "gpt-lane", "messages": "not a list"}, None, {"Authorization": "Bearer " + secret}, 400),
            ("key revoked", "DELETE", "v1/router/api-keys/%s" % key["id"], None, self.token, None, (200, 204)),
        ]
        for kind, method, path, body, token, headers, expected in cases:
            with self.subTest(kind):
                self.settled()
                status, answer, port = self.send(method, path, body, token, headers)
                self.assertIn(status, expected if isinstance(expected, tuple) else (expected,), answer)
                self.assert_flushed_before_answer(kind, port)
        with self.subTest("framed capture chunk upload"):
            self.settled()
            conn = http.client.HTTPConnection("127.0.0.1", self.relay.port, timeout=60)
            conn.request("POST", "/v1/terminal/sessions/%s/events" % session["id"], body=framed,
                         headers={"Authorization": "Bearer " + self.token,
                                  "Content-Type": "application/vnd.orvanta.terminal-chunks"})
            port = conn.sock.getsockname()[1]
            response = conn.getresponse()
            self.assertEqual(response.status, 200, response.read())
            conn.close()
            self.assert_flushed_before_answer("framed capture chunk upload", port)


class StoreSplitTest(RelayTestCase):
    """A store of one file, as relays before the split wrote it (terminal chunks among the other
    tables, 64 KiB pages), is split at the next start, also after a split cut short."""

    def test_an_older_store_is_split_at_start(self):
        # (case, the chunks the capture file holds already, as a split cut short left them)
        for case, already in (("one file", 0), ("a split cut short after copying", 2)):
            with self.subTest(case):
                folder = os.path.join(self.workdir, "case-%d" % already)
                db_path = os.path.join(folder, "relay.db")
                relay = self.start_relay(db_path=db_path)
                token = relay.sign_in_locally()
                status, session, _ = relay.request("POST", "v1/terminal/sessions", {"source": "drawer"}, token=token)
                self.assertEqual(status, 201, session)
                chunks = [{"seq": n, "stream": "output", "data": "chunk %d \u00e9" % n,
                           "ts": "2026-01-31T09:15:0%dZ" % n} for n in range(1, 4)]
                status, body, _ = relay.request("POST", "v1/terminal/sessions/%s/events" % session["id"],
                                                {"chunks": chunks}, token=token)
                self.assertEqual(status, 200, body)
                status, interrupt, _ = relay.request("POST", "v1/interrupts", interrupt_body(), token=token)
                self.assertEqual(status, 201, interrupt)
                # Its sampling worker, which outlives it for a moment, has the store open too.
                relay.stop_with_workers()
                capture = os.path.join(folder, "relay-capture.db")
                _as_one_file(db_path, capture, already)

                relay = self.start_relay(db_path=db_path)
                token = relay.sign_in_locally()
                status, read, _ = relay.request("GET", "v1/terminal/sessions/%s" % session["id"], token=token)
                self.assertEqual(status, 200, read)
                self.assertEqual([c["data"] for c in read["chunks"]], [c["data"] for c in chunks])
                relay.stop()
                with contextlib.closing(sqlite3.connect(db_path)) as conn:
                    self.assertEqual(conn.execute("PRAGMA page_size").fetchone()[0], 4096)
                    self.assertEqual(conn.execute("PRAGMA journal_mode").fetchone()[0], "wal")
                    self.assertIsNone(conn.execute("SELECT 1 FROM sqlite_master WHERE name = 'terminal_chunks'")
                                      .fetchone())
                    self.assertEqual(conn.execute("SELECT COUNT(*) FROM interrupts WHERE id = ?",
                                                  (interrupt["id"],)).fetchone()[0], 1)
                with contextlib.closing(sqlite3.connect(capture)) as conn:
                    self.assertEqual(conn.execute("PRAGMA page_size").fetchone()[0], 65536)
                    self.assertEqual(conn.execute("SELECT COUNT(*) FROM terminal_chunks").fetchone()[0], 3)
                for path in (db_path, capture):
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
                self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)


def _as_one_file(db_path, capture, already):
    """Makes the store at db_path one file as before the split: its chunks back among the other
    tables, 64 KiB pages; the capture file is left holding its first `already` chunks, or removed."""
    with contextlib.closing(sqlite3.connect(db_path, isolation_level=None)) as conn:
        conn.execute("ATTACH DATABASE ? AS capture", (capture,))
        conn.execute("CREATE TABLE terminal_chunks (session_id TEXT NOT NULL REFERENCES terminal_sessions(id), "
                     "seq INTEGER NOT NULL, stream TEXT NOT NULL, data TEXT NOT NULL, ts TEXT NOT NULL, "
                     "PRIMARY KEY (session_id, seq))")
        conn.execute("INSERT INTO main.terminal_chunks SELECT * FROM capture.terminal_chunks")
        conn.execute("DELETE FROM capture.terminal_chunks WHERE seq > ?", (already,))
        conn.execute("DETACH DATABASE capture")
        conn.execute("PRAGMA journal_mode=DELETE")
        conn.execute("PRAGMA page_size=65536")
        conn.execute("VACUUM")
        conn.execute("PRAGMA journal_mode=WAL")
    if not already:
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(capture + suffix):
                os.remove(capture + suffix)


def _commit_frame_header(text):
    """Whether a traced write is the header of a log frame that ends a commit: 24 bytes, the second
    four of which (the database's size after the commit) are not zero."""
    matched = re.search(r', "((?:[^"\\]|\\.)*)", 24, \d+(?:\)| <unfinished)', text)
    if matched is None:
        return False
    header = codecs.escape_decode(matched.group(1).encode("ascii", "backslashreplace"))[0]
    return len(header) == 24 and header[4:8] != b"\0\0\0\0"


def _children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid), encoding="ascii") as handle:
            return [int(child) for child in handle.read().split()]
    except OSError:
        return []


def _classifier():
    # Inactive: the classifier worker, a child the trace follows, then writes nothing meanwhile.
    from test_classifiers import classifier
    return classifier(active=False)


def _interpreter():
    import sys
    return sys.executable


class _ThenAfterRelease:
    """The store's write lock, which runs `action` (once) just after it is first given up: what
    another caller does between a commit and that commit's flush."""

    def __init__(self, lock, action):
        self._lock, self._action = lock, action

    def acquire(self, *args, **kwargs):
        return self._lock.acquire(*args, **kwargs)

    def release(self):
        self._lock.release()
        action, self._action = self._action, None
        if action is not None:
            action()

    def __enter__(self):
        self.acquire()
        return self

    def __exit__(self, *exc):
        self.release()


class FailedFlushTest(unittest.TestCase):
    """The disk refuses one flush of the log (os.fdatasync fails once with EIO)."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.db = Database(os.path.join(folder.name, "relay.db"))
        self.addCleanup(self.db.release_thread)
        with self.db.transaction() as conn:
            conn.execute("CREATE TABLE IF NOT EXISTS kept (value TEXT)")
        self.flushes = []
        real = os.fdatasync

        def fdatasync(descriptor):
            self.flushes.append(descriptor)
            if self.failing:
                self.failing -= 1
                raise OSError(5, "Input/output error")
            return real(descriptor)
        self.failing = 0
        patcher = mock.patch("os.fdatasync", fdatasync)
        patcher.start()
        self.addCleanup(patcher.stop)

    def write(self, value, durable=True):
        with self.db.transaction(durable=durable) as conn:
            conn.execute("INSERT INTO kept (value) VALUES (?)", (value,))

    def refused_write(self, value):
        """Another caller's commit and flush, refused by the disk."""
        self.failing = 1
        with self.assertRaises(OSError):
            self.write(value)

    def test_a_commit_made_before_a_failed_flush_is_refused_when_its_caller_asks_after_it(self):
        # The commit is made; before its caller asks for its flush, another caller's flush fails.
        self.db._write_lock = _ThenAfterRelease(self.db._write_lock, lambda: self.refused_write("other"))
        with self.assertRaises(OSError):
            self.write("mine")
        # What is committed after the failure is acknowledged once a flush of it succeeds.
        flushes = len(self.flushes)
        self.write("later")
        self.assertGreater(len(self.flushes), flushes)

    def test_the_flush_after_a_failed_one_flushes_the_log_again(self):
        self.write("before", durable=False)
        self.refused_write("other")
        flushes = len(self.flushes)
        self.db.sync()
        self.assertGreater(len(self.flushes), flushes, "a flush that failed counted the log as flushed")


if __name__ == "__main__":
    unittest.main()
