#!/usr/bin/env python3
"""v1/complete latency at the stand-in relay with no classifiers and with 8 active classifiers
sampling at rate 1.0 (loopback only). A request handler only hands the completed generation to
the relay's sampling worker, a process of its own that tags and records, so the two figures
should be close.

Each case runs on a relay of its own with a fresh database: the cost of a completion grows with
the ledger it writes to, so running one case after the other on the same relay would charge the
second with the first one's rows. Each relay gets one keyed API lane that supports
response_format (no simulated upstream time, so any cost of the classifiers shows), a local
sign-in, the classifiers (or none), a warm-up and then N completions (default 300) on one
kept-alive connection. The cases alternate (none, with; then with, none; ...) over R rounds
(default 2) so that a machine getting busier or quieter favours neither; on a shared machine use
more rounds. Prints p50/p95/mean per case over all rounds, the ratio of the means overall and per
round, and how long after the last completion the classifications were all recorded.

    python3 benchmarks/classifier_latency.py [--requests N] [--rounds R]
"""

import argparse
import http.client
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "relay_standin"))
sys.dont_write_bytecode = True

from relay_harness import RelayProcess  # noqa: E402

LANE = {
    "api_key_env": "FAST_API_KEY", "available": True, "capabilities": ["chat", "structured_output"],
    "context_window": 128000, "data_policy": "zdr", "display_name": "Fast", "endpoint": "https://api.fast.example/v1",
    "id": "fast-default", "input_cost_per_million": 0.5, "latency_ms": 400, "output_cost_per_million": 1.5,
    "protocol": "openai_chat", "provider": "fastco", "quality": 70, "routing_model": "fast",
    "service_tier": "default", "supported_parameters": ["response_format"], "upstream_model": "fast-1",
}
BODY = json.dumps({"task": "reason", "input": "Plan the refactor of the relay client.", "model": "auto",
                   "max_output_tokens": 400})
CLASSIFIERS = 8
WARM_UP = 30


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * (len(ordered) - 1) + 0.5))]


def measure(port, token, count):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
    times = []
    for _ in range(count):
        began = time.perf_counter()
        conn.request("POST", "/v1/complete", body=BODY, headers=headers)
        response = conn.getresponse()
        response.read()
        times.append((time.perf_counter() - began) * 1000)
        if response.status != 200:
            raise SystemExit("v1/complete answered %d" % response.status)
    conn.close()
    return times


def run_case(classifiers, requests):
    """(latencies in ms, classifications recorded, seconds until all were recorded) on a fresh relay."""
    workdir = tempfile.mkdtemp(prefix="classifier-latency-")
    relay = RelayProcess(workdir, env={"ROUTER_MODELS_JSON": json.dumps([LANE]), "FAST_API_KEY": "k"})
    try:
        relay.start()
        token = relay.sign_in_locally()
        for number in range(classifiers):
            status, answer, _ = relay.request("POST", "v1/classifiers", {
                "name": "Classifier %d" % number, "model": "fast", "sampling_rate": 1.0, "prompt": "Classify.",
                "active": True, "dimensions": [
                    {"key": "difficulty_tier", "label": "Difficulty", "values": ["trivial", "standard", "expert"]},
                    {"key": "task_family", "label": "Task family", "values": ["coding", "analysis", "planning"]}]},
                token=token)
            if status != 200:
                raise SystemExit("creating a classifier answered %d: %s" % (status, answer))
        measure(relay.port, token, WARM_UP)
        times = measure(relay.port, token, requests)
        finished = time.monotonic()
        expected = classifiers * (WARM_UP + requests)
        tagged, caught_up = 0, None
        while time.monotonic() - finished < 60:
            _, listed, _ = relay.request("GET", "v1/classifiers", token=token)
            tagged = sum(c["coverage"]["succeeded"] for c in listed["data"])
            if tagged >= expected:
                caught_up = time.monotonic() - finished
                break
            time.sleep(0.05)
        relay.stop()
        return times, tagged, caught_up
    finally:
        relay.kill()
        shutil.rmtree(workdir, True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    cases = {0: [], CLASSIFIERS: []}
    recorded, round_ratios = [], []
    for round_number in range(args.rounds):
        order = (0, CLASSIFIERS) if round_number % 2 == 0 else (CLASSIFIERS, 0)
        means = {}
        for classifiers in order:
            times, tagged, caught_up = run_case(classifiers, args.requests)
            cases[classifiers].extend(times)
            means[classifiers] = statistics.mean(times)
            if classifiers:
                recorded.append((tagged, caught_up))
        round_ratios.append(means[CLASSIFIERS] / means[0])
    without, with_classifiers = cases[0], cases[CLASSIFIERS]
    for name, times in (("no classifiers", without), ("8 classifiers at 1.0", with_classifiers)):
        print("v1/complete, %-21s p50 %6.2f ms  p95 %6.2f ms  mean %6.2f ms  (%d requests)"
              % (name, percentile(times, 0.5), percentile(times, 0.95), statistics.mean(times), len(times)))
    print("mean with / without: %.3f; p50 with / without: %.3f; mean with / without per round: %s (median %.3f)"
          % (statistics.mean(with_classifiers) / statistics.mean(without),
             percentile(with_classifiers, 0.5) / percentile(without, 0.5),
             " ".join("%.3f" % ratio for ratio in round_ratios), statistics.median(round_ratios)))
    for tagged, caught_up in recorded:
        print("classifications recorded: %d, %s" % (
            tagged, "all %.2f s after the last completion" % caught_up if caught_up is not None
            else "not all within 60 s of the last completion"))


if __name__ == "__main__":
    main()
