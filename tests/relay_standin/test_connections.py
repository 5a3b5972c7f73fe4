"""The relay's connections: many clients coming and going, slow and idle
ones, a bounded number held at once, stopping under load, and streaming
answers whose client goes away.

The process tests run the relay as a child; the server tests run the
relay's HTTP server in this process with handlers of their own on a
loopback port, to see what a handler sees."""

import asyncio
import collections
import errno
import http.client
import io
import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import types
import unittest

sys.dont_write_bytecode = True

from relay_harness import (HALF_A_HEAD, RELAY_DIR, RelayTestCase, StreamReader, allow_open_files, open_half_heads,
                           processor_seconds, read_until_closed, real_interpreter, send_in_pieces, wait_until)

sys.path.insert(0, RELAY_DIR)
from relay import interpreter  # noqa: E402
from relay.core.answers import StreamingAnswer  # noqa: E402
from relay.core.routes import Router  # noqa: E402
from relay.http import body_room, handler_pool, quiet  # noqa: E402
from relay.http import connection as http_connection  # noqa: E402
from relay.http.turns import ClientTurns  # noqa: E402
from relay.http import server as http_server  # noqa: E402
from relay.core.handler_threads import waiting_elsewhere  # noqa: E402
from relay.workers import filters  # noqa: E402

WAIT_S = 20
def health_within(port, seconds):
    """The health answer's status when it comes within `seconds`, else the failure's name."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=seconds)
    try:
        conn.request("GET", "/v1/health")
        response = conn.getresponse()
        response.read()
        return response.status
    except (OSError, http.client.HTTPException) as exc:
        return type(exc).__name__
    finally:
        conn.close()


def answer_waiting(sock):
    """What the peer has sent that waits to be read (left there), without waiting for more."""
    timeout = sock.gettimeout()
    sock.settimeout(0)  # else the socket's module waits for something to read first
    try:
        return sock.recv(65536, socket.MSG_PEEK)
    except BlockingIOError:
        return b""
    finally:
        sock.settimeout(timeout)


def closed_by_peer(sock, seconds):
    """True when the peer closes the connection within `seconds` (whatever it sends first)."""
    sock.settimeout(seconds)
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class ManyConnectionsTest(RelayTestCase):
    def setUp(self):
        super().setUp()
        if not allow_open_files(3100):
            self.skipTest("this process cannot hold 3,000 sockets")

    def test_health_answers_at_once_after_2000_half_heads_close(self):
        relay = self.start_relay()
        opened = time.monotonic()
        sockets = open_half_heads(relay.port, 2000)
        self.addCleanup(lambda: [sock.close() for sock in sockets])
        self.assertEqual(health_within(relay.port, WAIT_S), 200)
        used = processor_seconds(relay.proc.pid)
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_WR)
            except OSError as exc:
                # Already dropped by the relay: a machine busy enough to take longer than the head
                # deadline over opening them has had them reset. Never sooner.
                self.assertIn(exc.errno, (errno.ENOTCONN, errno.ECONNRESET))
                self.assertGreaterEqual(time.monotonic() - opened, http_connection.HEAD_TIMEOUT_S)
        self.assertEqual(health_within(relay.port, WAIT_S), 200)
        # Every head cut off by its client is let go without an answer ...
        for sock in sockets:
            try:
                self.assertEqual(read_until_closed(sock), b"")
            except ConnectionResetError:
                pass
        self.assertEqual(health_within(relay.port, WAIT_S), 200)
        # ... and cheaply: 2,000 of them cost the relay about 0.2 s of processor time, a measure a
        # busy machine does not stretch as it stretches the wall clock (the bound is ten times it).
        self.assertLess(processor_seconds(relay.proc.pid) - used, 2.0)

    def test_sigterm_ends_the_relay_quickly_in_a_crowd(self):
        relay = self.start_relay(env={"TESK_RELAY_DEMO_LANE": "1", "TESK_RELAY_COMPLETE_DELAY_MS": "60000"})
        token = relay.sign_in_locally()
        status, created, _ = relay.request("POST", "v1/terminal/sessions", {"source": "desktop"}, token=token)
        self.assertEqual(status, 201, created)
        reader = StreamReader(relay, token, timeout=WAIT_S)
        self.addCleanup(reader.close)
        reader.next_snapshot()

        # Busy handlers: a completion waiting out its delay, and an upload waiting for the
        # database, which another writer holds.
        holder = sqlite3.connect(relay.db_path, timeout=WAIT_S, isolation_level=None)
        self.addCleanup(holder.close)
        holder.execute("BEGIN IMMEDIATE")
        busy = []
        for path, body in [("v1/complete", {"input": "hello", "task": "chat"}),
                           ("v1/terminal/sessions/%s/events" % created["id"],
                            {"chunks": [{"seq": 1, "stream": "output", "data": "x", "ts": "2026-01-31T09:15:02Z"}]})]:
            conn = relay.connection(timeout=WAIT_S)
            conn.request("POST", "/" + path, body=json.dumps(body),
                         headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
            busy.append(conn)
        self.addCleanup(lambda: [conn.close() for conn in busy])
        status, subscribers, _ = relay.request("GET", "v1/stream/subscribers", token=token)
        self.assertEqual(status, 200, subscribers)

        # Slow clients: some hold half a head, more just left.
        staying = open_half_heads(relay.port, 1000)
        self.addCleanup(lambda: [sock.close() for sock in staying])
        for sock in open_half_heads(relay.port, 2000):
            sock.close()

        took = relay.stop(signal.SIGTERM)
        self.assertLess(took, 2.0)
        self.assertEqual(relay.proc.returncode, 0, relay.stderr_text())
        holder.execute("ROLLBACK")

        # The port is free at once, the database is whole, and nothing else was left behind.
        again = self.start_relay(port=relay.port, db_path=relay.db_path)
        self.assertEqual(again.request("GET", "v1/health")[0], 200)
        again.stop()
        self.assertEqual(holder.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        data_dir = os.path.dirname(relay.db_path)
        names = set(os.listdir(data_dir)) - {"login-codes"}
        self.assertLessEqual(names, {name + suffix for name in ("relay.db", "relay-capture.db")
                                     for suffix in ("", "-wal", "-shm")})


    def test_a_code_file_a_stopped_relay_left_half_written_is_removed_at_start(self):
        db_path = os.path.join(self.workdir, "data", "relay.db")
        codes = os.path.join(os.path.dirname(db_path), "login-codes")
        os.makedirs(codes)
        for name in (".0123456789abcdef.tmp", "kept.txt"):
            with open(os.path.join(codes, name), "w") as handle:
                handle.write("123")
        self.start_relay(db_path=db_path)
        self.assertEqual(os.listdir(codes), ["kept.txt"])


def resident_mb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def announce(port, path, length, token=None, first=b"{"):
    """A connection that announced a body of `length` bytes, sent its first bytes and stalls."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
    head = "POST /%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\nContent-Length: %d\r\n" % (
        path, port, length)
    if token is not None:
        head += "Authorization: Bearer %s\r\n" % token
    sock.sendall(head.encode() + b"\r\n" + first)
    return sock


class AnnouncedBodiesTest(RelayTestCase):
    """A body is held as it arrives, never as it is announced."""

    def test_stalled_announcements_of_64_mib_hold_no_memory(self):
        relay = self.start_relay()
        token = relay.sign_in_locally()
        status, created, _ = relay.request("POST", "v1/terminal/sessions", {"source": "desktop"}, token=token)
        self.assertEqual(status, 201, created)
        idle = resident_mb(relay.proc.pid)
        # Without credentials: refused from the head, at once.
        for _ in range(20):
            with announce(relay.port, "v1/auth/local", 64 * 1024 * 1024) as sock:
                sock.settimeout(WAIT_S)
                self.assertIn(b" 413 ", sock.recv(65536).split(b"\r\n")[0])
        # Signed in: they wait for their bodies, holding only what came.
        stalled = [announce(relay.port, "v1/terminal/sessions/%s/events" % created["id"], 64 * 1024 * 1024, token)
                   for _ in range(20)]
        self.addCleanup(lambda: [sock.close() for sock in stalled])
        self.assertEqual(health_within(relay.port, 2.0), 200)
        self.assertLess(resident_mb(relay.proc.pid) - idle, 40)


