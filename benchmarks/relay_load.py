#!/usr/bin/env python3
"""Load benchmark of the stand-in relay (cloud_app/src/relay), loopback only.

Starts the relay as a child process on a free port with a temporary database
and prints:
  * terminal capture under load: with 1, 16 and 200 concurrent sessions, each
    posting batches of chunks on its own connection while 50 queue-stream
    subscribers stay connected, the events stored per second, the MB/s of
    chunk data stored, the health probe's p50/p99/max latency (a new
    connection per probe, as a starting application makes), errors, and
    chunks lost (sent but not stored, read back at the end);
  * the same for one session uploading as the terminal's capture pipeline
    does under a flood: batches of up to 1 MiB made of the blocks it reads
    from the terminal (64 KiB here), 100 MiB in all;
  * ingestion against its floor: the same framed capture uploads (16 and
    200 sessions, and the capture pipeline's sizes) sent to the relay and to
    a bare server of the standard library that does the work the relay must
    (the bearer token looked up, the frames parsed and checked, the session's
    owner checked, the same inserts into the same SQLite table with foreign
    keys on, one transaction per upload, the same journal and durability),
    in rounds that run both in turn and are timed until the rows are in the
    database file: events stored per second by each, the median of the
    rounds' ratios with their range (goal: the relay at 0.9 of the floor or
    better) and the relay's health p99 meanwhile (goal: 100 ms at most);
  * the fan-out time of one queue change to 1, 10 and 100 subscribers: from
    raising an interrupt to the last subscriber holding the new snapshot;
  * hostile mixed load, in rounds: 50 queue streams held open while 1,000
    completions (the offline demo lane), 2,000 capture uploads (blocks of the
    sizes the desktop's capture pipeline sends: one small read, a few 64 KB
    reads, a full 1 MiB batch of 64 KB chunks) and 3,000 slow connections
    (half a request head, then closing) come and go: the health probe's
    p50/p99/max meanwhile, errors, writes lost (chunks acknowledged but not
    stored, completions answered but not in the ledger), the relay's resident
    memory idle, at its peak and 20 s after the load (with the ratio after/idle,
    how long it took to come within 1.5 times idle, and the resident memory by
    kind of mapping: heap, other anonymous memory, files), and PRAGMA
    integrity_check;
  * what clients that one local program mints cannot take from the others
    (eight fresh sessions, local sign-ins, and eight gateway keys): another
    session's interrupt and verdict and another key's small chat while each
    of the eight sessions stalls 70 small bodies one byte short; another
    key's 120 KB chat and another session's 200 KB upload while each session
    and key stalls a 60 MB upload (goal: answered within 1 s); the relay's
    peak resident memory while 16 and then 32 sessions each send a whole
    60 MB body at once, and while 16 keys each send a 40 MB chat at once, larger
    than any lane's context window (goal: under 512 MB); another session's interrupt and
    another key's chat while 64 loops count tokens and 32 loops make keys
    with large content filters from those keys and sessions (goal: p99 at
    most 100 ms), and while 64 loops list the keys with the sessions (reads
    of the store, which run on the handler threads);
  * SIGTERM to exit, in each state: idle, under load, holding 3,000 slow
    connections, with 50 queue streams open, with a handler waiting on a long
    SQLite write, with a handler waiting on a slow upstream.

Every loop is bounded: each poster sends a fixed number of batches, the
prober stops when the posters are done, fan-out runs a fixed number of rounds,
every load of the mixed rounds has a fixed count.

The relay runs on the real interpreter: where this script was started through
a version manager's shim, /usr/bin/python3.

    python3 benchmarks/relay_load.py [--batches N] [--chunks N] [--chunk-bytes N]
                                     [--parts capture,floor,fanout,mixed,stop] [--rounds N]
"""

import argparse
import collections
import http.client
import json
import multiprocessing
import os
import shutil
import signal
import socket
import sqlite3
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "relay_standin"))
sys.dont_write_bytecode = True

from relay_harness import (HALF_A_HEAD, RelayProcess, StreamReader, allow_open_files, open_half_heads,  # noqa: E402
                           open_store, real_interpreter)

HOST = "127.0.0.1"
TIMEOUT_S = 30
SUBSCRIBERS_UNDER_LOAD = 50
HEALTH_PERIOD_S = 0.02
POSTER_PROCESSES = 4
MIN_BATCHES_PER_ROUND = 800
# The capture pipeline under a flood: blocks as read from the terminal, batches of at most 1 MiB.
PIPELINE_CHUNKS, PIPELINE_CHUNK_BYTES, PIPELINE_BATCHES = 16, 64 * 1024, 100
# Rounds of each ingestion shape against the floor (three times as many of the capture pipeline's):
# the median of their ratios moves by a few hundredths from run to run with this many on a machine
# with other work.
FLOOR_ROUNDS = 15
# The body type of framed uploads (chunks as captured bytes, each after a header line).
FRAMES_TYPE = "application/vnd.orvanta.terminal-chunks"


def run_together(gate, targets):
    """Runs each (function, args) on a thread of its own once `gate` opens, and waits for all."""
    threads = [threading.Thread(target=target, args=args) for target, args in targets]
    gate.wait()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, int(round(fraction * (len(ordered) - 1)))))
    return ordered[index]


