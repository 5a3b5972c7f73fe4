#!/usr/bin/env python3
"""Project context and insights figures against the stand-in relay (started
here on a free port with a fresh database):

  benchmarks/project_relay.py [--items N] [--chunks M] [--runs R]

Saves N context items in one project (a few hundred characters of prose
each) and prints the time of POST v1/projects/ID/context/pack with a budget
of 24000 characters as a client sees it (goal at most 300 ms for 5,000
items), for a query that matches many items and one that matches none.
Then writes M captured terminal chunks over 2,000 sessions straight into the
relay's database and prints the time of GET v1/insights (goal at most 300 ms
for 1,000,000 chunks). Each figure is the median of R requests, with the
slowest. Prints figures only; asserts nothing.
"""

import argparse
import http.client
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "relay_standin"))
sys.dont_write_bytecode = True

from relay_harness import RelayProcess, open_store  # noqa: E402

WORDS = ("the parser build cache module request handler screen layout client value list table scroll render test "
         "fixture config session thread queue store record field option error message project work current agent "
         "guide relay context pack budget folder deploy release branch commit review").split()


def timed(relay, token, method, path, body=None):
    conn = relay.connection(timeout=60)
    try:
        data = None if body is None else json.dumps(body).encode("utf-8")
        began = time.perf_counter()
        conn.request(method, "/" + path, body=data,
                     headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
        resp = conn.getresponse()
        payload = resp.read()
        elapsed = time.perf_counter() - began
    finally:
        conn.close()
    if resp.status != 200:
        raise RuntimeError("%s %s answered %d: %s" % (method, path, resp.status, payload[:200]))
    return elapsed, json.loads(payload)


def figure(samples):
    return "median %.1f ms, slowest %.1f ms" % (statistics.median(samples) * 1000, max(samples) * 1000)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--items", type=int, default=5000)
    parser.add_argument("--chunks", type=int, default=1000000)
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    rng = random.Random(7)
    workdir = tempfile.mkdtemp(prefix="project-bench-")
    relay = RelayProcess(workdir)
    try:
        relay.start()
        token = relay.sign_in_locally()
        _, project = timed(relay, token, "POST", "v1/projects", {"name": "bench", "root_path": "/bench"})
        began = time.perf_counter()
        for index in range(args.items):
            content = " ".join(rng.choice(WORDS) for _ in range(rng.randint(30, 90)))
            timed(relay, token, "POST", "v1/projects/%s/context" % project["id"],
                  {"title": "Note %d" % index, "content": content, "source": ""})
        print("saved %d context items in %.1f s" % (args.items, time.perf_counter() - began))
        for query in ("current project work", "zzzz nothing matches"):
            samples = []
            body = None
            for _ in range(args.runs):
                elapsed, body = timed(relay, token, "POST", "v1/projects/%s/context/pack" % project["id"],
                                      {"query": query, "character_budget": 24000})
                samples.append(elapsed)
            print("context pack, %d items, query %r (%d items, %d chars): %s"
                  % (args.items, query, len(body["items"]), body["character_count"], figure(samples)))

        # Captured chunks go straight into the database: uploading a million through HTTP is a
        # different benchmark (relay_load.py).
        user_id = json.loads(json.dumps(relay.request("GET", "v1/me", token=token)[1]))["id"]
        db = open_store(relay.db_path, timeout=30)
        sessions = 2000
        per_session = max(1, args.chunks // sessions)
        began = time.perf_counter()
        with db:
            for s in range(sessions):
                session_id = "ts_bench_%05d" % s
                db.execute("INSERT INTO terminal_sessions (id, user_id, source, started_at, started_epoch) "
                           "VALUES (?, ?, ?, ?, ?)", (session_id, user_id, "drawer:claude", "2026-01-01T00:00:00Z",
                                                      time.time()))
                db.executemany("INSERT INTO terminal_chunks (session_id, seq, stream, data, ts) VALUES (?, ?, ?, ?, ?)",
                               ((session_id, seq, "output", "chunk of output text %d" % seq, "2026-01-01T00:00:00Z")
                                for seq in range(1, per_session + 1)))
        db.close()
        print("wrote %d chunks in %d sessions in %.1f s" % (sessions * per_session, sessions,
                                                            time.perf_counter() - began))
        samples = []
        for _ in range(args.runs):
            elapsed, body = timed(relay, token, "GET", "v1/insights")
            samples.append(elapsed)
        print("insights, %d sessions, %d events, %d context items: %s"
              % (body["terminal_sessions"], body["terminal_events"], body["context_items"], figure(samples)))
    finally:
        relay.kill()
        shutil.rmtree(workdir, True)


if __name__ == "__main__":
    main()
