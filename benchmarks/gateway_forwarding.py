#!/usr/bin/env python3
"""What the gateway adds to a model call, loopback only.

Starts the loopback model provider of the relay's tests and the relay (as a
child process, on the system's interpreter rather than a version manager's)
with one OpenAI chat lane on that provider and a gateway key, and prints,
with the direct call to the provider as the floor:
  * added latency of a request without streaming: p50/p99 of the direct call
    and of the call through the gateway, and the difference (goal: p50 at
    most 2 ms added);
  * added time to the first streamed text: the same for the first text delta
    of a stream (goal: p50 at most 5 ms added);
  * 50 concurrent streams, several rounds: errors (goal: 0), wall time, and
    the relay's resident memory before the first round and after each round
    (goal: flat).

    python3 benchmarks/gateway_forwarding.py [--requests N] [--rounds N]
"""

import argparse
import http.client
import json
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

from fake_upstream import FakeUpstream, Reply  # noqa: E402
from relay_harness import EventStream, RelayProcess, real_interpreter  # noqa: E402

CONCURRENT_STREAMS = 50
PROMPT = "say hello to the benchmark"


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(round(fraction * len(ordered))) - 1))]


def rss_kib(pid):
    with open("/proc/%d/status" % pid, encoding="ascii") as handle:
        for line in handle:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Target:
    """Where a request goes: the provider itself, or the gateway with its key."""

    def __init__(self, port, path, headers):
        self.port = port
        self.path = path
        self.headers = dict(headers, **{"Content-Type": "application/json"})

    def post(self, body, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        conn.request("POST", self.path, body=json.dumps(body), headers=self.headers)
        return conn, conn.getresponse()


def timed_request(target, body):
    began = time.perf_counter()
    conn, response = target.post(body)
    payload = response.read()
    elapsed = time.perf_counter() - began
    conn.close()
    if response.status != 200:
        raise RuntimeError("status %d: %s" % (response.status, payload[:200]))
    return elapsed


def first_text_time(target, body):
    """Seconds from sending a streamed request to its first text delta; the
    stream is then read to its end."""
    began = time.perf_counter()
    conn, response = target.post(dict(body, stream=True))
    first = None
    done = False
    try:
        if response.status != 200:
            raise RuntimeError("status %d: %s" % (response.status, response.read()[:200]))
        for _, data in EventStream(response):
            if data == "[DONE]":
                done = True
                continue
            if first is None:
                chunk = json.loads(data)
                if any((choice.get("delta") or {}).get("content") for choice in chunk.get("choices", [])):
                    first = time.perf_counter() - began
    finally:
        conn.close()
    if first is None or not done:
        raise RuntimeError("the stream ended without text or without its final event")
    return first


def compare(label, direct, relayed, goal_ms):
    d50, d99 = percentile(direct, 0.5) * 1000, percentile(direct, 0.99) * 1000
    r50, r99 = percentile(relayed, 0.5) * 1000, percentile(relayed, 0.99) * 1000
    print("%s (%d each):" % (label, len(direct)))
    print("  direct   p50 %7.2f ms  p99 %7.2f ms" % (d50, d99))
    print("  gateway  p50 %7.2f ms  p99 %7.2f ms" % (r50, r99))
    print("  added    p50 %7.2f ms  p99 %7.2f ms  (goal: p50 <= %d ms: %s)"
          % (r50 - d50, r99 - d99, goal_ms, "met" if r50 - d50 <= goal_ms else "NOT met"))


def concurrent_streams(target, body, count):
    """(errors, seconds) for `count` streams read at the same time."""
    errors = []
    gate = threading.Barrier(count)

    def one():
        try:
            gate.wait()
            first_text_time(target, body)
        except Exception as exc:  # noqa: BLE001 - counted and shown
            errors.append(repr(exc))
    threads = [threading.Thread(target=one) for _ in range(count)]
    began = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors, time.perf_counter() - began


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=300, help="requests per latency measurement")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of %d concurrent streams" % CONCURRENT_STREAMS)
    args = parser.parse_args()

    upstream = FakeUpstream()
    workdir = tempfile.mkdtemp(prefix="gateway-bench-")
    lane = {"id": "bench", "provider": "prov-bench", "display_name": "bench", "capabilities": ["chat"],
            "context_window": 100000, "latency_ms": 100, "input_cost_per_million": 1.0,
            "output_cost_per_million": 2.0, "quality": 80, "protocol": "openai_chat",
            "endpoint": upstream.endpoint("openai_chat", "bench"), "api_key_env": "KEY_BENCH",
            "upstream_model": "bench-up", "data_policy": "standard", "supported_parameters": [], "available": True}
    path = "/bench/v1/chat/completions"
    relay = RelayProcess(workdir, env={"ROUTER_MODELS_JSON": json.dumps([lane]), "KEY_BENCH": "sk-bench"})
    relay.interpreter = real_interpreter()
    try:
        relay.start()
        token = relay.sign_in_locally()
        status, created, _ = relay.request("POST", "v1/router/api-keys", {
            "name": "bench", "reset_interval": "lifetime", "content_filters": []}, token=token)
        if status != 201:
            raise RuntimeError("creating the key failed: %s" % created)
        direct = Target(upstream.port, path, {"Authorization": "Bearer sk-bench"})
        gateway = Target(relay.port, "/v1/chat/completions", {"Authorization": "Bearer " + created["key"]})
        direct_body = {"model": "bench-up", "messages": [{"role": "user", "content": PROMPT}], "max_tokens": 100}
        gateway_body = dict(direct_body, model="bench")
        print("relay interpreter: %s" % relay.interpreter)

        upstream.script(path, Reply(chunks=8))
        for _ in range(20):  # warm both paths
            timed_request(direct, direct_body)
            timed_request(gateway, gateway_body)
        direct_times, gateway_times = [], []
        for _ in range(args.requests):  # interleaved, so both see the same machine
            direct_times.append(timed_request(direct, direct_body))
            gateway_times.append(timed_request(gateway, gateway_body))
        compare("request without streaming", direct_times, gateway_times, 2)

        direct_times, gateway_times = [], []
        for _ in range(args.requests):
            direct_times.append(first_text_time(direct, direct_body))
            gateway_times.append(first_text_time(gateway, gateway_body))
        compare("time to the first streamed text", direct_times, gateway_times, 5)

        # Streams of about one second each: 20 pieces 50 ms apart.
        upstream.script(path, Reply(chunks=20, chunk_delay_s=0.05))
        print("%d concurrent streams through the gateway, %d rounds:" % (CONCURRENT_STREAMS, args.rounds))
        before = rss_kib(relay.proc.pid)
        print("  relay memory before: %.1f MB" % (before / 1024))
        total_errors = 0
        for round_number in range(1, args.rounds + 1):
            errors, seconds = concurrent_streams(gateway, gateway_body, CONCURRENT_STREAMS)
            total_errors += len(errors)
            print("  round %d: %d errors, %.2f s, relay memory %.1f MB%s"
                  % (round_number, len(errors), seconds, rss_kib(relay.proc.pid) / 1024,
                     (" (first: %s)" % errors[0]) if errors else ""))
        after = rss_kib(relay.proc.pid)
        print("  errors %d (goal 0: %s); memory %+.1f MB from before the first round to after the last"
              % (total_errors, "met" if total_errors == 0 else "NOT met", (after - before) / 1024))
    finally:
        relay.stop()
        upstream.close()
        shutil.rmtree(workdir, True)


if __name__ == "__main__":
    main()
