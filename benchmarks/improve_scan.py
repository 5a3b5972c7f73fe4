#!/usr/bin/env python3
"""Improve scan figures against the stand-in relay (started here on a free
port with a fresh database):

  benchmarks/improve_scan.py [--sessions N] [--megabytes M] [--runs R]

Fills N captured terminal sessions holding M MB of typed input in all
(keystroke-sized chunks with edits, cursor keys, the emulator's replies and
pastes, and a small output chunk after every line; the chunks are written
straight into the relay's database), then prints the time of
the first scan (goal at most 10 s for 1,000 sessions and 20 MB) and of a
re-scan with nothing new (goal at most 200 ms), each as seen by a client of
POST v1/improve/scan. With R > 1 the whole measurement is repeated on fresh
relays and every run is printed. Prints figures only; asserts nothing.
"""

import argparse
import http.client
import json
import os
import random
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "relay_standin"))
sys.dont_write_bytecode = True

from relay_harness import RelayProcess, open_store  # noqa: E402

INSTRUCTIONS = [
    "use tabs for indentation not spaces",
    "run the unit tests before you commit",
    "never edit the generated files under build",
    "keep functions shorter than forty lines",
    "write commit messages in the imperative mood",
    "prefer std::optional over raw null pointers",
    "do not add new dependencies without asking",
    "always update the changelog with each change",
    "use snake_case for python module names",
    "put the license header at the top of new files",
]
OPENERS = ["no, ", "I said ", "again: ", "please ", "no!! ", "how many times, ", "remember to ", ""]
WORDS = ("the parser build cache module request handler screen layout client value list table scroll "
         "render test fixture config session thread queue store record field option error message").split()
CPR_REPLY = "\x1b[24;80R"
COLOUR_REPLY = "\x1b]11;rgb:ffff/ffff/ffff\x1b\\"


def keystrokes(rng, text):
    """The line as a user types it: small chunks, the odd typo fixed with
    Backspace, a cursor move there and back, now and then an emulator reply."""
    out = []
    i = 0
    while i < len(text):
        n = rng.randint(1, 8)
        piece = text[i:i + n]
        i += n
        roll = rng.random()
        if roll < 0.08:
            piece += "x\x7f"
        elif roll < 0.10:
            piece += "\x1b[D\x1b[C"
        elif roll < 0.11:
            piece += CPR_REPLY
        elif roll < 0.115:
            piece += COLOUR_REPLY
        out.append(piece)
    return out


def session_turns(rng, target_bytes):
    turns = []
    size = 0
    while size < target_bytes:
        roll = rng.random()
        if roll < 0.06:
            text = rng.choice(OPENERS) + rng.choice(INSTRUCTIONS)
            chunks = keystrokes(rng, text)
        elif roll < 0.12:
            pasted = "\n".join(" ".join(rng.choice(WORDS) for _ in range(12)) for _ in range(rng.randint(3, 12)))
            chunks = ["look at this: ", "\x1b[200~" + pasted + "\x1b[201~", " and fix it"]
        else:
            text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 30)))
            chunks = keystrokes(rng, text)
        chunks.append("\r")
        turns.append(chunks)
        size += sum(len(c) for c in chunks)
    return turns, size


def fill(relay, token, sessions, megabytes, rng):
    """Sessions are opened through the relay; their chunks go straight into
    its database (what the capture endpoint stores, row for row), which is
    much quicker than sending 3 million keystrokes over HTTP."""
    per_session = megabytes * 1024 * 1024 // sessions
    total_bytes = 0
    total_chunks = 0
    ts = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    db = open_store(relay.db_path, timeout=30)
    try:
        for number in range(sessions):
            source = "orchestrator:claude" if number % 2 else "orchestrator:codex"
            status, body, _ = relay.request("POST", "v1/terminal/sessions", {"source": source}, token=token)
            if status != 201:
                raise RuntimeError("session not created: %s %s" % (status, body))
            sid = body["id"]
            turns, size = session_turns(rng, per_session)
            total_bytes += size
            seq = 0
            rows = []
            for chunks in turns:
                for data in chunks:
                    seq += 1
                    rows.append((sid, seq, "input", data, ts))
                seq += 1
                rows.append((sid, seq, "output", "\x1b[32mok\x1b[0m working on it\r\n", ts))
            total_chunks += len(rows)
            with db:
                db.executemany("INSERT INTO terminal_chunks (session_id, seq, stream, data, ts) VALUES (?, ?, ?, ?, ?)",
                               rows)
    finally:
        db.close()
    return total_bytes, total_chunks


def cpu_seconds(pid):
    """User and system time of a process so far: on a busy machine the wall
    time mostly measures waiting for a core."""
    with open("/proc/%d/stat" % pid, "r", encoding="ascii") as handle:
        fields = handle.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed_scan(relay, token):
    conn = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=600)
    try:
        cpu = cpu_seconds(relay.proc.pid)
        started = time.perf_counter()
        conn.request("POST", "/v1/improve/scan", body=json.dumps({"force": False}),
                     headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
        response = conn.getresponse()
        payload = response.read()
        elapsed = time.perf_counter() - started
        cpu = cpu_seconds(relay.proc.pid) - cpu
    finally:
        conn.close()
    if response.status != 200:
        raise RuntimeError("scan failed: %s %s" % (response.status, payload))
    return elapsed, cpu, json.loads(payload)


def one_run(args, run):
    workdir = tempfile.mkdtemp(prefix="improve-scan-")
    relay = RelayProcess(workdir)
    try:
        relay.start()
        token = relay.sign_in_locally()
        rng = random.Random(17 + run)
        started = time.perf_counter()
        total_bytes, total_chunks = fill(relay, token, args.sessions, args.megabytes, rng)
        print("run %d: %d sessions, %.1f MB of typed input in %d chunks (input and output), stored in %.1f s"
              % (run + 1, args.sessions, total_bytes / 1024 / 1024, total_chunks, time.perf_counter() - started))
        first, cpu, body = timed_scan(relay, token)
        print("  first scan:   %8.3f s wall, %6.3f s relay cpu   (%d sessions, %d turns, %d signals, "
              "%d suggestions)   goal <= 10 s"
              % (first, cpu, body["sessions_scanned"], body["turns_observed"], body["signals_found"],
                 body["suggestions_found"]))
        rescans = sorted(timed_scan(relay, token)[:2] for _ in range(5))
        print("  re-scan, nothing new: median %6.1f ms wall (%5.1f ms cpu), worst %6.1f ms wall, 5 scans   "
              "goal <= 200 ms" % (rescans[2][0] * 1000, rescans[2][1] * 1000, rescans[-1][0] * 1000))
        started = time.perf_counter()
        status, body, _ = relay.request("GET", "v1/improve/suggestions?include_dismissed=true&limit=20", token=token)
        print("  list of suggestions: %6.1f ms (%d suggestions, %d bytes)"
              % ((time.perf_counter() - started) * 1000, body["total"], len(json.dumps(body))))
    finally:
        relay.stop()
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sessions", type=int, default=1000)
    parser.add_argument("--megabytes", type=int, default=20)
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    for run in range(max(1, args.runs)):
        one_run(args, run)
    return 0


if __name__ == "__main__":
    sys.exit(main())
