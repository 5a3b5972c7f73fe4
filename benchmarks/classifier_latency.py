#!/usr/bin/env python3
"""v1/complete latency at the stand-in relay with no classifiers and with 8 active classifiers
sampling at rate 1.0 (loopback only). Sampling runs after the answer is built, on the relay's
worker thread, so the two figures should be close.

Starts the relay with one keyed API lane that supports response_format (no simulated upstream
time, so any cost of the classifiers shows), signs in, and prints p50/p95/mean over N completions
(default 300) for each case, after a warm-up, then the ratio of the means.

    python3 benchmarks/classifier_latency.py [--requests N]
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=300)
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="classifier-latency-")
    relay = RelayProcess(workdir, env={"ROUTER_MODELS_JSON": json.dumps([LANE]), "FAST_API_KEY": "k"})
    try:
        relay.start()
        token = relay.sign_in_locally()
        measure(relay.port, token, 30)  # warm-up
        without = measure(relay.port, token, args.requests)
        for number in range(8):
            status, answer, _ = relay.request("POST", "v1/classifiers", {
                "name": "Classifier %d" % number, "model": "fast", "sampling_rate": 1.0, "prompt": "Classify.",
                "active": True, "dimensions": [
                    {"key": "difficulty_tier", "label": "Difficulty", "values": ["trivial", "standard", "expert"]},
                    {"key": "task_family", "label": "Task family", "values": ["coding", "analysis", "planning"]}]},
                token=token)
            if status != 200:
                raise SystemExit("creating a classifier answered %d: %s" % (status, answer))
        measure(relay.port, token, 30)
        with_classifiers = measure(relay.port, token, args.requests)
        status, classifiers, _ = relay.request("GET", "v1/classifiers", token=token)
        tagged = sum(c["coverage"]["succeeded"] for c in classifiers["data"])
        for name, times in (("no classifiers", without), ("8 classifiers at 1.0", with_classifiers)):
            print("v1/complete, %-21s p50 %6.2f ms  p95 %6.2f ms  mean %6.2f ms  (%d requests)"
                  % (name, percentile(times, 0.5), percentile(times, 0.95), statistics.mean(times), len(times)))
        print("mean with / without: %.3f; p50 with / without: %.3f; classifications recorded so far: %d"
              % (statistics.mean(with_classifiers) / statistics.mean(without),
                 percentile(with_classifiers, 0.5) / percentile(without, 0.5), tagged))
    finally:
        relay.kill()
        shutil.rmtree(workdir, True)


if __name__ == "__main__":
    main()
