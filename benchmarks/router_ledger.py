#!/usr/bin/env python3
"""The router ledger of the stand-in relay with a long history, loopback only.

Starts the relay as a child process on a free port with a temporary database,
writes N generations (default 100,000) spread over the last 60 days with the
relay's own ledger writer, sets the four account budgets and a project
budget, and prints:
  * GET v1/router/generations (the newest 50): p50/p95/max over 50 requests;
  * GET v1/router/usage: p50/p95/max over 20 requests;
  * GET v1/router/catalog (lane measurements, tool-call quality): p50/p95/max;
  * GET v1/router/budgets: p50/p95/max;
  * the budget check made before an upstream attempt (in process, on the
    relay's database): p50/p99/max over 2,000 checks;
  * tool-call quality and model performance of the catalog (in process):
    p50/p99/max over 200 reads;
  * the same two for a user with no generations, then with N generations
    (default 100,000) all inside the five-minute performance window;
  * whether the usage spend equals the exact sum of the rows (a float sum of
    the same rows is printed beside it);
  * POST v1/complete on the offline demo lane (its simulated upstream time
    included), budgets and ledger included.

    python3 benchmarks/router_ledger.py [--rows N]

With --seed DB_PATH USER_ID it only writes the generations into that database
(the router console benchmark uses this) and prints nothing.
"""

import argparse
import contextlib
import decimal
import json
import os
import random
import shutil
import sys
import tempfile
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "relay_standin"))
sys.dont_write_bytecode = True

from relay_harness import RELAY_DIR, RelayProcess  # noqa: E402

sys.path.insert(0, RELAY_DIR)
from relay.gateway.ledger.ledger import Ledger  # noqa: E402
from relay.gateway.ledger.limits import BUDGET_PERIODS, check_budgets  # noqa: E402
from relay.gateway.ledger.money import lane_cost_nanos  # noqa: E402
from relay.gateway.ledger.rows import GenerationRow, record_generation  # noqa: E402
from relay.storage.db import Database  # noqa: E402

LANES = [
    {"id": "swift", "provider": "swiftco", "display_name": "Swift", "capabilities": ["chat", "tools"],
     "context_window": 128000, "latency_ms": 400, "input_cost_per_million": 0.15, "output_cost_per_million": 0.6,
     "quality": 72, "protocol": "openai_chat", "endpoint": "https://api.swift.example/v1", "api_key_env": "SWIFT_KEY",
     "upstream_model": "swift-1", "data_policy": "zdr", "supported_parameters": ["tools"], "available": True},
    {"id": "sage", "provider": "sageco", "display_name": "Sage", "capabilities": ["chat", "tools", "code"],
     "context_window": 200000, "latency_ms": 1400, "input_cost_per_million": 3, "output_cost_per_million": 15,
     "quality": 93, "protocol": "anthropic_messages", "endpoint": "https://api.sage.example/v1",
     "api_key_env": "SAGE_KEY", "upstream_model": "sage-2", "data_policy": "standard",
     "supported_parameters": [], "available": True},
]


def timed(fn, runs):
    times = []
    for _ in range(runs):
        began = time.perf_counter()
        fn()
        times.append((time.perf_counter() - began) * 1000)
    times.sort()
    return times


def summary(times):
    def pick(fraction):
        return times[min(len(times) - 1, int(fraction * (len(times) - 1) + 0.5))]
    return "p50 %7.2f ms   p95 %7.2f ms   p99 %7.2f ms   max %7.2f ms" % (pick(0.5), pick(0.95), pick(0.99), times[-1])


class _OneTransaction:
    """Lets the relay's writer add every row inside one outer transaction: a commit per row
    would make seeding take minutes."""

    def __init__(self, conn):
        self._conn = conn

    def transaction(self):
        return contextlib.nullcontext(self._conn)


