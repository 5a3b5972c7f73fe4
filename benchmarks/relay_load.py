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
  * the fan-out time of one queue change to 1, 10 and 100 subscribers: from
    raising an interrupt to the last subscriber holding the new snapshot.

Every loop is bounded: each poster sends a fixed number of batches, the
prober stops when the posters are done, fan-out runs a fixed number of rounds.

    python3 benchmarks/relay_load.py [--batches N] [--chunks N] [--chunk-bytes N]
"""

import argparse
import http.client
import json
import multiprocessing
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "relay_standin"))
sys.dont_write_bytecode = True

from relay_harness import RelayProcess, StreamReader  # noqa: E402

HOST = "127.0.0.1"
TIMEOUT_S = 30
SUBSCRIBERS_UNDER_LOAD = 50
HEALTH_PERIOD_S = 0.02
POSTER_PROCESSES = 4
MIN_BATCHES_PER_ROUND = 800
# The capture pipeline under a flood: blocks as read from the terminal, batches of at most 1 MiB.
PIPELINE_CHUNKS, PIPELINE_CHUNK_BYTES, PIPELINE_BATCHES = 16, 64 * 1024, 100


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, int(round(fraction * (len(ordered) - 1)))))
    return ordered[index]


class Client:
    """One kept-alive connection; reconnects after a failure."""

    def __init__(self, port, token):
        self.port = port
        self.token = token
        self.conn = None

    def call(self, method, path, body=None):
        if self.conn is None:
            self.conn = http.client.HTTPConnection(HOST, self.port, timeout=TIMEOUT_S)
        headers = {"Content-Type": "application/json", "Authorization": "Bearer " + self.token}
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode("utf-8"))
        try:
            self.conn.request(method, "/" + path, body=data, headers=headers)
            response = self.conn.getresponse()
            payload = response.read()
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


def _post_sessions(port, token, session_ids, bodies, gate, results):
    """Runs in a process of its own: one thread and connection per session."""
    errors = {}
    lock = threading.Lock()

    def post(session_id):
        client = Client(port, token)
        for body in bodies:
            try:
                status, _ = client.call("POST", "v1/terminal/sessions/%s/events" % session_id, body)
                kind = None if status == 200 else "HTTP %d" % status
            except (OSError, http.client.HTTPException) as exc:
                kind = type(exc).__name__
            if kind:
                with lock:
                    errors[kind] = errors.get(kind, 0) + 1
        client.close()

    threads = [threading.Thread(target=post, args=(sid,)) for sid in session_ids]
    gate.wait()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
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


def capture_round(relay, token, sessions, batches, chunks_per_batch, chunk_bytes):
    setup = Client(relay.port, token)
    session_ids = []
    for _ in range(sessions):
        status, body = setup.call("POST", "v1/terminal/sessions", {"source": "benchmark"})
        if status != 201:
            raise RuntimeError("could not create a session: %s %s" % (status, body))
        session_ids.append(body["id"])

    # Bodies are made up front so the posters measure the relay, not this script.
    bodies = []
    for index in range(batches):
        chunks = [{"seq": index * chunks_per_batch + i + 1, "stream": "output",
                   "data": chunk_text(index * chunks_per_batch + i, chunk_bytes), "ts": "2026-01-31T09:15:02Z"}
                  for i in range(chunks_per_batch)]
        bodies.append(json.dumps({"chunks": chunks}, separators=(",", ":")).encode("utf-8"))

    context = multiprocessing.get_context("fork")
    subscribers_ready = context.Event()
    done = context.Event()
    holder = context.Process(target=_hold_subscribers,
                             args=(relay.port, token, SUBSCRIBERS_UNDER_LOAD, subscribers_ready, done))
    holder.start()
    if not subscribers_ready.wait(TIMEOUT_S):
        raise RuntimeError("the stream subscribers did not connect")

    # The posters are spread over a few processes: one process's threads share one interpreter
    # lock, which would limit the load this script can make.
    groups = [session_ids[i::POSTER_PROCESSES] for i in range(min(POSTER_PROCESSES, sessions))]
    gate = context.Barrier(len(groups) + 1)
    poster_results = context.Queue()
    posters = [context.Process(target=_post_sessions,
                               args=(relay.port, token, group, bodies, gate, poster_results)) for group in groups]
    for process in posters:
        process.start()
    health_results = context.Queue()
    prober = context.Process(target=_probe_health, args=(relay.port, done, health_results))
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
    for process in posters + [prober, holder]:
        process.join()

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
    args = parser.parse_args()

    workdir = tempfile.mkdtemp(prefix="relay-load-")
    relay = RelayProcess(workdir)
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

        for sessions in [int(n) for n in args.sessions.split(",") if n]:
            # At least MIN_BATCHES_PER_ROUND batches in all, so every row runs long enough for a p99.
            batches = max(args.batches, -(-MIN_BATCHES_PER_ROUND // sessions))
            row(str(sessions), capture_round(relay, token, sessions, batches, args.chunks, args.chunk_bytes))
        print("capture pipeline's sizes: one session, batches of %d chunks of %d KiB" % (
            PIPELINE_CHUNKS, PIPELINE_CHUNK_BYTES // 1024))
        row("1", capture_round(relay, token, 1, PIPELINE_BATCHES, PIPELINE_CHUNKS, PIPELINE_CHUNK_BYTES))
        print()
        print("fan-out of one queue change (%d changes each)" % args.fan_out_rounds)
        print("%11s %10s %10s" % ("subscribers", "median", "max"))
        for subscribers in [int(n) for n in args.subscribers.split(",") if n]:
            times = fan_out_round(relay, token, subscribers, args.fan_out_rounds)
            print("%11d %8.1fms %8.1fms" % (subscribers, statistics.median(times), max(times)))
            sys.stdout.flush()
    finally:
        try:
            relay.stop()
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