class Client:
    """One kept-alive connection; reconnects after a failure."""

    def __init__(self, port, token, timeout=TIMEOUT_S):
        self.port = port
        self.token = token
        self.timeout = timeout
        self.conn = None

    def call(self, method, path, body=None, content_type="application/json"):
        headers = {"Content-Type": content_type, "Authorization": "Bearer " + self.token}
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode("utf-8"))
        while True:
            reused = self.conn is not None
            if self.conn is None:
                self.conn = http.client.HTTPConnection(HOST, self.port, timeout=self.timeout)
            try:
                self.conn.request(method, "/" + path, body=data, headers=headers)
                response = self.conn.getresponse()
                payload = response.read()
                break
            except (ConnectionResetError, BrokenPipeError, http.client.RemoteDisconnected):
                # As HTTP clients do: a kept-alive connection the relay closed while it was idle
                # is replaced, and the request sent again on a new one.
                self.close()
                if not reused:
                    raise
            except (OSError, http.client.HTTPException):
                self.close()
                raise
        if response.will_close:
            self.close()
        return response.status, (json.loads(payload) if payload else None)

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def chunk_text(seq, size):
    line = "\x1b[32m%06d\x1b[0m build step output line with some text\r\n" % seq
    return (line * (size // len(line) + 1))[:size]


def _post_while_probing(context, port, token, session_ids, bodies, content_type, done):
    """Posts every body to every session from a few processes while health is probed; sets done at the
    end. Returns the errors by kind, the seconds the posting took, and health's latencies and failures."""
    # The posters are spread over a few processes: one process's threads share one interpreter
    # lock, which would limit the load this script can make.
    groups = [session_ids[i::POSTER_PROCESSES] for i in range(min(POSTER_PROCESSES, len(session_ids)))]
    gate = context.Barrier(len(groups) + 1)
    poster_results = context.Queue()
    posters = [context.Process(target=_post_sessions,
                               args=(port, token, group, bodies, content_type, gate, poster_results))
               for group in groups]
    for process in posters:
        process.start()
    health_results = context.Queue()
    prober = context.Process(target=_probe_health, args=(port, done, health_results))
    prober.start()
    gate.wait()
    began = time.perf_counter()
    errors = {}
    for _ in posters:
        for kind, count in poster_results.get().items():
            errors[kind] = errors.get(kind, 0) + count
    elapsed = time.perf_counter() - began
    done.set()
    health_ms, health_failures = health_results.get()
    for process in posters + [prober]:
        process.join()
    return errors, elapsed, health_ms, health_failures


def _post_sessions(port, token, session_ids, bodies, content_type, gate, results):
    """Runs in a process of its own: one thread and connection per session."""
    errors = {}
    lock = threading.Lock()

    def post(session_id):
        client = Client(port, token)
        for body in bodies:
            try:
                status, _ = client.call("POST", "v1/terminal/sessions/%s/events" % session_id, body, content_type)
                kind = None if status == 200 else "HTTP %d" % status
            except (OSError, http.client.HTTPException) as exc:
                kind = type(exc).__name__
            if kind:
                with lock:
                    errors[kind] = errors.get(kind, 0) + 1
        client.close()

    run_together(gate, [(post, (sid,)) for sid in session_ids])
    results.put(errors)


def _probe_health(port, done, results):
    """Runs in a process of its own, so the posters' threads cannot delay what it measures."""
    latencies = []
    failures = []
    while not done.is_set():
        began = time.perf_counter()
        conn = http.client.HTTPConnection(HOST, port, timeout=TIMEOUT_S)
        try:
            conn.request("GET", "/v1/health")
            response = conn.getresponse()
            response.read()
            if response.status != 200:
                failures.append("HTTP %d" % response.status)
        except (OSError, http.client.HTTPException) as exc:
            failures.append(type(exc).__name__)
        finally:
            conn.close()
        latencies.append((time.perf_counter() - began) * 1000.0)
        done.wait(HEALTH_PERIOD_S)
    results.put((latencies, failures))


def _hold_subscribers(port, token, count, ready, done):
    """Runs in a process of its own: `count` open queue streams, read until `done`."""
    relay = RelayProcess.__new__(RelayProcess)
    relay.port = port
    readers = [StreamReader(relay, token, timeout=TIMEOUT_S) for _ in range(count)]
    for reader in readers:
        reader.next_snapshot()

    def drain(reader):
        try:
            while True:
                reader.next_line()
        except (OSError, EOFError, ValueError, AttributeError):
            pass

    threads = [threading.Thread(target=drain, args=(reader,), daemon=True) for reader in readers]
    for thread in threads:
        thread.start()
    ready.set()
    done.wait(600)
    for reader in readers:
        reader.close()


def open_sessions(client, count):
    """Ids of `count` new terminal sessions opened through `client`."""
    ids = []
    for _ in range(count):
        status, body = client.call("POST", "v1/terminal/sessions", {"source": "benchmark"})
        if status != 201:
            raise RuntimeError("could not create a session: %s %s" % (status, body))
        ids.append(body["id"])
    return ids


def capture_round(relay, token, sessions, batches, chunks_per_batch, chunk_bytes, framed=False):
    setup = Client(relay.port, token)
    session_ids = open_sessions(setup, sessions)

    # Bodies are made up front so the posters measure the relay, not this script.
    bodies = []
    for index in range(batches):
        chunks = [{"seq": index * chunks_per_batch + i + 1, "stream": "output",
                   "data": chunk_text(index * chunks_per_batch + i, chunk_bytes), "ts": "2026-01-31T09:15:02Z"}
                  for i in range(chunks_per_batch)]
        if framed:
            # As the desktop sends them to a relay that takes frames: the captured bytes as they are.
            bodies.append(b"".join(b"%d %s %s %d\n" % (c["seq"], c["stream"].encode(), c["ts"].encode(),
                                                        len(c["data"].encode("utf-8"))) + c["data"].encode("utf-8")
                                   for c in chunks))
        else:
            bodies.append(json.dumps({"chunks": chunks}, separators=(",", ":")).encode("utf-8"))

    context = multiprocessing.get_context("fork")
    subscribers_ready = context.Event()
    done = context.Event()
    holder = context.Process(target=_hold_subscribers,
                             args=(relay.port, token, SUBSCRIBERS_UNDER_LOAD, subscribers_ready, done))
    holder.start()
    if not subscribers_ready.wait(TIMEOUT_S):
        raise RuntimeError("the stream subscribers did not connect")

    errors, elapsed, health_ms, health_failures = _post_while_probing(
        context, relay.port, token, session_ids, bodies, FRAMES_TYPE if framed else "application/json", done)
    holder.join()

    stored = 0
    stored_bytes = 0
    for sid in session_ids:
        status, body = setup.call("GET", "v1/terminal/sessions/%s" % sid)
        if status == 200:
            stored += len(body["chunks"])
            stored_bytes += sum(len(c["data"].encode("utf-8")) for c in body["chunks"])
    setup.close()
    sent = sessions * batches * chunks_per_batch
    return {
        "sessions": sessions,
        "seconds": elapsed,
        "events_per_s": stored / elapsed,
        "mb_per_s": stored_bytes / elapsed / 1e6,
        "health": health_ms,
        "health_failures": health_failures,
        "errors": errors,
        "lost": sent - stored,
        "sent": sent,
    }


# --- the floor of ingestion ---------------------------------------------------------------

# What the floor checks of each frame, as the relay must: a header line of at most this many bytes,
# the streams a chunk comes from, and times in whole-second RFC 3339 at most a day ahead.
FLOOR_MAX_FRAME_HEADER = 128
FLOOR_STREAMS = (b"input", b"output")
FLOOR_MAX_CLOCK_AHEAD_S = 24 * 3600
# The floor's one bearer token comes to it through its environment, never its command line.
FLOOR_TOKEN_VARIABLE = "RELAY_LOAD_FLOOR_TOKEN"


def serve_bare_floor(db_path):
    """A bare server of the standard library that stores framed capture uploads with the work the
    relay must do for them: the request addressed to this machine, the bearer token looked up (its
    hash, in a sessions table joined to its user), every frame checked as the relay checks it, the
    session's owner checked, the rows inserted with foreign keys enforced, one transaction per upload,
    the same journal (the write-ahead log) and the same durability (each upload on the disk before its
    answer: synchronous=FULL, a flush at every commit), and the same answer. Prints its port."""
    import calendar
    import hashlib
    import http.server
    import re

    local = threading.local()
    write_lock = threading.Lock()
    time_text = re.compile(rb"(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(Z|[+-](\d{2}):(\d{2}))\Z")

    def connection():
        conn = getattr(local, "conn", None)
        if conn is None:
            conn = local.conn = sqlite3.connect(db_path, timeout=10, isolation_level=None)
            conn.execute("PRAGMA foreign_keys=ON")
            conn.execute("PRAGMA synchronous=FULL")
        return conn

    token_hash = hashlib.sha256(os.environ[FLOOR_TOKEN_VARIABLE].encode("utf-8")).hexdigest()
    setup = sqlite3.connect(db_path, isolation_level=None)
    setup.execute("PRAGMA page_size=65536")
    setup.execute("PRAGMA journal_mode=WAL")
    setup.executescript("CREATE TABLE users (id TEXT PRIMARY KEY, email TEXT NOT NULL);"
                        "CREATE TABLE sessions (token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id), "
                        "expires_at REAL NOT NULL);"
                        "CREATE TABLE terminal_sessions (id TEXT PRIMARY KEY, user_id TEXT NOT NULL);"
                        "CREATE TABLE terminal_chunks (session_id TEXT NOT NULL REFERENCES terminal_sessions(id), "
                        "seq INTEGER NOT NULL, stream TEXT NOT NULL, data TEXT NOT NULL, ts TEXT NOT NULL, "
                        "PRIMARY KEY (session_id, seq));")
    setup.execute("INSERT INTO users (id, email) VALUES ('u', 'bench@example.com')")
    setup.execute("INSERT INTO sessions (token_hash, user_id, expires_at) VALUES (?, 'u', ?)",
                  (token_hash, time.time() + 86400))
    setup.close()

    class Refused(Exception):
        pass

    def checked_time(ts):
        m = time_text.match(ts)
        if not m:
            raise Refused("ts")
        fields = [int(group) for group in m.groups()[:6]]
        offset = 0
        if m.group(7) != b"Z":
            hours, minutes = int(m.group(8)), int(m.group(9))
            if hours > 23 or minutes > 59:
                raise Refused("ts")
            offset = (1 if m.group(7)[:1] == b"+" else -1) * (hours * 3600 + minutes * 60)
        if not (1 <= fields[1] <= 12 and 1 <= fields[2] <= 31 and fields[3] <= 23 and fields[4] <= 59
                and fields[5] <= 59):
            raise Refused("ts")
        if calendar.timegm(tuple(fields)) - offset > time.time() + FLOOR_MAX_CLOCK_AHEAD_S:
            raise Refused("ts")
        return ts.decode()

    def frames(session_id, body):
        view, rows, position, times = memoryview(body), [], 0, {}
        while position < len(body):
            line_end = body.find(b"\n", position, position + FLOOR_MAX_FRAME_HEADER)
            if line_end < 0:
                raise Refused("header")
            parts = body[position:line_end].split(b" ")
            if len(parts) != 4 or not parts[0].isdigit() or not parts[3].isdigit():
                raise Refused("header")
            seq, stream, ts, length = int(parts[0]), parts[1], parts[2], int(parts[3])
            if not 1 <= seq < 2 ** 63 or stream not in FLOOR_STREAMS:
                raise Refused("header")
            if ts not in times:
                times[ts] = checked_time(ts)
            position = line_end + 1
            if length > len(body) - position:
                raise Refused("length")
            data = view[position:position + length]
            try:
                str(data, "utf-8")  # well-formed text is stored as it is, as the relay stores it
            except UnicodeDecodeError:
                data = str(data, "utf-8", "replace")
            rows.append((session_id, seq, stream.decode(), data, times[ts]))
            position += length
        return rows

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True  # the head and the body go as two writes

        def log_message(self, *args):
            pass

        def answer(self, status, payload):
            data = json.dumps(payload).encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def addressed_here(self):
            if self.headers.get("Host", "").lower() in ("%s:%d" % (name, self.server.server_address[1])
                                                        for name in ("127.0.0.1", "localhost", "[::1]")):
                return True
            self.close_connection = True
            self.answer(403, {"error": "not addressed to this server"})
            return False

        def do_GET(self):
            if self.addressed_here():
                self.answer(200, {"status": "ok"})

        def do_POST(self):
            if not self.addressed_here():
                return
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            parts = self.path.strip("/").split("/")
            conn = connection()
            scheme, _, token = self.headers.get("Authorization", "").partition(" ")
            user = conn.execute("SELECT users.id, sessions.expires_at FROM sessions JOIN users ON users.id = "
                                "sessions.user_id WHERE sessions.token_hash = ?",
                                (hashlib.sha256(token.strip().encode("utf-8")).hexdigest(),)).fetchone()
            if scheme.lower() != "bearer" or user is None or not user[1] > time.time():
                return self.answer(401, {"error": "invalid token"})
            if parts == ["v1", "terminal", "sessions"]:
                session_id = "ts_%d_%d" % (os.getpid(), time.monotonic_ns())
                with write_lock:
                    conn.execute("INSERT INTO terminal_sessions (id, user_id) VALUES (?, ?)", (session_id, user[0]))
                return self.answer(201, {"id": session_id})
            try:
                rows = frames(parts[3], body)
            except Refused as exc:
                return self.answer(400, {"error": str(exc)})
            with write_lock:
                conn.execute("BEGIN IMMEDIATE")
                owned = conn.execute("SELECT 1 FROM terminal_sessions WHERE id = ? AND user_id = ?",
                                     (parts[3], user[0])).fetchone()
                if owned is None:
                    conn.execute("ROLLBACK")
                    return self.answer(404, {"error": "unknown terminal session"})
                stored = conn.executemany("INSERT INTO terminal_chunks (session_id, seq, stream, data, ts) "
                                          "VALUES (?, ?, ?, CAST(? AS TEXT), ?) ON CONFLICT DO NOTHING", rows).rowcount
                conn.execute("COMMIT")
            self.answer(200, {"accepted": len(rows), "stored": stored})

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True
        request_queue_size = 1024  # 200 sessions connect at once

    server = Server((HOST, 0), Handler)
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


class BareFloor:
    """The bare server as a child on the relay's interpreter, taking the relay's token."""

    def __init__(self, interpreter, workdir, token):
        import subprocess
        self.db_path = os.path.join(workdir, "floor.db")
        self.proc = subprocess.Popen([interpreter, os.path.abspath(__file__), "--serve-bare-floor", self.db_path],
                                     stdout=subprocess.PIPE, text=True, env=dict(os.environ, **{FLOOR_TOKEN_VARIABLE: token}))
        self.port = int(self.proc.stdout.readline())

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def copy_log_into_database(db_path):
    """Seconds to copy what the write-ahead log still holds into the database file. The relay copies
    its log a little at a time as it goes and the floor in large steps at SQLite's default size, so
    a round is timed until all it wrote is in the database file: neither leaves a different share of
    its work to the next round."""
    began = time.perf_counter()
    conn = open_store(db_path, timeout=TIMEOUT_S, isolation_level=None)
    try:
        # A copy the server is making itself at the moment makes this one give up at once: again.
        while conn.execute("PRAGMA wal_checkpoint(RESTART)").fetchone()[0]:
            if time.perf_counter() - began > TIMEOUT_S:
                raise RuntimeError("the log of %s could not be copied whole" % db_path)
            time.sleep(0.001)
    finally:
        conn.close()
    return time.perf_counter() - began


_FRAMED_BODIES = {}


def framed_bodies(batches, chunks_per_batch, chunk_bytes):
    """The bodies of a session's framed uploads, made once for every round of a shape."""
    key = (batches, chunks_per_batch, chunk_bytes)
    if key not in _FRAMED_BODIES:
        bodies = _FRAMED_BODIES[key] = []
        for index in range(batches):
            seqs = range(index * chunks_per_batch + 1, (index + 1) * chunks_per_batch + 1)
            bodies.append(b"".join(b"%d output 2026-01-31T09:15:02Z %d\n" % (seq, chunk_bytes)
                                   + chunk_text(seq, chunk_bytes).encode("utf-8") for seq in seqs))
    return _FRAMED_BODIES[key]


def ingestion_round(port, token, db_path, sessions, batches, chunks_per_batch, chunk_bytes):
    """Framed uploads of `sessions` sessions at once to the server on `port` (the relay or the floor),
    timed until they are all in the database file: events stored per second, the health probe's
    latencies, errors and chunks lost."""
    setup = Client(port, token)
    session_ids = open_sessions(setup, sessions)
    setup.close()
    bodies = framed_bodies(batches, chunks_per_batch, chunk_bytes)
    # Every round starts with the log empty.
    copy_log_into_database(db_path)
    context = multiprocessing.get_context("fork")
    errors, elapsed, health_ms, health_failures = _post_while_probing(
        context, port, token, session_ids, bodies, FRAMES_TYPE, context.Event())
    elapsed += copy_log_into_database(db_path)
    marks = ",".join("?" * len(session_ids))
    stored = _count_rows(db_path, "SELECT COUNT(*) FROM terminal_chunks WHERE session_id IN (%s)" % marks,
                         session_ids)
    return {"events_per_s": stored / elapsed, "health": health_ms,
            "errors": sum(errors.values()) + len(health_failures),
            "lost": sessions * batches * chunks_per_batch - stored}


# The ingestion shapes: (label, sessions, batches each, chunks in a batch, bytes of a chunk, rounds
# as a multiple of --floor-rounds). The capture pipeline's rounds are short, and write a hundred
# megabytes each, so they swing most with what else the disk is doing: they are three times as many.
INGESTION_SHAPES = [("16 sessions, 50 x 1 KiB", 16, 50, 50, 1024, 1),
                    ("200 sessions, 50 x 1 KiB", 200, 4, 50, 1024, 1),
                    ("1 session, 16 x 64 KiB", 1, PIPELINE_BATCHES, PIPELINE_CHUNKS, PIPELINE_CHUNK_BYTES, 3)]


def ingestion_floor(args, interpreter):
    """The relay's ingestion against the bare floor in rounds: each round runs the shape on both, in
    turn which goes first (what one leaves the disk to write back lands on the other's round), and
    gives one ratio; the figure is the median of those ratios."""
    workdir = tempfile.mkdtemp(prefix="relay-floor-")
    relay = RelayProcess(workdir, interpreter=interpreter)
    floor = None
    try:
        relay.start()
        token = relay.sign_in_locally()
        floor = BareFloor(interpreter, workdir, token)
        print("ingestion against its floor (framed uploads, each round timed until its rows are in the database "
              "file; the floor: a bare standard-library server doing the same checks and inserts), in rounds, "
              "the two in turn first; ratio: the median of the rounds' ratios")
        print("%-28s %6s %12s %12s %7s %11s %10s %7s %7s" % ("uploads", "rounds", "relay ev/s", "floor ev/s",
                                                             "ratio", "ratio range", "health99", "errors", "lost"))
        for label, sessions, batches, chunks, size, times in INGESTION_SHAPES:
            relay_rates, floor_rates, ratios, health, errors, lost = [], [], [], [], 0, 0
            rounds = args.floor_rounds * times
            for index in range(rounds):
                servers = [("relay", relay.port, relay.db_path), ("floor", floor.port, floor.db_path)]
                results = {}
                for name, port, db_path in (servers if index % 2 == 0 else servers[::-1]):
                    results[name] = ingestion_round(port, token, db_path, sessions, batches, chunks, size)
                mine, bare = results["relay"], results["floor"]
                relay_rates.append(mine["events_per_s"])
                floor_rates.append(bare["events_per_s"])
                ratios.append(mine["events_per_s"] / bare["events_per_s"])
                health.extend(mine["health"])
                errors += mine["errors"] + bare["errors"]
                lost += mine["lost"] + bare["lost"]
            ratio = statistics.median(ratios)
            p99 = percentile(health, 0.99)
            print("%-28s %6d %12.0f %12.0f %7.2f %5.2f-%-5.2f %8.1fms %7d %7d   (goals: ratio >= 0.9: %s; "
                  "health p99 <= 100 ms: %s)"
                  % (label, rounds, statistics.median(relay_rates), statistics.median(floor_rates), ratio, min(ratios),
                     max(ratios), p99, errors, lost, "met" if ratio >= 0.9 else "NOT met",
                     "met" if p99 <= 100 else "NOT met"))
            sys.stdout.flush()
        print()
    finally:
        if floor is not None:
            floor.stop()
        try:
            relay.stop()
        finally:
            shutil.rmtree(workdir, ignore_errors=True)


def fan_out_round(relay, token, subscribers, rounds):
    readers = [StreamReader(relay, token, timeout=TIMEOUT_S) for _ in range(subscribers)]
    for reader in readers:
        reader.next_snapshot()
    client = Client(relay.port, token)
    times_ms = []
    for index in range(rounds):
        run_id = "fanout-%d-%d" % (subscribers, index)
        arrived = []
        arrived_lock = threading.Lock()
        failures = []

        def wait_for_change(reader):
            try:
                while True:
                    snapshot = reader.next_snapshot()
                    if any(i["run_id"] == run_id for i in snapshot["interrupts"]):
                        break
                now = time.perf_counter()
                with arrived_lock:
                    arrived.append(now)
            except (OSError, EOFError, ValueError) as exc:
                failures.append(type(exc).__name__)

        waiters = [threading.Thread(target=wait_for_change, args=(reader,)) for reader in readers]
        for thread in waiters:
            thread.start()
        began = time.perf_counter()
        status, body = client.call("POST", "v1/interrupts", {"run_id": run_id, "run_name": "fan-out",
                                                             "kind": "approval", "prompt": "go?",
                                                             "options": []})
        if status != 201:
            raise RuntimeError("could not raise an interrupt: %s %s" % (status, body))
        for thread in waiters:
            thread.join()
        if failures or len(arrived) != subscribers:
            raise RuntimeError("a subscriber missed the change: %s" % failures)
        times_ms.append((max(arrived) - began) * 1000.0)
    client.close()
    for reader in readers:
        reader.close()
    return times_ms


# --- hostile mixed load and stopping ------------------------------------------------------

MIXED_STREAMS = 50
MIXED_COMPLETIONS = 1000
MIXED_UPLOADS = 2000
MIXED_SLOW = 3000
COMPLETION_CLIENTS = 16
UPLOAD_SESSIONS = 16
UPLOAD_PROCESSES = 2
SLOW_WAVE = 500
# Blocks as the desktop's capture pipeline sends them, (chunks, bytes of captured output in a
# chunk): one small terminal read, a few full reads (a read is at most 64 KiB), and a full batch
# (an upload carries at most 1 MiB of captured bytes).
UPLOAD_BLOCKS = [(1, 2048), (4, 65536), (16, 65536)]
# How long memory is watched after a round for it to come back (the relay gives memory back
# one second after the last request and again once its extra handler threads have ended).
SETTLE_S = 20.0


def resident_mb(pid):
    try:
        with open("/proc/%d/status" % pid) as handle:
            for line in handle:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return float("nan")


def memory_by_kind(pid):
    """Resident MB of a process by kind of mapping: the C heap, other anonymous memory (further
    heaps, thread stacks) and files (the interpreter, libraries, the database's shared memory)."""
    kinds = {"heap": 0, "anonymous": 0, "files": 0}
    kind = None
    try:
        with open("/proc/%d/smaps" % pid) as handle:
            for line in handle:
                fields = line.split()
                if fields and "-" in fields[0] and len(fields) >= 5 and ":" not in fields[0]:
                    name = fields[5] if len(fields) > 5 else ""
                    kind = ("heap" if name == "[heap]" else "anonymous" if not name or name == "[stack]"
                            else "files")
                elif fields and fields[0] == "Rss:" and kind is not None:
                    kinds[kind] += int(fields[1])
    except OSError:
        pass
    return {key: value / 1024.0 for key, value in kinds.items()}


class MemoryWatch(threading.Thread):
    """Samples a process's resident memory every 50 ms and keeps the peak."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak = 0.0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, resident_mb(self.pid))
            self.done.wait(0.05)

    def stop(self):
        self.done.set()
        self.join()
        return self.peak


def _complete(port, token, count, clients, gate, results):
    """Runs in a process of its own: `count` completions over `clients` kept-alive connections."""
    lock = threading.Lock()
    counts = {"ok": 0}
    left = [count]

    def work():
        client = Client(port, token)
        while True:
            with lock:
                if left[0] == 0:
                    break
                left[0] -= 1
            try:
                status, _ = client.call("POST", "v1/complete", {"task": "chat", "input": "say something short",
                                                                 "max_output_tokens": 64})
                kind = "ok" if status == 200 else "HTTP %d" % status
            except (OSError, http.client.HTTPException) as exc:
                kind = type(exc).__name__
            with lock:
                counts[kind] = counts.get(kind, 0) + 1
        client.close()

    run_together(gate, [(work, ())] * clients)
    results.put(("complete", counts))


def _upload(port, token, session_ids, uploads_each, gate, results):
    """Runs in a process of its own: one thread and kept-alive connection per session, each
    posting `uploads_each` blocks of the pipeline's sizes."""
    texts = {size: chunk_text(size, size) for _, size in UPLOAD_BLOCKS}
    lock = threading.Lock()
    counts = {"ok": 0, "chunks_acknowledged": 0}

    def post(session_id):
        client = Client(port, token)
        seq = 0
        for index in range(uploads_each):
            chunks, size = UPLOAD_BLOCKS[index % len(UPLOAD_BLOCKS)]
            batch = []
            for _ in range(chunks):
                seq += 1
                batch.append({"seq": seq, "stream": "output", "data": texts[size], "ts": "2026-01-31T09:15:02Z"})
            body = json.dumps({"chunks": batch}, separators=(",", ":")).encode("utf-8")
            try:
                status, _ = client.call("POST", "v1/terminal/sessions/%s/events" % session_id, body)
                kind = "ok" if status == 200 else "HTTP %d" % status
            except (OSError, http.client.HTTPException) as exc:
                kind = type(exc).__name__
            with lock:
                counts[kind] = counts.get(kind, 0) + 1
                if kind == "ok":
                    counts["chunks_acknowledged"] += chunks
        client.close()

    run_together(gate, [(post, (sid,)) for sid in session_ids])
    results.put(("upload", counts))


def _slow_connections(port, count, gate, results):
    """Runs in a process of its own: `count` connections that send half a head, in waves, all
    held until the last is open, then closed."""
    allow_open_files(count)
    sockets = []
    errors = 0
    gate.wait()
    for _ in range(count):
        try:
            sock = socket.create_connection((HOST, port), timeout=TIMEOUT_S)
            sock.sendall(HALF_A_HEAD % port)
            sockets.append(sock)
        except OSError:
            errors += 1
        if len(sockets) % SLOW_WAVE == 0:
            time.sleep(0.05)
    for sock in sockets:
        sock.close()
    results.put(("slow", {"ok": len(sockets), "errors": errors}))


def _count_rows(db_path, sql, params=()):
    conn = open_store(db_path, read_only=True, timeout=TIMEOUT_S)
    try:
        return conn.execute(sql, params).fetchone()[0]
    finally:
        conn.close()


def mixed_round(relay, token):
    setup = Client(relay.port, token)
    session_ids = open_sessions(setup, UPLOAD_SESSIONS)
    setup.close()
    generations_before = _count_rows(relay.db_path, "SELECT COUNT(*) FROM router_generations")

    context = multiprocessing.get_context("fork")
    subscribers_ready = context.Event()
    done = context.Event()
    holder = context.Process(target=_hold_subscribers,
                             args=(relay.port, token, MIXED_STREAMS, subscribers_ready, done))
    holder.start()
    if not subscribers_ready.wait(TIMEOUT_S):
        raise RuntimeError("the stream subscribers did not connect")

    groups = [session_ids[i::UPLOAD_PROCESSES] for i in range(UPLOAD_PROCESSES)]
    gate = context.Barrier(len(groups) + 3)
    results = context.Queue()
    loads = [context.Process(target=_upload, args=(relay.port, token, group, MIXED_UPLOADS // UPLOAD_SESSIONS,
                                                   gate, results)) for group in groups]
    loads.append(context.Process(target=_complete, args=(relay.port, token, MIXED_COMPLETIONS,
                                                          COMPLETION_CLIENTS, gate, results)))
    loads.append(context.Process(target=_slow_connections, args=(relay.port, MIXED_SLOW, gate, results)))
    for process in loads:
        process.start()
    health_results = context.Queue()
    prober = context.Process(target=_probe_health, args=(relay.port, done, health_results))
    prober.start()
    watch = MemoryWatch(relay.proc.pid)
    watch.start()
    gate.wait()
    began = time.perf_counter()
    totals = {}
    for _ in loads:
        kind, counts = results.get()
        for key, value in counts.items():
            totals.setdefault(kind, {})
            totals[kind][key] = totals[kind].get(key, 0) + value
    elapsed = time.perf_counter() - began
    done.set()
    health_ms, health_failures = health_results.get()
    for process in loads + [prober, holder]:
        process.join()
    peak = watch.stop()

    # Memory after the load: watched for SETTLE_S, noting when it is back within 1.5 times idle.
    settle_began = time.monotonic()
    settled_s = None
    while True:
        after = resident_mb(relay.proc.pid)
        watched = time.monotonic() - settle_began
        if settled_s is None and after <= 1.5 * relay.idle_mb:
            settled_s = watched
        if watched >= SETTLE_S:
            break
        time.sleep(0.25)
    by_kind = memory_by_kind(relay.proc.pid)

    placeholders = ",".join("?" * len(session_ids))
    stored = _count_rows(relay.db_path, "SELECT COUNT(*) FROM terminal_chunks WHERE session_id IN (%s)"
                         % placeholders, session_ids)
    generations = _count_rows(relay.db_path, "SELECT COUNT(*) FROM router_generations") - generations_before
    upload, complete = totals.get("upload", {}), totals.get("complete", {})
    errors = {}
    for kind, counts in totals.items():
        for key, value in counts.items():
            if key not in ("ok", "chunks_acknowledged") and value:
                errors["%s %s" % (kind, key)] = value
    for failure in health_failures:
        errors["health " + failure] = errors.get("health " + failure, 0) + 1
    return {
        "seconds": elapsed, "health": health_ms, "errors": errors, "peak": peak, "after": after,
        "settled_s": settled_s, "by_kind": by_kind, "completions": complete.get("ok", 0), "uploads": upload.get("ok", 0),
        "slow": totals.get("slow", {}).get("ok", 0),
        "lost_chunks": max(0, upload.get("chunks_acknowledged", 0) - stored),
        "lost_generations": max(0, complete.get("ok", 0) - generations),
    }


def idle_memory(relay):
    """Resident memory once the relay has started, signed in and been quiet for a moment."""
    time.sleep(2.0)
    return resident_mb(relay.proc.pid)


def mixed_rounds(rounds, interpreter):
    workdir = tempfile.mkdtemp(prefix="relay-mixed-")
    relay = RelayProcess(workdir, interpreter=interpreter, env={"TESK_RELAY_DEMO_LANE": "1"})
    try:
        relay.start()
        token = relay.sign_in_locally()
        relay.idle_mb = idle_memory(relay)
        idle_by_kind = memory_by_kind(relay.proc.pid)
        print()
        print("mixed load: %d streams open while %d completions, %d uploads and %d slow connections come "
              "and go; idle memory %.1f MB" % (MIXED_STREAMS, MIXED_COMPLETIONS, MIXED_UPLOADS, MIXED_SLOW,
                                               relay.idle_mb))
        print("%5s %8s %9s %9s %9s %7s %6s %8s %8s %8s %7s %8s" % (
            "round", "seconds", "health50", "health99", "healthmax", "errors", "lost", "peakMB", "afterMB",
            "after/idle", "settle", "integrity"))
        for index in range(rounds):
            result = mixed_round(relay, token)
            health = result["health"]
            integrity = _count_rows(relay.db_path, "PRAGMA integrity_check")
            print("%5d %8.1f %7.1fms %7.1fms %7.1fms %7d %6d %8.1f %8.1f %10.2f %7s %8s" % (
                index + 1, result["seconds"], percentile(health, 0.5), percentile(health, 0.99),
                max(health) if health else float("nan"), sum(result["errors"].values()),
                result["lost_chunks"] + result["lost_generations"], result["peak"], result["after"],
                result["after"] / relay.idle_mb,
                "never" if result["settled_s"] is None else "%.1fs" % result["settled_s"], integrity))
            print("      resident MB idle -> %.0f s after: %s" % (SETTLE_S, ", ".join(
                "%s %.1f -> %.1f" % (kind, idle_by_kind[kind], result["by_kind"][kind]) for kind in idle_by_kind)))
            print("      done: %d completions, %d uploads, %d slow connections; lost: %d chunks, %d generations%s"
                  % (result["completions"], result["uploads"], result["slow"], result["lost_chunks"],
                     result["lost_generations"], "; errors: %s" % result["errors"] if result["errors"] else ""))
            sys.stdout.flush()
    finally:
        try:
            relay.stop()
        finally:
            shutil.rmtree(workdir, ignore_errors=True)


# --- storms: a misbehaving peer, a heavy client ------------------------------------------

# Announcements: connections that announce the largest body, send one byte and stall, both to the
# sign-in route (no credentials) and, signed in, to the capture route.
ANNOUNCERS = 20
ANNOUNCED_BYTES = 64 * 1024 * 1024
ANNOUNCE_HOLD_S = 10.0
# Large uploads: terminal-event bodies of this many MB, so many at once, in rounds.
LARGE_UPLOAD_MB = 60
LARGE_UPLOADS_AT_ONCE = 6
LARGE_UPLOAD_ROUNDS = 2
LARGE_CHUNK_BYTES = 64 * 1024
LARGE_UPLOAD_TIMEOUT_S = 300
# The connection storm: idle connections, slow heads, bodies trickled a byte at a time, and
# connections that pipeline GETs and never read the answers, held this long while capture
# uploads of the desktop's usual size are timed.
STORM_IDLE = 1500
STORM_SLOW_HEADS = 1500
STORM_TRICKLED = 1000
STORM_PIPELINERS = 1000
PIPELINED_GETS = 20
STORM_HOLD_S = 20.0
STORM_UPLOADERS = 8
STORM_UPLOAD_CHUNKS = 16
# Memory after a storm is watched this long.
AFTER_STORM_S = 10.0


def _hold_connections(port, token, kind, count, ready, done, results):
    """Runs in a process of its own: `count` connections of one kind, held until `done`."""
    allow_open_files(count + 64)
    sockets = []
    errors = 0
    for index in range(count):
        try:
            sock = socket.create_connection((HOST, port), timeout=TIMEOUT_S)
            if kind == "slow":
                sock.sendall(HALF_A_HEAD % port)
            elif kind == "trickled":
                sock.sendall(b"POST /v1/terminal/sessions/x/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                             b"Authorization: Bearer %s\r\nContent-Type: application/json\r\n"
                             b"Content-Length: 65536\r\n\r\n{" % (port, token.encode()))
            elif kind == "pipeliner":
                # Small receive buffer, never read: the answers stay with the relay.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                paths = ["/v1/health", "/v1/me"]
                sock.sendall(b"".join(
                    b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n\r\n"
                    % (paths[n % 2].encode(), port, token.encode()) for n in range(PIPELINED_GETS)))
            elif kind == "announce-open":
                sock.sendall(b"POST /v1/auth/local HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: "
                             b"application/json\r\nContent-Length: %d\r\n\r\n{" % (port, ANNOUNCED_BYTES))
            elif kind == "announce-signed-in":
                sock.sendall(b"POST /v1/terminal/sessions/x/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                             b"Authorization: Bearer %s\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n\r\n{" % (port, token.encode(), ANNOUNCED_BYTES))
            sockets.append(sock)
        except OSError:
            errors += 1
        if index % 250 == 249:
            time.sleep(0.02)
    ready.put(kind)
    # Trickled bodies get a byte now and then; the rest just wait.
    while not done.wait(1.0):
        if kind == "trickled":
            for sock in sockets:
                try:
                    sock.send(b" ")
                except OSError:
                    pass
    for sock in sockets:
        sock.close()
    results.put((kind, len(sockets), errors))


def _timed_upload(client, session_id, body):
    """One upload of terminal events: its milliseconds, and what went wrong (None when stored)."""
    began = time.perf_counter()
    try:
        status, _ = client.call("POST", "v1/terminal/sessions/%s/events" % session_id, body)
        kind = None if status == 200 else "HTTP %d" % status
    except (OSError, http.client.HTTPException) as exc:
        kind = type(exc).__name__
    return (time.perf_counter() - began) * 1000.0, kind


def _timed_uploads(port, token, session_ids, body_for, done, results):
    """Runs in a process of its own: one thread per session uploading until `done`; each upload's
    milliseconds and failures."""
    times = []
    failures = {}
    lock = threading.Lock()

    def post(session_id):
        client = Client(port, token)
        seq = 0
        while not done.is_set():
            body = body_for(seq)
            seq += 1000
            took, kind = _timed_upload(client, session_id, body)
            with lock:
                times.append(took)
                if kind:
                    failures[kind] = failures.get(kind, 0) + 1
        client.close()

    threads = [threading.Thread(target=post, args=(sid,)) for sid in session_ids]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    results.put((times, failures))


def _large_uploads(port, token, session_ids, rounds, done, results):
    """Runs in a process of its own: rounds of one large upload per session, all at once."""
    times = []
    failures = {}
    lock = threading.Lock()
    data = chunk_text(1, LARGE_CHUNK_BYTES)
    # As many chunks as make a body of LARGE_UPLOAD_MB (escaped, a chunk is larger than its data).
    encoded = len(json.dumps({"seq": 1, "stream": "output", "data": data, "ts": "2026-01-31T09:15:02Z"})) + 2
    chunks = LARGE_UPLOAD_MB * 1000 * 1000 // encoded

    def post(session_id, first_seq):
        body = json.dumps({"chunks": [{"seq": first_seq + n, "stream": "output", "data": data,
                                       "ts": "2026-01-31T09:15:02Z"} for n in range(chunks)]}).encode()
        client = Client(port, token, timeout=LARGE_UPLOAD_TIMEOUT_S)
        took, kind = _timed_upload(client, session_id, body)
        client.close()
        with lock:
            times.append(took)
            if kind:
                failures[kind] = failures.get(kind, 0) + 1

    for index in range(rounds):
        threads = [threading.Thread(target=post, args=(sid, 1 + index * chunks)) for sid in session_ids]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    results.put((times, failures))


def _capture_body(seq):
    return {"chunks": [{"seq": seq + n + 1, "stream": "output", "data": chunk_text(seq + n, 4096),
                        "ts": "2026-01-31T09:15:02Z"} for n in range(STORM_UPLOAD_CHUNKS)]}


def memory_after(relay, idle_mb, seconds=AFTER_STORM_S, every=None):
    """Resident MB after `seconds`, and when it first came within 1.5 times idle (None: never);
    `every`, when given, is called twice a second meanwhile (a small request that keeps coming)."""
    began = time.monotonic()
    settled = None
    while True:
        after = resident_mb(relay.proc.pid)
        watched = time.monotonic() - began
        if settled is None and after <= 1.5 * idle_mb:
            settled = watched
        if watched >= seconds:
            return after, settled
        if every is not None:
            every()
        time.sleep(0.5 if every is not None else 0.25)


def storm(relay, token, holders, uploads=None, hold_s=None):
    """Holds the given connections (kind, count) and runs `uploads` ((target, args) of a process
    that is also given the storm's end and a queue for its result, or None) while health is probed
    (for `hold_s`, or until the uploads are done); returns health's latencies and failures, the uploads' result,
    the peak resident MB and what the holders managed."""
    context = multiprocessing.get_context("fork")
    done = context.Event()
    ready = context.Queue()
    results = context.Queue()
    processes = [context.Process(target=_hold_connections, args=(relay.port, token, kind, count, ready, done,
                                                                  results)) for kind, count in holders]
    watch = MemoryWatch(relay.proc.pid)
    watch.start()
    for process in processes:
        process.start()
    for _ in processes:
        ready.get(timeout=120)
    health_results = context.Queue()
    prober = context.Process(target=_probe_health, args=(relay.port, done, health_results))
    prober.start()
    upload_result = None
    if uploads is not None:
        target, args = uploads
        upload_results = context.Queue()
        uploader = context.Process(target=target, args=args + (done, upload_results))
        uploader.start()
    if hold_s is not None:
        time.sleep(hold_s)
    if uploads is not None:
        if hold_s is not None:
            done.set()
        upload_result = upload_results.get()
        uploader.join()
    done.set()
    health_ms, health_failures = health_results.get()
    held = {}
    for _ in processes:
        kind, count, errors = results.get()
        held[kind] = (count, errors)
    for process in processes + [prober]:
        process.join()
    return {"health": health_ms, "health_failures": health_failures, "uploads": upload_result,
            "peak": watch.stop(), "held": held}


STORMS = ("announce", "uploads", "trickle", "pipeliners", "storm")

# Clients one local program mints: sessions (local sign-ins) and gateway keys, this many of each.
MINTED = 8
MINTED_SMALL_STALLS = 70
SMALL_STALL_BYTES = 60 * 1024
MINTED_UPLOAD_BYTES = 60 * 1000 * 1000
WHOLE_UPLOADERS = (16, 32)
# Chats far past every lane's context window, sent at once by that many keys.
WHOLE_CHATS = 16
WHOLE_CHAT_BYTES = 40 * 1000 * 1000
FLOOD_COUNT_LOOPS = 64
FLOOD_KEY_LOOPS = 32
FLOOD_LIST_LOOPS = 64
FLOOD_S = 10.0
PROBES = 20
MINTED_PARTS = ("small-stalls", "large-stalls", "whole", "chats", "floods", "reads")


class _Staller(threading.Thread):
    """A connection that announces `length` bytes of body and sends `sent` of them as fast as the
    relay takes them, then stalls until closed; `held` is set once the relay takes no more."""

    def __init__(self, port, path, credential, length, sent, data=None):
        super().__init__(daemon=True)
        self.sock = socket.create_connection((HOST, port), timeout=TIMEOUT_S)
        self.head = ("POST /%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
                     "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                     % (path, port, credential, length)).encode()
        self.data = memoryview(data if data is not None else b" " * sent)[:sent]
        self.held = threading.Event()

    def run(self):
        try:
            self.sock.sendall(self.head)
            self.sock.settimeout(1.0)
            taken = 0
            while taken < len(self.data):
                try:
                    taken += self.sock.send(self.data[taken:taken + 1024 * 1024])
                except TimeoutError:
                    break
        except OSError:
            pass
        self.held.set()

    def close(self):
        self.sock.close()
        self.join(TIMEOUT_S)


def _mint(relay, owner, count):
    """`count` fresh sessions, each with a terminal session of its own, and `count` gateway keys."""
    sessions = []
    for _ in range(count):
        token = relay.sign_in_locally()
        sessions.append((token, open_sessions(Client(relay.port, token), 1)[0]))
    keys = []
    for k in range(count):
        status, created, _ = relay.request("POST", "v1/router/api-keys", {
            "name": "minted %d" % k, "reset_interval": "lifetime", "content_filters": []}, token=owner)
        if status != 201:
            raise RuntimeError("could not make a key: %s %s" % (status, created))
        keys.append(created["key"])
    return sessions, keys


def _probe_rounds(probes, rounds=PROBES):
    """{label: [ms]} of each probe (label, call returning its status, the statuses it expects), in turn."""
    times = {label: [] for label, _, _ in probes}
    failures = collections.Counter()
    for _ in range(rounds):
        for label, call, expected in probes:
            began = time.perf_counter()
            try:
                status = call()
            except (OSError, http.client.HTTPException) as exc:
                status = type(exc).__name__
            times[label].append((time.perf_counter() - began) * 1000.0)
            if status not in expected:
                failures["%s: %s" % (label, status)] += 1
    return times, failures


def _print_probes(title, times, failures, goal_ms, fraction=1.0):
    print("%s (%s):" % (title, "load %s" % " ".join("%.1f" % v for v in os.getloadavg())))
    for label, values in times.items():
        worst = percentile(values, fraction)
        print("  %-44s p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms  (goal %s <= %d ms: %s)" % (
            label, percentile(values, 0.5), percentile(values, 0.99), max(values), "max" if fraction == 1.0 else "p99",
            goal_ms, "met" if worst <= goal_ms else "NOT met"))
    if failures:
        print("  failures: %s" % dict(failures))
    sys.stdout.flush()


def _other_clients(relay, owner):
    """Probes of clients the program did not make: another session and another key."""
    token = relay.sign_in_locally()
    session = open_sessions(Client(relay.port, token), 1)[0]
    status, created, _ = relay.request("POST", "v1/router/api-keys", {
        "name": "another", "reset_interval": "lifetime", "content_filters": []}, token=owner)
    if status != 201:
        raise RuntimeError("could not make a key: %s %s" % (status, created))
    session_client, key_client = Client(relay.port, token), Client(relay.port, created["key"])
    seqs = iter(range(1, 10 ** 9))

    def interrupt_and_verdict():
        status, raised = session_client.call("POST", "v1/interrupts", {
            "run_id": "run-1", "run_name": "agent", "kind": "approval", "prompt": "Go on?",
            "options": ["Yes", "No"]})
        if status != 201:
            return status
        status, _ = session_client.call("POST", "v1/interrupts/%s/verdict" % raised["id"], {
            "verdict": "approve", "source": "desktop", "reply": "Yes", "decided_at": "2026-01-31T09:15:02Z"})
        return status

    def chat(size):
        return lambda: key_client.call("POST", "v1/chat/completions", {
            "model": "offline-demo", "max_tokens": 20,
            "messages": [{"role": "user", "content": "hello " + "x" * size}]})[0]

    def upload(size):
        def call():
            seq = next(seqs)
            return session_client.call("POST", "v1/terminal/sessions/%s/events" % session, {"chunks": [
                {"seq": seq, "stream": "output", "data": "y" * size, "ts": "2026-01-31T09:15:02Z"}]})[0]
        return call
    return {"interrupt": ("another session's interrupt and verdict", interrupt_and_verdict, (200,)),
            "chat": ("another key's small chat", chat(100), (200,)),
            # As large as the demo lane's context window lets a chat be: past the small bodies' size.
            "chat 120 KB": ("another key's 120 KB chat", chat(120 * 1000), (200,)),
            "upload 200 KB": ("another session's 200 KB upload", upload(200 * 1000), (200,))}


def _print_peak(title, peak, statuses, took):
    print("%s (load %s): peak resident %.0f MB (goal < 512 MB: %s), answers %s, %.1f s" % (
        title, " ".join("%.1f" % v for v in os.getloadavg()), peak, "met" if peak < 512 else "NOT met",
        dict(statuses), took))
    sys.stdout.flush()


def _whole_uploads(relay, count, body, targets=None):
    """`count` fresh sessions each send `body` at once (or each (credential, path) of `targets`);
    (peak resident MB, statuses, seconds)."""
    if targets is None:
        minted = [relay.sign_in_locally() for _ in range(count)]
        targets = [(token, "v1/terminal/sessions/%s/events" % open_sessions(Client(relay.port, token), 1)[0])
                   for token in minted]
    statuses = collections.Counter()
    lock = threading.Lock()
    gate = threading.Barrier(len(targets))

    def send(token, path):
        client = Client(relay.port, token, timeout=LARGE_UPLOAD_TIMEOUT_S)
        gate.wait()
        try:
            status, _ = client.call("POST", path, body)
        except (OSError, http.client.HTTPException) as exc:
            status = type(exc).__name__
        client.close()
        with lock:
            statuses[status] += 1
    watch = MemoryWatch(relay.proc.pid)
    watch.start()
    began = time.monotonic()
    run_together(_OPEN, [(send, target) for target in targets])
    took = time.monotonic() - began
    return watch.stop(), statuses, took


class _Open:
    """A gate that is open."""

    def wait(self):
        return True


_OPEN = _Open()


def _letters(number):
    """Two letters that tell `number` apart from its 675 neighbours (a pattern may be 25,000 characters
    long with its repeats written out: x{24997} and two more)."""
    return "".join(chr(97 + number // 26 ** i % 26) for i in range(2))


def _flood(port, keys, tokens, body, done, results, loops):
    """Runs in a process of its own until `done` (at most FLOOD_S): `loops` (counting, making, listing)
    loops counting tokens with the keys, making keys with large filters with the sessions and listing
    the keys with the sessions."""
    counts = collections.Counter()
    lock = threading.Lock()
    deadline = time.monotonic() + FLOOD_S

    def count_tokens(key):
        client = Client(port, key)
        while not done.is_set() and time.monotonic() < deadline:
            try:
                status, _ = client.call("POST", "v1/messages/count_tokens", body)
            except (OSError, http.client.HTTPException) as exc:
                status = type(exc).__name__
            with lock:
                counts["count_tokens %s" % status] += 1
        client.close()

    def make_keys(token, loop):
        client = Client(port, token)
        n = 0
        while not done.is_set() and time.monotonic() < deadline:
            n += 1
            # As large as a pattern may be, and seldom shared with another key.
            filters = [{"name": "f%d" % j, "pattern": "x{24997}" + _letters((loop * 10 ** 5 + n) * 8 + j),
                        "action": "block"} for j in range(8)]
            try:
                status, _ = client.call("POST", "v1/router/api-keys", {
                    "name": "flood %d %d" % (loop, n), "reset_interval": "lifetime", "content_filters": filters})
            except (OSError, http.client.HTTPException) as exc:
                status = type(exc).__name__
            with lock:
                counts["keys %s" % status] += 1
        client.close()
    def list_keys(token):
        client = Client(port, token)
        while not done.is_set() and time.monotonic() < deadline:
            try:
                status, _ = client.call("GET", "v1/router/api-keys")
            except (OSError, http.client.HTTPException) as exc:
                status = type(exc).__name__
            with lock:
                counts["lists %s" % status] += 1
        client.close()
    counting, making, listing = loops
    threads = ([threading.Thread(target=count_tokens, args=(keys[n % len(keys)],)) for n in range(counting)]
               + [threading.Thread(target=make_keys, args=(tokens[n % len(tokens)], n)) for n in range(making)]
               + [threading.Thread(target=list_keys, args=(tokens[n % len(tokens)],)) for n in range(listing)])
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    results.put(dict(counts))


def _flooded(relay, owner, others, loops, title):
    """Another session's interrupt and another key's chat before and while a program floods the relay
    with `loops` (see _flood) from sessions and keys it mints."""
    sessions, keys = _mint(relay, owner, MINTED)
    context = multiprocessing.get_context("fork")
    done, results = context.Event(), context.Queue()
    body = {"model": "offline-demo", "max_tokens": 20, "messages": [{"role": "user", "content": "count me"}]}
    probes = [others["interrupt"], others["chat"]]
    # The same clients alone first: the demo lane takes a small hosted model's time to answer
    # a chat, which no flood adds.
    quiet, _ = _probe_rounds(probes)
    print("the same clients before the flood: %s" % ", ".join(
        "%s p50 %.1f ms p99 %.1f ms" % (label, percentile(values, 0.5), percentile(values, 0.99))
        for label, values in quiet.items()))
    flood = context.Process(target=_flood, args=(relay.port, keys, [token for token, _ in sessions], body,
                                                 done, results, loops))
    flood.start()
    times = {label: [] for label, _, _ in probes}
    failures = collections.Counter()
    deadline = time.monotonic() + FLOOD_S
    while time.monotonic() < deadline:
        more, failed = _probe_rounds(probes, rounds=1)
        for label, values in more.items():
            times[label] += values
        failures.update(failed)
    done.set()
    counts = results.get(timeout=TIMEOUT_S * 4)
    flood.join()
    _print_probes("%s (%s)" % (title, ", ".join("%s %d" % item for item in sorted(counts.items()))),
                  times, failures, 100, 0.99)
    print("  added by the flood (p99 less the p50 before it): %s" % ", ".join(
        "%s %.1f ms" % (label, percentile(times[label], 0.99) - percentile(values, 0.5))
        for label, values in quiet.items()))


def minted(interpreter, which=MINTED_PARTS):
    """What clients one local program mints can take from the others (see the module's text)."""
    workdir = tempfile.mkdtemp(prefix="relay-minted-")
    relay = RelayProcess(workdir, interpreter=interpreter, env={"TESK_RELAY_DEMO_LANE": "1"})
    relay.start()
    try:
        owner = relay.sign_in_locally()
        print()
        print("clients one program mints: %d sessions and %d keys; idle memory %.1f MB"
              % (MINTED, MINTED, idle_memory(relay)))
        others = _other_clients(relay, owner)
        if "small-stalls" in which:
            sessions, _ = _mint(relay, owner, MINTED)
            stalls = [_Staller(relay.port, "v1/terminal/sessions/%s/events" % session, token, SMALL_STALL_BYTES,
                               SMALL_STALL_BYTES - 1)
                      for token, session in sessions for _ in range(MINTED_SMALL_STALLS)]
            for stall in stalls:
                stall.start()
            for stall in stalls:
                stall.held.wait(TIMEOUT_S)
            times, failures = _probe_rounds([others["interrupt"], others["chat"]])
            for stall in stalls:
                stall.close()
            _print_probes("each session stalls %d bodies of %d KiB one byte short" % (
                MINTED_SMALL_STALLS, SMALL_STALL_BYTES // 1024), times, failures, 1000)
        if "large-stalls" in which:
            sessions, keys = _mint(relay, owner, MINTED)
            data = b" " * (MINTED_UPLOAD_BYTES - 1)
            stalls = [_Staller(relay.port, "v1/terminal/sessions/%s/events" % session, token, MINTED_UPLOAD_BYTES,
                               len(data), data) for token, session in sessions]
            stalls += [_Staller(relay.port, "v1/chat/completions", key, MINTED_UPLOAD_BYTES, len(data), data)
                       for key in keys]
            for stall in stalls:
                stall.start()
            for stall in stalls:
                stall.held.wait(TIMEOUT_S * 4)
            times, failures = _probe_rounds([others["chat 120 KB"], others["upload 200 KB"]], rounds=PROBES // 2)
            for stall in stalls:
                stall.close()
            _print_probes("each session and key stalls a %d MB upload one byte short" % (
                MINTED_UPLOAD_BYTES // 10 ** 6), times, failures, 1000)
        if "whole" in which:
            chunk = chunk_text(1, LARGE_CHUNK_BYTES)
            encoded = len(json.dumps({"seq": 1, "stream": "output", "data": chunk, "ts": "2026-01-31T09:15:02Z"})) + 2
            body = json.dumps({"chunks": [{"seq": 1 + n, "stream": "output", "data": chunk,
                                           "ts": "2026-01-31T09:15:02Z"}
                                          for n in range(MINTED_UPLOAD_BYTES // encoded)]}).encode()
            for count in WHOLE_UPLOADERS:
                _print_peak("%d sessions each send a whole %d MB body at once" % (count, len(body) // 10 ** 6),
                            *_whole_uploads(relay, count, body))
        if "chats" in which:
            _, keys = _mint(relay, owner, WHOLE_CHATS)
            body = json.dumps({"model": "offline-demo", "max_tokens": 20, "messages": [
                {"role": "user", "content": "z" * WHOLE_CHAT_BYTES}]}).encode()
            _print_peak("%d keys each send a whole %d MB chat at once" % (WHOLE_CHATS, len(body) // 10 ** 6),
                        *_whole_uploads(relay, WHOLE_CHATS, body, [(key, "v1/chat/completions") for key in keys]))
        floods = {"floods": ((FLOOD_COUNT_LOOPS, FLOOD_KEY_LOOPS, 0),
                             "%d loops counting tokens and %d making keys with large filters"
                             % (FLOOD_COUNT_LOOPS, FLOOD_KEY_LOOPS)),
                  "reads": ((0, 0, FLOOD_LIST_LOOPS), "%d loops listing the keys" % FLOOD_LIST_LOOPS)}
        for part, (loops, title) in floods.items():
            if part in which:
                _flooded(relay, owner, others, loops, title)
    finally:
        try:
            relay.stop()
        finally:
            shutil.rmtree(workdir, ignore_errors=True)


def storms(interpreter, which=STORMS):
    allow_open_files(256)
    workdir = tempfile.mkdtemp(prefix="relay-storms-")
    relay = RelayProcess(workdir, interpreter=interpreter)
    try:
        relay.start()
        token = relay.sign_in_locally()
        setup = Client(relay.port, token)
    except BaseException:
        relay.stop()
        shutil.rmtree(workdir, ignore_errors=True)
        raise
    try:
        idle = idle_memory(relay)
        print()
        print("storms; idle memory %.1f MB" % idle)
        print("%-44s %9s %9s %9s %8s %8s %8s %8s %7s" % ("", "health50", "health99", "healthmax", "upl99",
                                                          "peakMB", "afterMB", "after/id", "settle"))

        def row(label, result, after, settled):
            health = result["health"]
            upload = result["uploads"][0] if result["uploads"] else []
            print("%-44s %7.1fms %7.1fms %7.1fms %6.0fms %8.1f %8.1f %8.2f %7s" % (
                label, percentile(health, 0.5), percentile(health, 0.99), max(health) if health else float("nan"),
                percentile(upload, 0.99), result["peak"], after, after / idle,
                "never" if settled is None else "%.1fs" % settled))
            failures = list(result["health_failures"])
            if result["uploads"] and result["uploads"][1]:
                failures.append("uploads: %s" % result["uploads"][1])
            print("%-44s held %s%s" % ("", ", ".join("%s %d" % (kind, count) for kind, (count, _) in
                                                     sorted(result["held"].items())),
                                       "; failures: %s" % failures[:5] if failures else ""))
            sys.stdout.flush()

        if "announce" in which:
            result = storm(relay, token, [("announce-open", ANNOUNCERS), ("announce-signed-in", ANNOUNCERS)],
                           hold_s=ANNOUNCE_HOLD_S)
            row("%d + %d announcements of 64 MiB, stalled" % (ANNOUNCERS, ANNOUNCERS), result, *memory_after(relay, idle))

        if "uploads" in which:
            sessions = open_sessions(setup, LARGE_UPLOADS_AT_ONCE)
            result = storm(relay, token, [], uploads=(_large_uploads, (relay.port, token, sessions,
                                                                       LARGE_UPLOAD_ROUNDS)))
            row("%d x %d MB uploads at once, %d rounds" % (LARGE_UPLOADS_AT_ONCE, LARGE_UPLOAD_MB,
                                                          LARGE_UPLOAD_ROUNDS), result, *memory_after(relay, idle))
            print("%-44s upload seconds: %s; resident MB by kind: %s" % (
                "", " ".join("%.1f" % (t / 1000.0) for t in result["uploads"][0]),
                ", ".join("%s %.1f" % item for item in memory_by_kind(relay.proc.pid).items())))
        if "trickle" in which:
            # The same uploads once, then a small chunk every half second: the memory they took must
            # go back though requests never stop.
            sessions = open_sessions(setup, LARGE_UPLOADS_AT_ONCE)
            result = storm(relay, token, [], uploads=(_large_uploads, (relay.port, token, sessions, 1)))
            seqs = iter(range(10 ** 6, 2 * 10 ** 6))

            def small_chunk():
                setup.call("POST", "v1/terminal/sessions/%s/events" % sessions[0], {"chunks": [
                    {"seq": next(seqs), "stream": "output", "data": "x", "ts": "2026-01-31T09:15:02Z"}]})
            row("%d x %d MB uploads, then a chunk every 0.5 s" % (LARGE_UPLOADS_AT_ONCE, LARGE_UPLOAD_MB), result,
                *memory_after(relay, idle, every=small_chunk))
        if "pipeliners" in which:
            result = storm(relay, token, [("pipeliner", STORM_PIPELINERS)], hold_s=STORM_HOLD_S / 2)
            row("%d pipeliners that never read" % STORM_PIPELINERS, result, *memory_after(relay, idle))
        if "storm" not in which:
            return
        sessions = open_sessions(setup, STORM_UPLOADERS)
        result = storm(relay, token, [("idle", STORM_IDLE), ("slow", STORM_SLOW_HEADS),
                                      ("trickled", STORM_TRICKLED), ("pipeliner", STORM_PIPELINERS)],
                       uploads=(_timed_uploads, (relay.port, token, sessions, _capture_body)),
                       hold_s=STORM_HOLD_S)
        row("the storm: %d idle, %d slow heads, %d trickled" % (STORM_IDLE, STORM_SLOW_HEADS, STORM_TRICKLED), result,
            *memory_after(relay, idle))
        print("%-44s and %d pipeliners; %d capture uploads of %d x 4 KiB timed" % (
            "", STORM_PIPELINERS, len(result["uploads"][0]), STORM_UPLOAD_CHUNKS))
    finally:
        setup.close()
        try:
            relay.stop()
        finally:
            shutil.rmtree(workdir, ignore_errors=True)


class SlowUpstream:
    """A loopback provider that reads requests and never answers them."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind((HOST, 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(sock)

    def close(self):
        self.listener.close()
        for sock in self.held:
            sock.close()


def stop_times(interpreter):
    """Starts a relay per state, brings it into the state and times SIGTERM to exit."""
    print()
    print("SIGTERM to exit")
    allow_open_files(MIXED_SLOW + 500)

    def timed(name, prepare, env=None):
        workdir = tempfile.mkdtemp(prefix="relay-stop-")
        relay = RelayProcess(workdir, interpreter=interpreter, env=dict(env or {}, TESK_RELAY_DEMO_LANE="1"))
        cleanup = []
        try:
            relay.start()
            token = relay.sign_in_locally()
            cleanup = prepare(relay, token) or []
            took = relay.stop(signal.SIGTERM)
            integrity = _count_rows(relay.db_path, "PRAGMA integrity_check")
            print("  %-44s %7.0f ms   exit %d   integrity %s" % (name, took * 1000, relay.proc.returncode, integrity))
        finally:
            for item in cleanup:
                item()
            relay.kill()
            shutil.rmtree(workdir, ignore_errors=True)
        sys.stdout.flush()

    def send(relay, token, method, path, body):
        conn = relay.connection(timeout=TIMEOUT_S)
        conn.request(method, "/" + path, body=json.dumps(body),
                     headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
        return conn

    def under_load(relay, token):
        context = multiprocessing.get_context("fork")
        gate = context.Barrier(3)
        results = context.Queue()
        sessions = [relay.request("POST", "v1/terminal/sessions", {"source": "benchmark"}, token=token)[1]["id"]
                    for _ in range(4)]
        loads = [context.Process(target=_upload, args=(relay.port, token, sessions, 1000, gate, results)),
                 context.Process(target=_complete, args=(relay.port, token, 100000, COMPLETION_CLIENTS, gate,
                                                         results))]
        for process in loads:
            process.start()
        gate.wait()
        time.sleep(2.0)
        return [lambda: [process.kill() for process in loads], lambda: [process.join() for process in loads]]

    def slow_connections(relay, token):
        sockets = open_half_heads(relay.port, MIXED_SLOW, TIMEOUT_S)
        return [lambda: [sock.close() for sock in sockets]]

    def streams(relay, token):
        readers = [StreamReader(relay, token, timeout=TIMEOUT_S) for _ in range(MIXED_STREAMS)]
        for reader in readers:
            reader.next_snapshot()
        return [lambda: [reader.close() for reader in readers]]

    def long_write(relay, token):
        # Another writer holds the database: the upload's handler waits inside SQLite.
        status, body, _ = relay.request("POST", "v1/terminal/sessions", {"source": "benchmark"}, token=token)
        holder = sqlite3.connect(relay.db_path, timeout=TIMEOUT_S, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        conn = send(relay, token, "POST", "v1/terminal/sessions/%s/events" % body["id"],
                    {"chunks": [{"seq": 1, "stream": "output", "data": "x", "ts": "2026-01-31T09:15:02Z"}]})
        time.sleep(0.5)
        return [conn.close, lambda: holder.execute("ROLLBACK"), holder.close]

    upstream = SlowUpstream()
    lane = {"api_key_env": "BENCH_API_KEY", "available": True, "capabilities": [], "context_window": 128000,
            "data_policy": "standard", "display_name": "Slow", "endpoint": "http://127.0.0.1:%d/v1/chat/completions"
            % upstream.port, "id": "slow/model", "input_cost_per_million": 1.0, "latency_ms": 100,
            "output_cost_per_million": 1.0, "protocol": "openai_chat", "provider": "slow", "quality": 50,
            "supported_parameters": [], "upstream_model": "slow-1"}

    def long_upstream_read(relay, token):
        conn = send(relay, token, "POST", "v1/router/probe", {"model_id": "slow/model"})
        began = time.monotonic()
        while not upstream.held and time.monotonic() - began < TIMEOUT_S:
            time.sleep(0.01)
        time.sleep(0.2)
        return [conn.close]

    try:
        timed("idle", lambda relay, token: None)
        timed("under load (uploads and completions)", under_load)
        timed("holding %d slow connections" % MIXED_SLOW, slow_connections)
        timed("with %d queue streams open" % MIXED_STREAMS, streams)
        timed("a handler waiting on a long SQLite write", long_write)
        timed("a handler waiting on a slow upstream", long_upstream_read,
              env={"ROUTER_MODELS_JSON": json.dumps([lane]), "BENCH_API_KEY": "bench-key",
                   "TESK_RELAY_PROBE_TIMEOUT_S": "60"})
    finally:
        upstream.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--batches", type=int, default=20,
                        help="batches each session posts (default 20; more when fewer sessions would send "
                             "under %d in all)" % MIN_BATCHES_PER_ROUND)
    parser.add_argument("--chunks", type=int, default=50, help="chunks in a batch (default 50)")
    parser.add_argument("--chunk-bytes", type=int, default=1024, help="bytes of data in a chunk (default 1024)")
    parser.add_argument("--sessions", default="1,16,200", help="concurrent session counts (default 1,16,200)")
    parser.add_argument("--subscribers", default="1,10,100", help="fan-out subscriber counts (default 1,10,100)")
    parser.add_argument("--fan-out-rounds", type=int, default=10, help="changes timed per subscriber count")
    parser.add_argument("--parts", default="capture,floor,fanout,mixed,storms,minted,stop",
                        help="what to run (default capture,floor,fanout,mixed,storms,minted,stop)")
    parser.add_argument("--floor-rounds", type=int, default=FLOOR_ROUNDS,
                        help="rounds of each ingestion shape against its floor (default %d; three times as "
                             "many for the capture pipeline's)" % FLOOR_ROUNDS)
    parser.add_argument("--rounds", type=int, default=3, help="rounds of mixed load (default 3)")
    parser.add_argument("--minted", default=",".join(MINTED_PARTS),
                        help="which of the minted clients' loads to run (default %s)" % ",".join(MINTED_PARTS))
    parser.add_argument("--storms", default=",".join(STORMS),
                        help="which storms to run (default %s)" % ",".join(STORMS))
    args = parser.parse_args()
    parts = set(args.parts.split(","))
    interpreter = real_interpreter()
    print("relay interpreter: %s" % interpreter)

    if parts & {"capture", "fanout"}:
        capture_and_fan_out(args, parts, interpreter)
    if "floor" in parts:
        ingestion_floor(args, interpreter)
    if "mixed" in parts:
        mixed_rounds(args.rounds, interpreter)
    if "storms" in parts:
        storms(interpreter, [name for name in args.storms.split(",") if name])
    if "minted" in parts:
        minted(interpreter, [name for name in args.minted.split(",") if name])
    if "stop" in parts:
        stop_times(interpreter)
    return 0


def capture_and_fan_out(args, parts, interpreter):
    workdir = tempfile.mkdtemp(prefix="relay-load-")
    relay = RelayProcess(workdir, interpreter=interpreter)
    try:
        relay.start()
        token = relay.sign_in_locally()
        print("relay load benchmark: batches of %d chunks of %d bytes, %d batches per session (at least %d in "
              "all), %d stream subscribers" % (args.chunks, args.chunk_bytes, args.batches, MIN_BATCHES_PER_ROUND,
                                               SUBSCRIBERS_UNDER_LOAD))
        print("%8s %9s %12s %8s %10s %10s %10s %7s %7s" % ("sessions", "seconds", "events/s", "MB/s",
                                                            "health50", "health99", "healthmax", "errors",
                                                            "lost"))
        def row(label, result):
            health = result["health"]
            errors = sum(result["errors"].values()) + len(result["health_failures"])
            print("%8s %9.2f %12.0f %8.1f %8.1fms %8.1fms %8.1fms %7d %7d"
                  % (label, result["seconds"], result["events_per_s"], result["mb_per_s"],
                     percentile(health, 0.5), percentile(health, 0.99), max(health) if health else float("nan"),
                     errors, result["lost"]))
            if errors:
                print("         errors: %s; health: %s" % (result["errors"], result["health_failures"][:5]))
            sys.stdout.flush()

        for sessions in [int(n) for n in args.sessions.split(",") if n and "capture" in parts]:
            # At least MIN_BATCHES_PER_ROUND batches in all, so every row runs long enough for a p99.
            batches = max(args.batches, -(-MIN_BATCHES_PER_ROUND // sessions))
            row(str(sessions), capture_round(relay, token, sessions, batches, args.chunks, args.chunk_bytes))
        if "capture" in parts:
            print("capture pipeline's sizes: one session, batches of %d chunks of %d KiB" % (
                PIPELINE_CHUNKS, PIPELINE_CHUNK_BYTES // 1024))
            row("1", capture_round(relay, token, 1, PIPELINE_BATCHES, PIPELINE_CHUNKS, PIPELINE_CHUNK_BYTES))
            print("the same, framed (the body type the pipeline sends to a relay that takes it)")
            row("1", capture_round(relay, token, 1, PIPELINE_BATCHES, PIPELINE_CHUNKS, PIPELINE_CHUNK_BYTES,
                                   framed=True))
        print()
        print("fan-out of one queue change (%d changes each)" % args.fan_out_rounds)
        print("%11s %10s %10s" % ("subscribers", "median", "max"))
        for subscribers in [int(n) for n in args.subscribers.split(",") if n and "fanout" in parts]:
            times = fan_out_round(relay, token, subscribers, args.fan_out_rounds)
            print("%11d %8.1fms %8.1fms" % (subscribers, statistics.median(times), max(times)))
            sys.stdout.flush()
    finally:
        try:
            relay.stop()
        finally:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve-bare-floor"]:
        serve_bare_floor(sys.argv[2])
    sys.exit(main())