def seed(db, user_id, rows, project_id=None):
    """Writes `rows` generations over the last 60 days; gives their exact spend in nano-dollars
    and the float sum of the same dollars."""
    rng = random.Random(7)
    now = time.time()
    exact = 0
    float_sum = 0.0
    with db.transaction() as conn:
        writer = _OneTransaction(conn)
        for index in range(rows):
            lane = LANES[index % 2]
            output_tokens = rng.randint(20, 3000)
            input_tokens = rng.randint(100, 20000)
            failed = index % 17 == 0
            cost = 0 if failed else lane_cost_nanos(
                lane["input_cost_per_million"], lane["output_cost_per_million"], input_tokens, output_tokens)
            exact += cost
            float_sum += cost / 1e9
            record_generation(writer, GenerationRow(
                user_id, task="code", status="failed" if failed else "succeeded",
                route_decision_id="rd_bench", request_id="req_bench", model_id=lane["id"], provider=lane["provider"],
                project_id=project_id if project_id and index % 3 == 0 else None, input_tokens=input_tokens,
                output_tokens=0 if failed else output_tokens, cost_nanos=cost,
                latency_ms=rng.randint(lane["latency_ms"] // 2, lane["latency_ms"] * 3),
                fell_back=index % 11 == 0, zero_completion_insured=failed,
                attempts=[{"provider": lane["provider"], "model_id": lane["id"],
                           "status": "failed" if failed else "succeeded", "latency_ms": 100}],
                tool_call=(None if index % 5 else ("valid" if index % 4 else "bad_json")),
                at=now - (rows - index) * (60 * 86400.0 / rows)))
    return exact, float_sum


def seed_window(db, user_id, rows):
    """Writes `rows` served generations, with tools, into the last four minutes."""
    rng = random.Random(11)
    now = time.time()
    with db.transaction() as conn:
        writer = _OneTransaction(conn)
        for index in range(rows):
            lane = LANES[index % 2]
            record_generation(writer, GenerationRow(
                user_id, task="code", status="succeeded", route_decision_id="rd_bench",
                request_id="req_bench", model_id=lane["id"], provider=lane["provider"],
                input_tokens=rng.randint(100, 20000), output_tokens=rng.randint(20, 3000), cost_nanos=1000,
                latency_ms=rng.randint(lane["latency_ms"] // 2, lane["latency_ms"] * 3),
                tool_call="valid" if index % 4 else "bad_json", at=now - 240 + index * 240.0 / rows))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--seed", nargs=2, metavar=("DB_PATH", "USER_ID"))
    args = parser.parse_args()
    if args.seed:
        db = Database(args.seed[0])
        seed(db, args.seed[1], args.rows)
        db.release_thread()
        return

    workdir = tempfile.mkdtemp(prefix="router-ledger-bench-")
    relay = RelayProcess(workdir, env={"ROUTER_MODELS_JSON": json.dumps(LANES), "SWIFT_KEY": "k", "SAGE_KEY": "k",
                                       "TESK_RELAY_DEMO_LANE": "1"})
    try:
        relay.start()
        token = relay.sign_in_locally()
        user_id = relay.request("GET", "v1/me", token=token)[1]["id"]
        project = relay.request("POST", "v1/projects", {"name": "bench", "root_path": "/tmp/bench"}, token=token)[1]

        db = Database(relay.db_path)
        began = time.perf_counter()
        exact, float_sum = seed(db, user_id, args.rows, project["id"])
        seeded_s = time.perf_counter() - began
        for period in BUDGET_PERIODS:
            relay.request("POST", "v1/router/budgets", {"period": period, "limit_usd": 1e9}, token=token)
        relay.request("POST", "v1/router/budgets", {"period": "monthly", "limit_usd": 1e9,
                                                    "project_id": project["id"]}, token=token)
        db_mb = sum(os.path.getsize(p) for p in (relay.db_path, relay.db_path + "-wal") if os.path.exists(p)) / 1e6
        print("ledger: %d generations over 60 days written in %.1f s (%.0f MB database)" % (args.rows, seeded_s, db_mb))

        conn = relay.connection(timeout=60)
        headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}

        def get(path):
            conn.request("GET", "/" + path, headers=headers)
            response = conn.getresponse()
            body = response.read()
            assert response.status == 200, body[:200]
            return body

        generations = json.loads(get("v1/router/generations"))
        assert len(generations) == 50
        print("newest 50 generations   ", summary(timed(lambda: get("v1/router/generations"), 50)))
        print("usage                   ", summary(timed(lambda: get("v1/router/usage"), 20)))
        print("catalog                 ", summary(timed(lambda: get("v1/router/catalog"), 20)))
        print("budgets                 ", summary(timed(lambda: get("v1/router/budgets"), 20)))
        print("budget check (in process)", summary(timed(
            lambda: check_budgets(db, user_id, project["id"], 1000), 2000)))
        ledger = Ledger(types.SimpleNamespace(db=db))
        print("tool-call quality (in process)", summary(timed(lambda: ledger.tool_call_quality(user_id), 200)))
        print("model performance (in process)", summary(timed(lambda: ledger.model_performance(user_id), 200)))
        usage = json.loads(get("v1/router/usage"))
        ledger_nanos = db.conn().execute(
            "SELECT SUM(cost_nanos) FROM router_generations WHERE user_id = ?", (user_id,)).fetchone()[0]
        exact_usd = decimal.Decimal(ledger_nanos) / decimal.Decimal(10 ** 9)
        print("spend: usage %.9f USD, exact row sum %s USD, float sum of the same rows %.9f USD; usage exact: %s"
              % (usage["spend_usd"], exact_usd, float_sum, usage["spend_usd"] == ledger_nanos / 10 ** 9))
        assert ledger_nanos == exact

        def complete():
            conn.request("POST", "/v1/complete", body=json.dumps(
                {"task": "code", "input": "benchmark", "model": "offline-demo", "max_output_tokens": 64}),
                headers=headers)
            response = conn.getresponse()
            body = response.read()
            assert response.status == 200, body[:200]
        print("complete (demo lane)    ", summary(timed(complete, 20)))

        conn.close()

        window_user = "bench-window-user"  # a user of its own, with no generations yet
        for count in (0, args.rows):
            if count:
                began = time.perf_counter()
                seed_window(db, window_user, count)
                print("  (%d generations written into the window in %.1f s)" % (count, time.perf_counter() - began))
            label = "%d in the window" % count
            print("tool-call quality, %-18s" % label, summary(timed(lambda: ledger.tool_call_quality(window_user), 200)))
            samples = sum(entry["sample_count"] for entry in ledger.model_performance(window_user).values())
            print("model performance, %-18s" % label, summary(timed(lambda: ledger.model_performance(window_user), 200)),
                  "  samples %d" % samples)
        db.release_thread()
    finally:
        relay.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