class StalledUploader(threading.Thread):
    """A connection that announces a body of `announced` bytes and sends the bytes of `data`, as fast
    as the relay takes them, then stalls; `taken` counts what went. `held` is set once the relay
    takes no more: all was sent, or a send found the connection full for `HELD_S` (the relay stopped
    reading it), and the relay holds what it took."""

    HELD_S = 1

    def __init__(self, port, path, credential, announced, data):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
        self.head = ("POST /%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
                     "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                     % (path, port, credential, announced)).encode()
        self.data = memoryview(data)
        self.taken = 0
        self.held = threading.Event()

    def run(self):
        try:
            self.sock.sendall(self.head)
            self.sock.settimeout(self.HELD_S)
            while self.taken < len(self.data):
                try:
                    self.taken += self.sock.send(self.data[self.taken:self.taken + 1024 * 1024])
                except TimeoutError:
                    self.held.set()
            self.held.set()
        except OSError:
            pass


class ClientSharesTest(RelayTestCase):
    """Each credential, and all callers without one together, have a share of the room for bodies
    being received and of the handler threads: one client's large uploads, stalled, hold up no
    other client's requests."""

    # Each request must be answered well before a stalled body would be dropped.
    ANSWER_WITHIN_S = 10

    def test_one_credentials_stalled_large_uploads_hold_up_no_other_client(self):
        self.assertGreater(http_connection.BODY_TIMEOUT_S, 3 * self.ANSWER_WITHIN_S)
        relay = self.start_relay(env={"TESK_RELAY_DEMO_LANE": "1"})
        desktop = relay.sign_in_locally()
        other = relay.sign_in_locally()
        keys = []
        for name in ("agent one", "agent two"):
            status, created, _ = relay.request("POST", "v1/router/api-keys",
                                               {"name": name, "reset_interval": "lifetime", "content_filters": []},
                                               token=desktop)
            self.assertEqual(status, 201, created)
            keys.append(created["key"])
        status, session, _ = relay.request("POST", "v1/terminal/sessions", {"source": "desktop"}, token=desktop)
        self.assertEqual(status, 201, session)
        data = b"x" * (50 * 1000 * 1000)
        stallers = [("a gateway key's chats", "v1/chat/completions", keys[0]),
                    ("a session's terminal uploads", "v1/terminal/sessions/%s/events" % session["id"], desktop)]
        for label, path, credential in stallers:
            with self.subTest(label):
                uploads = [StalledUploader(relay.port, path, credential, 60 * 1000 * 1000, data) for _ in range(6)]
                for upload in uploads:
                    self.addCleanup(upload.sock.close)
                    upload.start()
                # Until the relay takes no more of any of them: what it holds of them is all it will.
                for upload in uploads:
                    self.assertTrue(upload.held.wait(3 * self.ANSWER_WITHIN_S))
                self.assertLess(sum(upload.taken for upload in uploads), len(data) * 6)

                timed = []

                def answered(method, path, body, token):
                    began = time.monotonic()
                    status, answer, _ = relay.request(method, path, body, token=token, timeout=self.ANSWER_WITHIN_S)
                    timed.append((path, time.monotonic() - began))
                    return status, answer
                status, raised = answered("POST", "v1/interrupts", {"run_id": "run-1", "run_name": "agent",
                                                                   "kind": "approval", "prompt": "Go on?",
                                                                   "options": ["Yes", "No"]}, other)
                self.assertEqual(status, 201, raised)
                status, answer = answered("POST", "v1/interrupts/%s/verdict" % raised["id"],
                                          {"verdict": "approve", "source": "desktop", "reply": "Yes",
                                           "decided_at": "2026-01-31T09:15:02Z"}, other)
                self.assertEqual(status, 200, answer)
                status, answer = answered("POST", "v1/auth/local", {}, None)
                self.assertEqual(status, 200, answer)
                status, answer = answered("POST", "v1/chat/completions",
                                          {"model": "offline-demo", "max_tokens": 20,
                                           "messages": [{"role": "user", "content": "hello"}]}, keys[1])
                self.assertEqual(status, 200, answer)
                self.assertEqual(health_within(relay.port, self.ANSWER_WITHIN_S), 200)
                for path, took in timed:
                    self.assertLess(took, self.ANSWER_WITHIN_S, path)
                for upload in uploads:
                    upload.sock.close()
                for upload in uploads:
                    upload.join(WAIT_S)


class HeldMemoryTest(RelayTestCase):
    """What the relay holds of bodies is bounded by what it holds, not by what its clients send: a
    body keeps its room until its handler is done with it, so bodies beyond the room wait unread."""

    SESSIONS = 16
    BODY_MB = 45
    CHAT_MB = 40
    # The goal for whatever clients send; the relay stays near 360 MB here, and went to near 800 MB
    # while a body's room went back as soon as it had arrived (its handler still holding it).
    BOUND_MB = 512

    def _peak_while_sending(self, relay, targets, body):
        """(peak resident MB, statuses) while each (credential, path) of targets sends body at once."""
        peak, done = [0.0], threading.Event()

        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], resident_mb(relay.proc.pid))
                done.wait(0.02)
        watcher = threading.Thread(target=watch)
        watcher.start()
        statuses = []

        def send(credential, path):
            conn = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=300)
            try:
                conn.request("POST", "/" + path, body=body,
                             headers={"Authorization": "Bearer " + credential, "Content-Type": "application/json"})
                response = conn.getresponse()
                response.read()
                statuses.append(response.status)
            finally:
                conn.close()
        senders = [threading.Thread(target=send, args=target) for target in targets]
        try:
            for each in senders:
                each.start()
            for each in senders:
                each.join(300)
        finally:
            done.set()
            watcher.join()
        return peak[0], statuses

    def test_sixteen_sessions_sending_large_uploads_at_once_stay_under_the_bound(self):
        relay = self.start_relay()
        targets = []
        for _ in range(self.SESSIONS):
            token = relay.sign_in_locally()
            status, created, _ = relay.request("POST", "v1/terminal/sessions", {"source": "desktop"}, token=token)
            self.assertEqual(status, 201, created)
            targets.append((token, "v1/terminal/sessions/%s/events" % created["id"]))
        data = "y" * 65536
        body = json.dumps({"chunks": [{"seq": n + 1, "stream": "output", "data": data, "ts": "2026-01-31T09:15:02Z"}
                                      for n in range(self.BODY_MB * 10 ** 6 // len(data))]}).encode()
        peak, statuses = self._peak_while_sending(relay, targets, body)
        self.assertEqual(statuses, [200] * self.SESSIONS)
        self.assertLess(peak, self.BOUND_MB)

    def test_sixteen_keys_sending_chats_larger_than_any_window_at_once_stay_under_the_bound(self):
        # Each chat is read whole and refused for its size: the relay stays near 270 MB here, and
        # went past 1,300 MB while a refused chat's value outlived its handler (held by its error).
        relay = self.start_relay(env={"TESK_RELAY_DEMO_LANE": "1"})
        owner = relay.sign_in_locally()
        targets = []
        for k in range(self.SESSIONS):
            status, created, _ = relay.request("POST", "v1/router/api-keys", {
                "name": "key %d" % k, "reset_interval": "lifetime", "content_filters": []}, token=owner)
            self.assertEqual(status, 201, created)
            targets.append((created["key"], "v1/chat/completions"))
        body = json.dumps({"model": "offline-demo", "max_tokens": 20, "messages": [
            {"role": "user", "content": "z" * (self.CHAT_MB * 10 ** 6)}]}).encode()
        peak, statuses = self._peak_while_sending(relay, targets, body)
        self.assertEqual(statuses, [413] * self.SESSIONS)
        self.assertLess(peak, self.BOUND_MB)


class FloodTest(RelayTestCase):
    """Sessions one program made keep the relay's threads busy making keys with the largest content
    filters (compiled one key at a time): another session's interrupts are answered all the same,
    well within the time a spare handler thread waits for work before it looks again."""

    LOOPS = 16
    SESSIONS = 8
    FLOOD_S = 8.0
    ANSWER_WITHIN_S = 5.0

    def test_another_sessions_interrupts_are_answered_while_keys_with_large_filters_are_made(self):
        self.assertLess(self.ANSWER_WITHIN_S, handler_pool.WORKER_IDLE_S)
        relay = self.start_relay()
        tokens = [relay.sign_in_locally() for _ in range(self.SESSIONS)]
        other = relay.sign_in_locally()
        done = threading.Event()
        made = collections.Counter()

        def make_keys(loop):
            token = tokens[loop % len(tokens)]
            n = 0
            while not done.is_set():
                n += 1
                filters = [{"name": "f%d" % j, "action": "block",
                            "pattern": "x{24997}" + chr(97 + (loop * 8 + j) % 26) + chr(97 + (n * 8 + j) % 26)}
                           for j in range(8)]
                try:
                    status, _, _ = relay.request("POST", "v1/router/api-keys", {
                        "name": "flood %d %d" % (loop, n), "reset_interval": "lifetime", "content_filters": filters},
                        token=token, timeout=60)
                except OSError:
                    status = "failed"
                made[status] += 1
        loops = [threading.Thread(target=make_keys, args=(n,)) for n in range(self.LOOPS)]
        for each in loops:
            each.start()
        try:
            self.assertTrue(wait_until(lambda: made[201] >= 1, 60), made)
            deadline = time.monotonic() + self.FLOOD_S
            answered = 0
            while time.monotonic() < deadline:
                status, raised, _ = relay.request("POST", "v1/interrupts", {
                    "run_id": "run-1", "run_name": "agent", "kind": "approval", "prompt": "Go on?",
                    "options": ["Yes", "No"]}, token=other, timeout=self.ANSWER_WITHIN_S)
                self.assertEqual(status, 201, raised)
                answered += 1
        finally:
            done.set()
            for each in loops:
                each.join(120)
        self.assertGreater(answered, 1)


class GivingMemoryBackTest(RelayTestCase):
    """Memory a large upload took goes back to the system within seconds of its end, however many
    small requests keep coming; small requests alone give nothing back while they keep coming."""

    BACK_WITHIN_S = 10

    def test_the_memory_of_large_uploads_goes_back_while_small_chunks_keep_coming(self):
        relay = self.start_relay()
        token = relay.sign_in_locally()
        sessions = []
        for _ in range(3):
            status, created, _ = relay.request("POST", "v1/terminal/sessions", {"source": "desktop"}, token=token)
            self.assertEqual(status, 201, created)
            sessions.append(created["id"])
        idle = resident_mb(relay.proc.pid)
        data = "x" * 65536
        body = json.dumps({"chunks": [{"seq": n, "stream": "output", "data": data, "ts": "2026-01-31T09:15:02Z"}
                                      for n in range(1, 301)]}).encode()
        results = []

        def upload(session_id):
            results.append(relay.request("POST", "v1/terminal/sessions/%s/events" % session_id, raw=body,
                                         token=token, timeout=120)[0])
        uploaders = [threading.Thread(target=upload, args=(sid,)) for sid in sessions]
        for thread in uploaders:
            thread.start()
        for thread in uploaders:
            thread.join()
        self.assertEqual(results, [200] * 3)
        uploaded_at = time.monotonic()
        grown = resident_mb(relay.proc.pid) - idle
        # A small chunk every half second meanwhile: never a second without a request.
        done = threading.Event()
        small = []

        def chunks():
            seq = 1000
            while not done.is_set():
                seq += 1
                small.append(relay.request("POST", "v1/terminal/sessions/%s/events" % sessions[0],
                                           {"chunks": [{"seq": seq, "stream": "output", "data": "y",
                                                        "ts": "2026-01-31T09:15:02Z"}]}, token=token)[0])
                done.wait(0.5)
        trickle = threading.Thread(target=chunks)
        trickle.start()
        self.addCleanup(trickle.join)
        self.addCleanup(done.set)
        back = wait_until(lambda: resident_mb(relay.proc.pid) - idle < 24, self.BACK_WITHIN_S + 5)
        took = time.monotonic() - uploaded_at
        self.assertTrue(wait_until(lambda: small, WAIT_S))
        done.set()
        trickle.join()
        self.assertTrue(back, "grew by %.0f MB, %.0f MB still after %.1f s" % (
            grown, resident_mb(relay.proc.pid) - idle, took))
        self.assertLess(took, self.BACK_WITHIN_S)
        self.assertTrue(small and set(small) == {200}, small)

    def test_small_requests_give_back_when_they_stop_and_large_ones_whatever_comes_after(self):
        given_back = []
        server = InProcessServer(self, on_quiet=lambda: given_back.append(time.monotonic()))
        server.router.add("POST", "v1/take", lambda request: {"n": len(request.body_bytes)})
        server.start()
        done = threading.Event()

        def post(length):
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT_S)
            try:
                conn.request("POST", "/v1/take", body=b"x" * length, headers={"Content-Type": "application/json"})
                response = conn.getresponse()
                response.read()
                return response.status
            finally:
                conn.close()

        def small_ones():
            while not done.wait(0.1):
                post(10)
        trickle = threading.Thread(target=small_ones)
        trickle.start()
        self.addCleanup(trickle.join)
        self.addCleanup(done.set)
        # Small requests keep coming: nothing is given back meanwhile (each would cost the others a pause).
        self.assertFalse(wait_until(lambda: given_back, 3 * quiet.QUIET_AFTER_S))
        # A large body: given back a moment after its request ended, though small ones keep coming.
        self.assertEqual(post(body_room.SMALL_BODY_BYTES + 1), 200)
        ended = time.monotonic()
        self.assertTrue(wait_until(lambda: given_back, WAIT_S))
        self.assertGreaterEqual(given_back[0] - ended, quiet.QUIET_AFTER_S * 0.9)
        done.set()
        trickle.join()
        # And once they stop, a moment after the last.
        count = len(given_back)
        self.assertTrue(wait_until(lambda: len(given_back) > count, WAIT_S))


class SlowClientTest(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.relay = self.start_relay()

    def test_bodies_that_stop_arriving_end_with_408_and_nothing_called_an_internal_error(self):
        token = self.relay.sign_in_locally()
        status, created, _ = self.relay.request("POST", "v1/terminal/sessions", {"source": "desktop"}, token=token)
        self.assertEqual(status, 201, created)
        stalled = []
        for length in (1000, 200_000, 3_000_000):  # a small body, a large one, one of several pieces
            stalled.append(announce(self.relay.port, "v1/terminal/sessions/%s/events" % created["id"], length, token,
                                    first=b"{" + b" " * (length - 2)))
        for sock in stalled:
            with sock:
                answer = read_until_closed(sock)
                self.assertTrue(answer.startswith(b"HTTP/1.1 408 "), answer[:200])
        self.assertEqual(health_within(self.relay.port, WAIT_S), 200)
        self.assertNotIn("internal error", self.relay.stderr_text())

    def test_a_head_that_never_ends_is_dropped(self):
        with socket.create_connection(("127.0.0.1", self.relay.port), timeout=WAIT_S) as sock:
            sock.sendall(HALF_A_HEAD % self.relay.port)
            began = time.monotonic()
            self.assertTrue(closed_by_peer(sock, http_connection.HEAD_TIMEOUT_S + WAIT_S))
            self.assertGreater(time.monotonic() - began, http_connection.HEAD_TIMEOUT_S / 2)
        self.assertEqual(health_within(self.relay.port, WAIT_S), 200)

    def test_an_idle_kept_alive_connection_is_closed(self):
        conn = self.relay.connection(timeout=WAIT_S)
        self.addCleanup(conn.close)
        for _ in range(2):
            conn.request("GET", "/v1/health")
            response = conn.getresponse()
            self.assertEqual(response.status, 200)
            self.assertFalse(response.will_close)
            response.read()
        self.assertTrue(closed_by_peer(conn.sock, http_connection.IDLE_CONNECTION_TIMEOUT_S + WAIT_S))


class InProcessServer:
    """The relay's HTTP server in this process on a loopback port, with a
    router the test fills."""

    def __init__(self, testcase, db=None, **kwargs):
        self.router = Router()
        self.router.add("GET", "v1/health", lambda request: {"status": "ok"}, auth=False, inline=True)
        app = types.SimpleNamespace(router=self.router, authenticate=lambda request: None, db=db)
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(128)
        self.port = listener.getsockname()[1]
        self.server = http_server.HttpServer(app, [listener], **kwargs)
        self.testcase = testcase

    def start(self):
        serving = threading.Event()
        self.thread = threading.Thread(target=self.server.run, kwargs={"on_serving": serving.set}, daemon=True)
        self.thread.start()
        self.testcase.assertTrue(serving.wait(WAIT_S))
        self.testcase.addCleanup(self.stop)
        return self

    def stop(self):
        self.server.stop()
        self.thread.join(WAIT_S)

    def send(self, method, path):
        """A connection that sent one request and has not read the answer."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT_S)
        conn.request(method, "/" + path)
        self.testcase.addCleanup(conn.close)
        return conn


class StreamingProducer:
    """A streaming handler that records what happens to it: one chunk, then it
    waits on something else (as a forwarded model stream waits for its
    upstream) until the client leaves or it is told to go on."""

    def __init__(self, chunk=b"data: first\n\n", more=0, send_timeout_s=30):
        self.chunk = chunk
        self.more = more
        self.send_timeout_s = send_timeout_s
        self.requests = []
        self.closed = threading.Event()
        self.go_on = threading.Event()
        self.thread_ids = set()

    def handler(self, request):
        self.requests.append(request)
        return StreamingAnswer(200, [("Content-Type", "text/event-stream")], self._chunks(request),
                                    send_timeout_s=self.send_timeout_s)

    def _chunks(self, request):
        try:
            self.thread_ids.add(threading.get_ident())
            yield self.chunk
            for _ in range(self.more):
                yield self.chunk
            while not request.closed.wait(0.01) and not self.go_on.is_set():
                pass
            yield b"data: last\n\n"
        finally:
            self.thread_ids.add(threading.get_ident())
            self.closed.set()


class HeadTest(unittest.TestCase):
    """Heads sent as they are: what a handler reads of the header fields is what Python's own
    parser makes of them, however they are written."""

    def test_handlers_read_header_fields_as_pythons_parser_does(self):
        def echo(request):
            headers = request.headers
            return {"host": headers.get("host"), "x": headers.get("X-Thing"), "all": headers.get_all("x-thing"),
                    "missing": headers.get("Nope", "default"), "items": [list(i) for i in headers.items()]}
        server = InProcessServer(self)
        server.router.add("POST", "v1/echo", echo, auth=False)
        server.start()
        fields = [
            ("plain", b"Host: h\r\nX-Thing: one\r\n"),
            ("repeated, case apart", b"Host: h\r\nx-thing: one\r\nX-THING: two\r\n"),
            ("blanks around values", b"Host:h\r\nX-Thing: \t spaced  \r\n"),
            ("an empty value", b"Host: h\r\nX-Thing:\r\n"),
            ("a colon in the value", b"Host: h\r\nX-Thing: a: b\r\n"),
            ("latin-1 bytes", b"Host: h\r\nX-Thing: caf\xe9\r\n"),
            ("no headers at all", b""),
        ]
        for label, lines in fields:
            with self.subTest(label):
                end = b"\r\n"
                head = (b"POST /v1/echo HTTP/1.1" + end + lines + b"Content-Type: application/json" + end
                        + b"Content-Length: 2" + end + end)
                with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT_S) as sock:
                    sock.sendall(head + b"{}")
                    answer = http.client.HTTPResponse(sock)
                    answer.begin()
                    got = json.loads(answer.read())
                raw = head.split(end, 1)[1]
                expected = http.client.parse_headers(io.BytesIO(raw))
                self.assertEqual(got, {"host": expected.get("host"), "x": expected.get("X-Thing"),
                                       "all": expected.get_all("x-thing"), "missing": "default",
                                       "items": [list(i) for i in expected.items()]})


    def test_a_head_read_line_by_line_is_served_as_a_whole_one(self):
        server = InProcessServer(self).start()
        for pieces in ([b"GET /v1/health HTTP/1.0\r\n", b"\r\n"],
                       [b"GET /v1/health HTTP/1.0\r\nHo", b"st: h\r\n", b"X-A: b\r\n\r\n"]):
            with self.subTest(pieces=pieces), socket.create_connection(("127.0.0.1", server.port),
                                                                        timeout=WAIT_S) as sock:
                send_in_pieces(sock, pieces, WAIT_S)
                self.assertTrue(read_until_closed(sock).startswith(b"HTTP/1.1 200 "))


    def test_one_empty_line_before_a_request_line_is_passed_over(self):
        server = InProcessServer(self)
        server.router.add("POST", "v1/upload", lambda request: {"length": len(request.body_bytes)}, auth=False)
        server.start()
        post = b"POST /v1/upload HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"
        get = b"GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        for label, pieces, answers in (
                # A client that ends its body with one more CRLF, then sends its next request.
                ("after a body", [post + b"\r\n", get], 2),
                ("the same, at once", [post + b"\r\n" + get], 2),
                ("before the first request", [b"\r\n" + get], 1),
                # More than one is not a request: the connection ends after what came before.
                ("two", [post + b"\r\n\r\n" + get], 1)):
            with self.subTest(label), socket.create_connection(("127.0.0.1", server.port), timeout=WAIT_S) as sock:
                send_in_pieces(sock, pieces, WAIT_S)
                received = read_until_closed(sock)
                self.assertEqual(received.count(b"HTTP/1.1 200 "), answers, received)
                self.assertNotIn(b"HTTP/1.1 4", received)


class ServerTest(unittest.TestCase):
    def test_a_client_leaving_mid_stream_sets_closed_and_closes_the_chunks(self):
        producer = StreamingProducer()
        server = InProcessServer(self)
        server.router.add("GET", "v1/stream", producer.handler, auth=False)
        server.start()
        conn = server.send("GET", "v1/stream")
        response = conn.getresponse()
        self.assertEqual(response.status, 200)
        self.assertEqual(response.getheader("Transfer-Encoding"), "chunked")
        self.assertEqual(response.read1(), b"data: first\n\n")
        request = producer.requests[0]
        self.assertFalse(request.closed.is_set())
        self.assertFalse(request.peer_closed())

        conn.sock.shutdown(socket.SHUT_RDWR)
        conn.close()
        self.assertTrue(request.closed.wait(5))
        self.assertTrue(request.peer_closed())
        self.assertTrue(producer.closed.wait(5))
        # Chunks are produced and closed on the handler's thread, never on the loop.
        self.assertEqual(len(producer.thread_ids), 1)
        self.assertNotIn(server.thread.ident, producer.thread_ids)
        self.assertEqual(health_within(server.port, WAIT_S), 200)

    def test_requests_after_the_first_on_a_kept_connection_see_the_client_leave(self):
        producer = StreamingProducer()
        server = InProcessServer(self)
        server.router.add("GET", "v1/stream", producer.handler, auth=False)
        server.router.add("GET", "v1/seen", lambda request: {"closed": request.closed.is_set()}, auth=False)
        server.start()
        conn = server.send("GET", "v1/seen")
        response = conn.getresponse()
        self.assertEqual(json.loads(response.read()), {"closed": False})
        conn.request("GET", "/v1/stream")
        response = conn.getresponse()
        self.assertEqual(response.read1(), b"data: first\n\n")
        request = producer.requests[0]
        self.assertFalse(request.closed.is_set())
        conn.sock.shutdown(socket.SHUT_RDWR)
        conn.close()
        self.assertTrue(request.closed.wait(5))
        self.assertTrue(producer.closed.wait(5))

    def test_a_stream_ends_with_its_last_chunk_and_the_connection_serves_on(self):
        producer = StreamingProducer()
        producer.go_on.set()
        server = InProcessServer(self)
        server.router.add("GET", "v1/stream", producer.handler, auth=False)
        server.start()
        conn = server.send("GET", "v1/stream")
        response = conn.getresponse()
        self.assertEqual(response.read(), b"data: first\n\ndata: last\n\n")
        self.assertTrue(producer.closed.wait(5))
        conn.request("GET", "/v1/health")
        response = conn.getresponse()
        self.assertEqual((response.status, json.loads(response.read())), (200, {"status": "ok"}))

    def test_a_client_that_stops_reading_is_dropped_after_the_send_time(self):
        producer = StreamingProducer(chunk=b"x" * 65536, more=1000, send_timeout_s=0.5)
        server = InProcessServer(self)
        server.router.add("GET", "v1/stream", producer.handler, auth=False)
        server.start()
        with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT_S) as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.sendall(b"GET /v1/stream HTTP/1.1\r\nHost: x\r\n\r\n")
            # Nothing is read: the producer waits for the client, then the client is dropped
            # and the producer closed, long before it produced all it had.
            self.assertTrue(producer.closed.wait(WAIT_S))
            self.assertTrue(producer.requests[0].closed.wait(WAIT_S))
            self.assertTrue(closed_by_peer(sock, WAIT_S))

    def test_health_answers_while_every_thread_is_taken_and_the_rest_wait(self):
        producer = StreamingProducer()
        server = InProcessServer(self, workers=2)
        server.router.add("GET", "v1/stream", producer.handler, auth=False)
        server.router.add("GET", "v1/quick", lambda request: {"quick": True}, auth=False)
        server.start()
        streams = [server.send("GET", "v1/stream") for _ in range(2)]
        for conn in streams:
            self.assertEqual(conn.getresponse().read1(), b"data: first\n\n")
        waiting = server.send("GET", "v1/quick")
        for _ in range(3):
            self.assertEqual(health_within(server.port, WAIT_S), 200)
        waiting.sock.settimeout(0.2)
        with self.assertRaises(socket.timeout):
            waiting.getresponse()
        # A thread comes free: the waiting request is answered.
        streams[0].close()
        self.assertTrue(wait_until(lambda: producer.closed.is_set(), WAIT_S))
        waiting.sock.settimeout(WAIT_S)
        response = waiting.getresponse()
        self.assertEqual(json.loads(response.read()), {"quick": True})

    def test_a_client_that_never_reads_its_answers_is_no_longer_read_and_then_dropped(self):
        answered = []
        server = InProcessServer(self)
        server.router.add("GET", "v1/big", lambda request: answered.append(1) or {"x": "y" * 200000}, auth=False)
        server.start()
        self.addCleanup(setattr, http_connection, "UNREAD_ANSWERS_S", http_connection.UNREAD_ANSWERS_S)
        http_connection.UNREAD_ANSWERS_S = 1
        with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT_S) as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.sendall(b"GET /v1/big HTTP/1.1\r\nHost: x\r\n\r\n" * 20)
            # Its first answer is not taken: the requests behind it are not read...
            self.assertEqual(health_within(server.port, WAIT_S), 200)
            self.assertTrue(wait_until(lambda: answered, WAIT_S))
            self.assertLessEqual(len(answered), 2)
            # ...and with no way made, it is dropped.
            self.assertTrue(wait_until(lambda: not server.server._connections or len(server.server._connections) == 0,
                                       WAIT_S))
            self.assertTrue(closed_by_peer(sock, WAIT_S))
        self.assertLessEqual(len(answered), 2)

    def test_handler_threads_beyond_the_running_ones_start_only_for_work_that_waits(self):
        release = threading.Event()
        running = []
        lock = threading.Lock()
        most = [0]

        def blocked(request):
            with lock:
                running.append(1)
                most[0] = max(most[0], len(running))
            release.wait(WAIT_S)
            with lock:
                running.pop()
            return {"ok": True}

        server = InProcessServer(self, workers=64)
        server.router.add("GET", "v1/blocked", blocked, auth=False)
        server.start()
        count = 3 * handler_pool.RUNNING_WORKERS
        conns = [server.send("GET", "v1/blocked") for _ in range(count)]
        # Every thread waits on something else: the pool grows until every request has one.
        self.assertTrue(wait_until(lambda: most[0] == count, WAIT_S), most)
        self.assertEqual(health_within(server.port, WAIT_S), 200)
        release.set()
        for conn in conns:
            self.assertEqual(conn.getresponse().status, 200)

    def test_one_clients_jobs_leave_threads_and_queue_room_for_the_others(self):
        release = threading.Event()
        running = collections.Counter()
        most = collections.Counter()
        lock = threading.Lock()

        def blocked(request):
            who = request.credential
            with lock:
                running[who] += 1
                most[who] = max(most[who], running[who])
            if who == "greedy":
                release.wait(WAIT_S)
            with lock:
                running[who] -= 1
            return {"who": who}

        def authenticate(request):
            request.credential = request.headers.get("Authorization")
        server = InProcessServer(self, workers=20)
        server.server.app.authenticate = authenticate
        server.server.pool._queued = 16
        server.router.add("GET", "v1/work", blocked)
        server.start()

        def send(who):
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT_S)
            conn.request("GET", "/v1/work", headers={"Authorization": who})
            self.addCleanup(conn.close)
            return conn
        greedy = [send("greedy") for _ in range(40)]
        # Its jobs take half the threads and a quarter of the queue; the rest of them wait unread.
        self.assertTrue(wait_until(lambda: most["greedy"] == 10 and server.server.pool.queued() == 4, WAIT_S),
                        (most, server.server.pool.queued()))
        for _ in range(3):
            conn = send("another")
            response = conn.getresponse()
            self.assertEqual(json.loads(response.read()), {"who": "another"})
        self.assertEqual(most["greedy"], 10)
        release.set()
        for conn in greedy:
            self.assertEqual(json.loads(conn.getresponse().read()), {"who": "greedy"})

    def test_a_full_queue_of_work_holds_the_next_request_back(self):
        release = threading.Event()
        server = InProcessServer(self, workers=1)
        server.server.pool._queued = 2
        server.router.add("GET", "v1/blocked", lambda request: release.wait(WAIT_S) and {"ok": True}, auth=False)
        server.start()
        conns = [server.send("GET", "v1/blocked") for _ in range(5)]
        self.assertTrue(wait_until(lambda: server.server.pool.full(), WAIT_S))
        self.assertEqual(health_within(server.port, WAIT_S), 200)
        self.assertLessEqual(server.server.pool.queued(), 2)
        release.set()
        for conn in conns:
            self.assertEqual(conn.getresponse().status, 200)

    def test_mutated_heads_get_a_4xx_answer_or_a_close_never_a_failure(self):
        import random
        server = InProcessServer(self)
        server.router.add("POST", "v1/echo", lambda request: {"n": len(request.body_bytes)}, auth=False)
        server.start()
        port = server.port
        templates = [
            b"POST /v1/echo HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
            b"Content-Length: 2\r\nConnection: close\r\n\r\n{}" % port,
            b"GET http://127.0.0.1:%d/v1/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
            % (port, port),
            b"POST /v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nOrigin: http://127.0.0.1:%d\r\n"
            b"Expect: 100-continue\r\n\r\n2\r\n{}\r\n0\r\n\r\n" % port,
        ]
        pieces = [b" ", b"\t", b":", b"\r\n", b"\n", b"\r", b"\x00", b"\xff", b"0", b"-1", b"99999999999",
                  b"chunked", b"identity", b",", b"HTTP/0.9", b"HTTP/2.0", b"http://evil.example", b"Transfer-Encoding",
                  b"Content-Length", b"\r\n\r\n", b"HTT1.1", b"http/1.1", b"HTTP/3.0", b"\r\n\n", b"Host: y\r\n",
                  b"GET /v1/health HTTP/1.1\r\n"]
        generator = random.Random(9)
        deadline = time.monotonic() + 20
        sent = 0
        while time.monotonic() < deadline and sent < 2000:
            head = bytearray(generator.choice(templates))
            for _ in range(generator.randint(1, 3)):
                at = generator.randrange(len(head) + 1)
                if generator.random() < 0.5:
                    head[at:at] = generator.choice(pieces)
                else:
                    del head[at:at + generator.randint(1, 6)]
            with socket.create_connection(("127.0.0.1", port), timeout=WAIT_S) as sock:
                try:
                    sock.sendall(bytes(head))
                    sock.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                answer = read_until_closed(sock)
            sent += 1
            status_line = answer.split(b"\r\n", 1)[0]
            with self.subTest(head=bytes(head)):
                # Closed without a word, or answered with a status line first.
                if answer:
                    self.assertRegex(status_line, rb"^HTTP/1\.1 [1-5][0-9][0-9] ", answer)
                if status_line.startswith(b"HTTP/1.1 5"):
                    self.assertRegex(status_line, rb" 50[15] ", answer)
        self.assertGreater(sent, 200)
        self.assertEqual(health_within(port, WAIT_S), 200)

    def test_beyond_the_connection_bound_the_next_waits_until_one_closes(self):
        server = InProcessServer(self, max_connections=3).start()
        held = [socket.create_connection(("127.0.0.1", server.port), timeout=WAIT_S) for _ in range(3)]
        self.addCleanup(lambda: [sock.close() for sock in held])
        for sock in held:
            sock.sendall(b"GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(sock.recv(65536).startswith(b"HTTP/1.1 200 "))
        # Connected in the listen queue, but not served while three are open.
        extra = socket.create_connection(("127.0.0.1", server.port), timeout=0.3)
        self.addCleanup(extra.close)
        extra.sendall(b"GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        with self.assertRaises(socket.timeout):
            extra.recv(65536)
        held[0].close()
        extra.settimeout(WAIT_S)
        self.assertTrue(read_until_closed(extra).startswith(b"HTTP/1.1 200 "))

    def test_a_body_that_stops_coming_is_dropped_after_the_body_time(self):
        self.addCleanup(setattr, http_connection, "BODY_TIMEOUT_S", http_connection.BODY_TIMEOUT_S)
        http_connection.BODY_TIMEOUT_S = 0.5
        bodies = []
        server = InProcessServer(self)
        server.router.add("POST", "v1/upload", lambda request: bodies.append(request.body_bytes) or {}, auth=False)
        server.start()
        with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT_S) as sock:
            sock.sendall(b"POST /v1/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + b"x" * 50)
            self.assertTrue(closed_by_peer(sock, WAIT_S))
        self.assertEqual(bodies, [])
        self.assertEqual(health_within(server.port, WAIT_S), 200)

    def patch(self, module, name, value):
        self.addCleanup(setattr, module, name, getattr(module, name))
        setattr(module, name, value)

    def credentials_server(self, handler, **kwargs):
        """An in-process server whose POST v1/upload (checked callers: the credential is the
        Authorization field) runs `handler`."""
        def authenticate(request):
            request.credential = request.headers.get("Authorization")
        server = InProcessServer(self, **kwargs)
        server.server.app.authenticate = authenticate
        server.router.add("POST", "v1/upload", handler)
        return server.start()

    @staticmethod
    def stalled_body(port, credential, length, sent):
        """A connection that sent a head announcing `length` bytes of body and `sent` of them."""
        sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
        sock.sendall(b"POST /v1/upload HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\nContent-Type: application/json"
                     b"\r\nContent-Length: %d\r\n\r\n" % (credential.encode(), length) + b" " * sent)
        return sock

    def test_a_body_that_stops_arriving_is_answered_408_after_its_grace(self):
        self.patch(body_room, "BODY_GRACE_S", 1.0)
        bodies = []
        server = self.credentials_server(lambda request: bodies.append(request.body_bytes) or {})
        for label, sent in (("one byte short", 99_999), ("nothing of it", 0), ("half of it", 50_000)):
            with self.subTest(label):
                began = time.monotonic()
                with self.stalled_body(server.port, "one", 100_000, sent) as sock:
                    answer = read_until_closed(sock)
                self.assertTrue(answer.startswith(b"HTTP/1.1 408 "), answer[:200])
                self.assertIn(b"too slowly", answer)
                self.assertGreaterEqual(time.monotonic() - began, body_room.BODY_GRACE_S)
        self.assertEqual(bodies, [])
        # A body that keeps arriving, slowly but above the least rate, is served whatever its length.
        with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT_S) as sock:
            length = 6 * 1024
            sock.sendall(b"POST /v1/upload HTTP/1.1\r\nHost: x\r\nAuthorization: slow\r\nContent-Type: "
                         b"application/json\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % length)
            # Eight a second: four times the least rate, so that a busy machine slowing this test
            # down does not bring the body under it.
            piece = body_room.BODY_MIN_RATE // 2
            for _ in range(length // piece):
                self.assertEqual(answer_waiting(sock), b"", "answered while the body arrived")
                sock.sendall(b" " * piece)
                # The pace of the body is what is tested here.
                time.sleep(0.125)
            self.assertTrue(read_until_closed(sock).startswith(b"HTTP/1.1 200 "))
        self.assertEqual([len(body) for body in bodies], [length])

    def test_stalled_small_bodies_of_many_credentials_leave_room_for_another_clients_request(self):
        # The grace is long: only another body waiting for room ends the stalled ones.
        self.patch(body_room, "BODY_GRACE_S", 3600.0)
        self.patch(http_server, "SMALL_BODIES_ROOM_BYTES", 512 * 1024)
        self.patch(http_server, "CLIENT_SMALL_BODIES_BYTES", 128 * 1024)
        server = self.credentials_server(lambda request: {"length": len(request.body_bytes)})
        # Eight credentials one program made, each with bodies stalled one byte short: together more
        # than the room.
        stalled = [self.stalled_body(server.port, "minted-%d" % (i % 8), 60_000, 59_999) for i in range(32)]
        self.addCleanup(lambda: [sock.close() for sock in stalled])
        self.assertTrue(wait_until(lambda: server.server.small_room.someone_waits(), WAIT_S))
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT_S)
        self.addCleanup(conn.close)
        for _ in range(3):
            conn.request("POST", "/v1/upload", body=b" " * 1000,
                         headers={"Authorization": "another", "Content-Type": "application/json"})
            response = conn.getresponse()
            self.assertEqual((response.status, json.loads(response.read())), (200, {"length": 1000}))
        # Those of the stalled bodies that stood in the way were ended.
        self.assertTrue(wait_until(lambda: any(answer_waiting(sock).startswith(b"HTTP/1.1 408 ") for sock in stalled),
                                   WAIT_S))

    def test_a_bodys_room_is_held_until_its_handler_is_done_with_it(self):
        self.patch(http_server, "BODIES_ROOM_BYTES", 1024 * 1024)
        self.patch(http_server, "CLIENT_BODIES_BYTES", 1024 * 1024)
        # The second body would go on in the reserve past the room (see the test of the reserve).
        self.patch(http_server, "RESERVE_BYTES", 0)
        release = threading.Event()
        handled = []

        def handler(request):
            handled.append(request.credential)
            if request.credential == "first":
                release.wait(WAIT_S)
            return {"length": len(request.body_bytes)}
        server = self.credentials_server(handler)
        room = server.server.bodies_room

        def post(credential):
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT_S)
            self.addCleanup(conn.close)
            conn.request("POST", "/v1/upload", body=b" " * 800_000,
                         headers={"Authorization": credential, "Content-Type": "application/json"})
            return conn
        first = post("first")
        self.assertTrue(wait_until(lambda: handled == ["first"], WAIT_S))
        # Its handler holds the body: so does the room, and the next body waits for it.
        second = post("second")
        self.assertTrue(wait_until(lambda: room.someone_waits(), WAIT_S))
        self.assertGreaterEqual(room.held, 800_000)
        self.assertEqual(handled, ["first"])
        release.set()
        for conn in (first, second):
            response = conn.getresponse()
            self.assertEqual(json.loads(response.read()), {"length": 800_000})
        self.assertEqual(handled, ["first", "second"])
        self.assertTrue(wait_until(lambda: room.held == 0, WAIT_S))

    def test_a_body_that_arrives_fast_takes_one_piece_a_turn_of_the_loop(self):
        # The relay's event loop (uvloop's) reads a readable socket again and again while each read
        # fills what it was given: a body arriving faster than it is read would have piece after
        # piece made, each fresh memory faulted in, in one turn, while health and the other
        # connections wait for the next.
        try:
            import uvloop  # noqa: F401
        except ImportError:
            # This interpreter lacks the system's packages (a version manager's): the test runs on
            # the one the relay runs on.
            if os.path.realpath(real_interpreter()) == os.path.realpath(sys.executable):
                self.skipTest("the relay's event loop (python3-uvloop) is not installed")
            ran = subprocess.run([real_interpreter(), "-X", "dev", "-m", "unittest", self.id()],
                                 cwd=os.path.dirname(os.path.abspath(__file__)), capture_output=True, timeout=300)
            told = ran.stderr.decode(errors="replace")
            self.assertEqual(ran.returncode, 0, told)
            self.assertNotIn("ResourceWarning", told)
            return
        policy = asyncio.get_event_loop_policy()
        self.addCleanup(asyncio.set_event_loop_policy, policy)
        interpreter.use_fast_event_loop()
        turn = [0]
        made = []
        make_piece = body_room.Body.next_piece

        def next_piece(body, least=0):
            made.append(turn[0])
            return make_piece(body, least)
        self.addCleanup(setattr, body_room.Body, "next_piece", make_piece)
        body_room.Body.next_piece = next_piece
        server = InProcessServer(self)
        server.router.add("POST", "v1/take", lambda request: {"n": len(request.body_bytes)})
        server.start()
        loop = server.server.loop
        ticking = [True]

        def tick():
            turn[0] += 1
            if ticking[0]:
                loop.call_soon(tick)
        loop.call_soon_threadsafe(tick)
        self.addCleanup(ticking.__setitem__, 0, False)
        length = 16 * 1024 * 1024
        with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT_S) as sock:
            sock.sendall(b"POST /v1/take HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n" % length + b"x" * length)
            answer = http.client.HTTPResponse(sock)
            answer.begin()
            self.assertEqual((answer.status, json.loads(answer.read())), (200, {"n": length}))
        # The turn the body begins in copies what was read with its head (up to twice the reader's
        # limit, more than a piece on a busy machine) into as many pieces as it fills.
        later = collections.Counter(at for at in made if at != made[0])
        self.assertGreater(sum(later.values()), 16)
        self.assertEqual(max(later.values()), 1, later.most_common(3))

    def test_bodies_being_received_share_a_bounded_room(self):
        seen = []
        server = InProcessServer(self)
        server.router.add("POST", "v1/take", lambda request: seen.append(len(request.body_bytes)) or {"n": seen[-1]})
        # A body read whole counts twice over (its handler holds it so for a while).
        room = body_room.BODY_READ_WHOLE_WEIGHT * 256 * 1024
        server.server.bodies_room = body_room.BodiesRoom(room)
        server.start()
        length = 200 * 1024
        # The first body takes most of the room, then stalls half-way.
        first = announce(server.port, "v1/take", length, first=b"x" * (length // 2))
        self.addCleanup(first.close)
        self.assertTrue(wait_until(lambda: server.server.bodies_room.held >= length // 2, WAIT_S))
        # The second finds too little room: it is not read past its first steps until the first is whole.
        second = announce(server.port, "v1/take", length, first=b"y" * length)
        self.addCleanup(second.close)
        self.assertEqual(health_within(server.port, WAIT_S), 200)
        self.assertLessEqual(server.server.bodies_room.held, room)
        self.assertEqual(seen, [])
        first.sendall(b"x" * (length - length // 2))
        for sock in (first, second):
            answer = http.client.HTTPResponse(sock)
            answer.begin()
            self.assertEqual(answer.status, 200)
            self.assertEqual(json.loads(answer.read()), {"n": length})
        self.assertTrue(wait_until(lambda: server.server.bodies_room.held == 0, WAIT_S))

    def test_another_clients_small_body_goes_on_while_stalled_bodies_of_many_clients_fill_the_room(self):
        # No stalled body ends during the test: only the reserve lets the small one through.
        window = body_room.BODY_RATE_WINDOW_S
        body_room.BODY_RATE_WINDOW_S = 3600.0
        self.addCleanup(setattr, body_room, "BODY_RATE_WINDOW_S", window)
        server = InProcessServer(self)

        def authenticate(request):
            request.credential = request.headers.get("Authorization")
        server.server.app.authenticate = authenticate
        server.router.add("POST", "v1/take", lambda request: {"n": len(request.body_bytes)})
        room = server.server.bodies_room
        room.limit = room.share = 2 * 1024 * 1024
        server.start()
        large = body_room.RESERVE_BODY_BYTES + 1
        stalled = [announce(server.port, "v1/take", large, token="minted-%d" % n, first=b"x" * (600 * 1024))
                   for n in range(4)]
        for sock in stalled:
            self.addCleanup(sock.close)
        self.assertTrue(wait_until(lambda: room.someone_waits(), WAIT_S), room.held)
        length = 200 * 1000
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT_S)
        self.addCleanup(conn.close)
        conn.request("POST", "/v1/take", b"y" * length,
                     headers={"Authorization": "another", "Content-Type": "application/json"})
        response = conn.getresponse()
        self.assertEqual((response.status, json.loads(response.read())), (200, {"n": length}))
        self.assertTrue(room.someone_waits())
        self.assertLessEqual(room.held, room.limit + room.reserve)

    def test_clients_take_turns_on_the_loop_so_a_flood_goes_on_after_another_s_request(self):
        loop = asyncio.new_event_loop()
        self.addCleanup(loop.close)
        turns = ClientTurns(per_turn=2)
        went = []

        async def request(client, n):
            await turns.wait(loop, client)
            went.append((client, n))

        async def main():
            # A floods with six requests in the same turn; B's one comes after all of them.
            tasks = [loop.create_task(request("a", n)) for n in range(6)] + [loop.create_task(request("b", 0))]
            await asyncio.gather(*tasks)
        loop.run_until_complete(main())
        order = went
        # Two go on in the first turn; then a and b take turns, so that b's waits behind one of a's.
        self.assertEqual(order[:2], [("a", 0), ("a", 1)])
        self.assertEqual(order.index(("b", 0)), 3)
        self.assertEqual(sorted(order), [("a", n) for n in range(6)] + [("b", 0)])

    def test_a_body_read_whole_takes_room_for_what_its_handler_holds(self):
        room = body_room.BodiesRoom(100)
        loop = asyncio.new_event_loop()
        self.addCleanup(loop.close)
        whole = body_room.Body(room, 40, loop.create_future(), "a", weight=2)
        items = body_room.Body(room, 40, loop.create_future(), "b")
        self.assertTrue(whole.take_room(lambda body: None, 40))
        self.assertEqual(room.held, 80)
        # 80 + 40 is past the room: the body read an item at a time waits for the other to end.
        self.assertFalse(items.take_room(lambda body: None, 40))
        whole.give_back()
        self.assertEqual(room.held, 40)
        self.assertEqual(items.held, 40)

    def test_a_clients_only_small_body_takes_the_reserve_when_the_room_is_full(self):
        small, large = body_room.RESERVE_BODY_BYTES, body_room.RESERVE_BODY_BYTES + 1
        room = body_room.BodiesRoom(100, reserve=30)
        given = []

        class Body:
            def __init__(self, client, length):
                self.client = client
                self.length = length
                self.held = 0
                self.weight = 1

        def take(each, nbytes):
            return room.take(each, nbytes, lambda: given.append(each))
        stalled = [Body("minted %d" % n, large) for n in range(4)]
        for each in stalled:
            self.assertTrue(take(each, 25))
        self.assertEqual(room.held, 100)
        cases = [
            # (what, body, first piece, taken at once)
            ("a large body waits for the room", Body("another", large), 10, False),
            ("a small one, its client's only body, goes on in the reserve", Body("a third", small), 10, True),
            ("...and grows in it", None, 10, True),
            ("...but not past it", None, 11, False),
        ]
        last = None
        for what, body, nbytes, at_once in cases:
            with self.subTest(what):
                last = body or last
                self.assertEqual(take(last, nbytes), at_once)
        # A second small body of a client holding one already waits for the room, as does one of a
        # client whose large body is under way.
        second = Body("a third", small)
        self.assertFalse(take(second, 1))
        self.assertFalse(take(Body("minted 0", small), 1))
        self.assertEqual(room.held, 120)
        # A room without a reserve holds a small body back like any other.
        plain = body_room.BodiesRoom(10)
        self.assertTrue(plain.take(Body("a", large), 10, lambda: None))
        self.assertFalse(plain.take(Body("b", small), 1, lambda: None))

    def test_each_client_holds_at_most_its_share_of_the_room_and_its_oldest_body_still_ends(self):
        room = body_room.BodiesRoom(100, share=40, open_share=10)
        given = []

        class Body:
            def __init__(self, client):
                self.client = client
                self.held = 0
                self.weight = 1

        def take(each, nbytes):
            return room.take(each, nbytes, lambda: given.append(each))
        a1, a2, a3, b1, open1, open2 = Body("a"), Body("a"), Body("a"), Body("b"), Body(None), Body(None)
        # Client a fills its share with two bodies; a third waits to start, the others do not wait.
        self.assertTrue(take(a1, 20))
        self.assertTrue(take(a2, 20))
        self.assertFalse(take(a3, 10))
        self.assertTrue(take(b1, 30))
        self.assertTrue(take(open1, 10))
        self.assertFalse(take(open2, 1))
        # a's oldest grows past the share (within the room), so that it ends; a's others do not.
        self.assertFalse(take(a2, 10))
        self.assertTrue(take(a1, 20))
        self.assertEqual(room.held, 100)
        # The room is full: only the oldest of all grows on.
        self.assertFalse(take(b1, 10))
        self.assertTrue(take(a1, 10))
        self.assertEqual(given, [])
        # a1 ends: b1 grows, and a's share goes to its waiting bodies in order (a2 grows, then a3 starts).
        room.give_back(a1)
        self.assertEqual(given, [a2, b1, a3])
        self.assertEqual(room.held, 30 + 40 + 10 + 10)
        room.give_back(open1)
        self.assertEqual(given[-1], open2)
        for each in (a2, a3, b1, open2):
            room.give_back(each)
        self.assertEqual(room.held, 0)

    def test_handler_threads_keep_their_database_connection_and_release_it_when_they_end(self):
        released = []
        opened = {}

        def handler(request):
            opened.setdefault(threading.get_ident(), 0)
            opened[threading.get_ident()] += 1
            return {"thread": threading.get_ident()}

        database = types.SimpleNamespace(release_thread=lambda: released.append(threading.get_ident()))
        server = InProcessServer(self, db=database, workers=3)
        server.router.add("GET", "v1/work", handler, auth=False)
        server.start()
        for _ in range(10):
            conn = server.send("GET", "v1/work")
            self.assertEqual(conn.getresponse().status, 200)
            conn.close()
        self.assertLessEqual(len(opened), 3)
        self.assertEqual(released, [])
        server.stop()
        # Stopped, the idle threads end, each releasing what it held.
        self.assertTrue(wait_until(lambda: set(opened) <= set(released), WAIT_S), (released, opened))
        self.assertLessEqual(len(released), 3)


class HandlerPoolTest(unittest.TestCase):
    """The pool on its own: which job a free thread takes, and what a job waiting outside the
    interpreter leaves to the others."""

    def pool(self, size):
        pool = handler_pool.HandlerPool(size, lambda: None)
        self.addCleanup(pool.stop)
        return pool

    def test_a_free_thread_takes_the_job_of_the_client_with_the_fewest_running(self):
        pool = self.pool(2)
        order = []
        holds = {name: threading.Event() for name in ("a1", "b1")}
        self.addCleanup(lambda: [each.set() for each in holds.values()])

        def job(name):
            def run():
                if name in holds:
                    holds[name].wait(WAIT_S)
                order.append(name)
            return run
        pool.submit(job("a1"), "a")
        pool.submit(job("b1"), "b")
        self.assertTrue(wait_until(lambda: pool._waiting == 0 and pool._threads == 2 and not pool.queued(), WAIT_S))
        # Queued in this order while both threads are busy: "a" still has a job running, "c" none.
        for name, client in (("a2", "a"), ("a3", "a"), ("c1", "c"), ("c2", "c")):
            pool.submit(job(name), client)
        holds["b1"].set()
        self.assertTrue(wait_until(lambda: len(order) == 5, WAIT_S), order)
        # The thread "b" gave up takes "c"'s jobs, though "a"'s came first: "a" has one running.
        self.assertEqual(order, ["b1", "c1", "c2", "a2", "a3"])
        holds["a1"].set()
        self.assertTrue(wait_until(lambda: len(order) == 6, WAIT_S), order)

    def test_a_clients_only_job_goes_before_the_jobs_of_clients_that_have_more_waiting(self):
        # Credentials of a flood with none running at the moment (their jobs long, many of them at
        # once) take turns; a client whose requests come one at a time does not wait for theirs.
        pool = self.pool(1)
        order = []
        hold = threading.Event()
        self.addCleanup(hold.set)

        def job(name):
            def run():
                if name == "h1":
                    hold.wait(WAIT_S)
                order.append(name)
            return run
        pool.submit(job("h1"), "h")
        self.assertTrue(wait_until(lambda: pool._waiting == 0 and pool._threads == 1 and not pool.queued(), WAIT_S))
        for name, client in (("f1", "f"), ("f2", "f"), ("g1", "g"), ("g2", "g"), ("o1", "o")):
            pool.submit(job(name), client)
        hold.set()
        self.assertTrue(wait_until(lambda: len(order) == 6, WAIT_S), order)
        self.assertEqual(order[:3], ["h1", "o1", "f1"])
        self.assertEqual(sorted(order), ["f1", "f2", "g1", "g2", "h1", "o1"])

    def test_jobs_waiting_outside_the_interpreter_leave_the_running_threads_to_others(self):
        pool = self.pool(4 * handler_pool.RUNNING_WORKERS)
        release = threading.Event()
        self.addCleanup(release.set)
        waiting, ran = [], threading.Event()

        def waits():
            with waiting_elsewhere():
                waiting.append(1)
                release.wait(WAIT_S)
        for n in range(handler_pool.RUNNING_WORKERS):
            pool.submit(waits, "flood %d" % n)
        self.assertTrue(wait_until(lambda: len(waiting) == handler_pool.RUNNING_WORKERS, WAIT_S), waiting)
        # No loop watches this pool for stalls: only a thread started for it runs this job.
        pool.submit(ran.set, "another")
        self.assertTrue(ran.wait(WAIT_S))
        self.assertFalse(release.is_set())

    def test_threads_that_use_the_processor_are_no_stall_and_threads_that_wait_are(self):
        # Jobs that end late because they work and wait for the interpreter lock: threads started
        # for them would only compete for it too (and open connections of their own, and end
        # again, over and over while a flood of reads lasts). The jobs here wait on an event; the
        # processor time the pool reads for each thread says whether it works. One that works does
        # not hide the others that wait (on the store's write lock, say).
        for working, grows in ((handler_pool.RUNNING_WORKERS, False), (0, True), (1, True)):
            with self.subTest(working=working):
                started, threads = self.jobs_started_after_looks(working)
                self.assertEqual(started, handler_pool.RUNNING_WORKERS + 2 if grows else handler_pool.RUNNING_WORKERS)
                self.assertEqual(threads, started)

    def jobs_started_after_looks(self, working):
        """(jobs started, threads) once the pool has looked five times for a stall (or has grown)
        with RUNNING_WORKERS jobs waiting on an event and two more queued, the processor time of
        `working` of its threads advancing as the clock does, the others' not at all."""
        advancing = set()

        class Clocks:
            @staticmethod
            def clock_gettime(clock):
                if clock not in advancing and len(advancing) < working:
                    advancing.add(clock)
                return time.monotonic() if clock in advancing else 0.0

            def __getattr__(self, name):
                return getattr(time, name)
        self.addCleanup(setattr, handler_pool, "time", time)
        handler_pool.time = Clocks()
        pool = self.pool(4 * handler_pool.RUNNING_WORKERS)
        release = threading.Event()
        self.addCleanup(release.set)
        started = []

        def job():
            started.append(1)
            release.wait(WAIT_S)
        for n in range(handler_pool.RUNNING_WORKERS + 2):
            pool.submit(job, "client %d" % n)
        self.assertTrue(wait_until(lambda: len(started) == handler_pool.RUNNING_WORKERS, WAIT_S), started)
        looks = []
        look = pool.grow_if_stalled

        def counted():
            looks.append(1)
            return look()
        pool.grow_if_stalled = counted

        async def watched():
            pool.watch(asyncio.get_running_loop())
            deadline = time.monotonic() + WAIT_S
            while len(looks) < 5 and pool._threads == handler_pool.RUNNING_WORKERS:
                self.assertLess(time.monotonic(), deadline)
                await asyncio.sleep(0.005)
        asyncio.run(watched())
        wait_until(lambda: len(started) == pool._threads, WAIT_S)
        outcome = len(started), pool._threads
        release.set()
        pool.stop()
        return outcome

    def test_making_a_key_waits_for_its_checking_process_outside_the_running_threads(self):
        pool = self.pool(handler_pool.RUNNING_WORKERS)
        seen = []
        checking = filters._run_checker

        def checker(patterns):
            seen.append(pool._elsewhere)
            return checking(patterns)
        filters._run_checker = checker
        self.addCleanup(setattr, filters, "_run_checker", checking)
        done = threading.Event()
        answers = {}

        def make():
            answers.update(filters.CompiledPatterns().check_all(["x{24997}ab"]))
            done.set()
        pool.submit(make, "a session")
        self.assertTrue(done.wait(WAIT_S * 3))
        self.assertEqual(seen, [1])
        self.assertIsInstance(answers["x{24997}ab"], filters.Cost)
        # Outside a handler thread the same check runs as before.
        self.assertIsInstance(filters.CompiledPatterns().check_all(["x{24997}ac"])["x{24997}ac"], filters.Cost)
        self.assertEqual(seen, [1, 0])


if __name__ == "__main__":
    unittest.main()
