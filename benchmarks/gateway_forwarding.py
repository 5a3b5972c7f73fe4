#!/usr/bin/env python3
"""What the gateway adds to a model call, loopback only, side by side with a
plain proxy.

Starts the loopback model provider of the relay's tests, the relay (as a
child process, on the system's interpreter rather than a version manager's)
with one OpenAI chat lane on that provider and a gateway key, and, where the
nginx package is installed, nginx as a plain proxy in front of the same
provider (proxy_pass to kept connections, buffering off). Requests to the
provider itself ("direct"), through nginx and through the gateway are
interleaved, so that all three see the same machine. It prints:
  * a request without streaming: p50/p99 of each, and what nginx and the
    gateway add to the direct call (goal: the gateway's added p50 at most
    1.5 times nginx's and at most 2 ms);
  * the time to the first streamed text: the same;
  * 50 concurrent streams, several rounds: the first text's p50/p99 and the
    round's wall time for each, errors (goal: 0; the gateway's first-text p50
    at most 1.2 times the direct one's), and the relay's resident memory
    before the first round and after each (goal: flat after the first);
  * the same request without streaming with one and then two busy loops
    (programs that only spin) on the processors the relay's event loop ran
    on last, beside the quiet figures: a desktop shares every processor with
    the application, the agents and builds, and the relay keeps none of its
    threads to one (goal: the added p50 with busy loops no more than 2 ms
    above the quiet one);
  * health's p50/p99 while keys with the largest content filters a key may
    hold are created and then used for the first time (goal: p99 at most
    100 ms).
Every acknowledged write of the relay reaches the disk before its answer,
so it also prints what that durability costs:
  * bytes the relay writes to disk per gateway request (its
    /proc/PID/io write_bytes over requests one after another, the ledger's
    rows and the copies of the log into the database included; goal: at
    most 128 KiB), and its processor time per request;
  * the added p50/p99 over the direct call with a lane that answers at once
    (goal: p50 at most 1 ms, p99 at most 5 ms) and with a lane that takes
    5 ms (goal: no more added p99 than with the lane that answers at once);
  * requests a second with 200 concurrent clients, direct and through the
    gateway (goal: the gateway at least 1,320 a second). The clients run in
    processes of their own, each with an event loop, and both meet a provider
    served by processes of its own, so that neither the clients nor the
    provider are what limits the rate: the direct figure shows how far the
    harness itself goes;
each with the load average of the moment: the machine's other work shows in
every figure.

    python3 benchmarks/gateway_forwarding.py [--requests N] [--rounds N] [--filter-keys N]
        [--written-requests N] [--concurrent-requests N] [--parts latency,written,streams,throughput,filters]
"""

import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "relay_standin"))
sys.dont_write_bytecode = True

from fake_upstream import FakeUpstream, Reply  # noqa: E402
from relay_harness import EventStream, RelayProcess, real_interpreter  # noqa: E402
from http_load import FastLane, drive  # noqa: E402

CONCURRENT_STREAMS = 50
CONCURRENT_CLIENTS = 200
CLIENT_PROCESSES = 4
# Processes of the provider that the throughput measurement's requests meet, directly and through the gateway.
LANE_PROCESSES = 3
# The lane of the second latency measurement takes this long to answer.
SLOW_LANE_S = 0.005
PARTS = ("latency", "busy", "written", "streams", "throughput", "filters")
PROMPT = "say hello to the benchmark"


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(round(fraction * len(ordered))) - 1))]


def load_text():
    return "load %s" % " ".join("%.1f" % v for v in os.getloadavg())


def written_bytes(pid):
    """What the process has caused to be written to the disk so far (its dirtied pages)."""
    with open("/proc/%d/io" % pid, encoding="ascii") as handle:
        for line in handle:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """The process's processor time so far (user and system, all its threads)."""
    with open("/proc/%d/stat" % pid, encoding="ascii") as handle:
        fields = handle.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open("/proc/%d/status" % pid, encoding="ascii") as handle:
        for line in handle:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Target:
    """Where a request goes: the provider itself, nginx, or the gateway with its key. Requests one
    after another go on one kept connection (as a client library sends them), so that what is
    measured is the hop, not a new connection; `fresh` requests open one of their own."""

    def __init__(self, port, path, headers):
        self.port = port
        self.path = path
        self.headers = dict(headers, **{"Content-Type": "application/json"})
        self.kept = None

    def post(self, body, fresh=False, timeout=60):
        data = json.dumps(body)
        if fresh:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
            conn.request("POST", self.path, body=data, headers=self.headers)
            return conn, conn.getresponse()
        for attempt in (1, 2):
            if self.kept is None:
                self.kept = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
            try:
                self.kept.request("POST", self.path, body=data, headers=self.headers)
                return self.kept, self.kept.getresponse()
            except (ConnectionError, http.client.HTTPException):
                self.kept.close()
                self.kept = None
                if attempt == 2:
                    raise

    def done(self, conn, response):
        if conn is not self.kept or response.will_close:
            conn.close()
            if conn is self.kept:
                self.kept = None


def timed_request(target, body):
    began = time.perf_counter()
    conn, response = target.post(body)
    payload = response.read()
    elapsed = time.perf_counter() - began
    target.done(conn, response)
    if response.status != 200:
        raise RuntimeError("status %d: %s" % (response.status, payload[:200]))
    return elapsed


def first_text_time(target, body, fresh=False):
    """Seconds from sending a streamed request to its first text delta; the
    stream is then read to its end."""
    began = time.perf_counter()
    conn, response = target.post(dict(body, stream=True), fresh)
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
        if response.isclosed():  # read to its end: the connection can carry the next request
            target.done(conn, response)
        else:
            conn.close()
            if conn is target.kept:
                target.kept = None
    if first is None or not done:
        raise RuntimeError("the stream ended without text or without its final event")
    return first


def pct_ms(values, fraction):
    return percentile(values, fraction) * 1000


def compare(label, times):
    """times: {"direct": [...], "gateway": [...], "nginx": [...] where there is nginx}. Returns the
    gateway's added (p50, p99) in ms."""
    direct = times["direct"]
    d50, d99 = pct_ms(direct, 0.5), pct_ms(direct, 0.99)
    print("%s (%d each; %s):" % (label, len(direct), load_text()))
    added = {}
    for name in ("direct", "nginx", "gateway"):
        if name not in times:
            continue
        p50, p99 = pct_ms(times[name], 0.5), pct_ms(times[name], 0.99)
        line = "  %-8s p50 %7.2f ms  p99 %7.2f ms" % (name, p50, p99)
        if name != "direct":
            added[name] = p50 - d50
            line += "   added p50 %+6.2f ms  p99 %+6.2f ms" % (p50 - d50, p99 - d99)
        print(line)
    goal = "gateway's added p50 <= 2 ms"
    met = added["gateway"] <= 2
    if "nginx" in added:
        goal += " and <= 1.5 x nginx's"
        met = met and added["gateway"] <= 1.5 * max(added["nginx"], 0.0)
    print("  goal: %s: %s" % (goal, "met" if met else "NOT met"))
    return added["gateway"], pct_ms(times["gateway"], 0.99) - d99


def processor_of(pid, tid=None):
    """The processor a process's thread (its first by default) ran on last, or None."""
    try:
        with open("/proc/%d/task/%d/stat" % (pid, pid if tid is None else tid), "rb") as stat:
            return int(stat.read().rsplit(b")", 1)[1].split()[36])
    except (OSError, IndexError, ValueError):
        return None


class BusyLoops:
    """Programs that only spin, each kept to one processor: another program of the desktop that keeps
    a processor busy. They end when closed, and by themselves after `limit_s` whatever happens."""

    def __init__(self, processors, limit_s):
        code = ("import os, time\nos.sched_setaffinity(0, {%d})\nend = time.monotonic() + %f\n"
                "while time.monotonic() < end:\n    pass\n")
        self.procs = [subprocess.Popen([sys.executable, "-c", code % (each, limit_s)]) for each in processors]

    def close(self):
        for proc in self.procs:
            proc.kill()
            proc.wait()


def busy_latency(args, relay, targets, bodies):
    """The gateway's added latency quiet and with one and two busy loops on the processors the relay's
    loop ran on last."""
    # The processors the relay was given: this program's own, which it inherits.
    given = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
    if len(given) < 2:
        print("busy processors: skipped (the relay was given fewer than two processors)")
        return
    measured = {}
    for busy in (0, 1, 2):
        first = processor_of(relay.proc.pid)
        chosen = [first if first in given else given[0]]
        if busy == 2:
            chosen.append(next(each for each in given if each != chosen[0]))
        loops = BusyLoops(chosen[:busy], limit_s=max(60.0, args.requests * 0.2)) if busy else None
        try:
            times = {name: [] for name in ("direct", "gateway")}
            for _ in range(args.requests):
                for name in times:
                    times[name].append(timed_request(targets[name], bodies[name]))
        finally:
            if loops is not None:
                loops.close()
        label = ("request without streaming, quiet" if not busy else
                 "request without streaming, %d busy loop%s on processor%s %s" % (
                     busy, "s" if busy > 1 else "", "s" if busy > 1 else "", ",".join(map(str, chosen[:busy]))))
        d50, d99 = pct_ms(times["direct"], 0.5), pct_ms(times["direct"], 0.99)
        g50, g99 = pct_ms(times["gateway"], 0.5), pct_ms(times["gateway"], 0.99)
        measured[busy] = g50 - d50
        print("%s (%d each; %s): direct p50 %.2f ms p99 %.2f ms; gateway p50 %.2f ms p99 %.2f ms; "
              "added p50 %+.2f ms p99 %+.2f ms" % (label, args.requests, load_text(), d50, d99, g50, g99,
                                                   g50 - d50, g99 - d99))
    worst = max(measured[1], measured[2]) - measured[0]
    print("  goal: added p50 with busy loops <= quiet + 2 ms: %s (%+.2f ms)" % ("met" if worst <= 2 else "NOT met",
                                                                                   worst))


def health_while(relay, action):
    """(seconds of each health answer while action() ran, what action returned)."""
    times, done = [], threading.Event()

    def ask():
        conn = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=60)
        while not done.is_set():
            began = time.perf_counter()
            conn.request("GET", "/v1/health")
            response = conn.getresponse()
            response.read()
            if response.status != 200:
                raise RuntimeError("health answered %d" % response.status)
            times.append(time.perf_counter() - began)
        conn.close()
    poller = threading.Thread(target=ask)
    poller.start()
    try:
        result = action()
    finally:
        done.set()
        poller.join()
    return times, result


def large_filter_keys(relay, token, target, body, count):
    """Creates `count` keys, each with filters as large together as a key may hold (eight patterns
    of the largest size, none shared with another key), then sends each key's first request."""
    secrets = []
    for k in range(count):
        filters = [{"name": "f%d" % j, "pattern": "x{24997}%s%s" % (chr(97 + k % 26), chr(97 + j)), "action": "block"}
                   for j in range(8)]
        status, created, _ = relay.request("POST", "v1/router/api-keys", {
            "name": "filters %d" % k, "reset_interval": "lifetime", "content_filters": filters}, token=token,
            timeout=120)
        if status != 201:
            raise RuntimeError("creating a key with large filters failed: %s" % created)
        secrets.append(created["key"])
    for secret in secrets:
        timed_request(Target(relay.port, target.path, {"Authorization": "Bearer " + secret}), body)


def concurrent_streams(target, body, count):
    """(first-text seconds of each stream, errors, wall seconds) for `count` streams read at the same time."""
    errors = []
    firsts = []
    gate = threading.Barrier(count)

    def one():
        try:
            gate.wait()
            firsts.append(first_text_time(target, body, fresh=True))
        except Exception as exc:  # noqa: BLE001 - counted and shown
            errors.append(repr(exc))
    threads = [threading.Thread(target=one) for _ in range(count)]
    began = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return firsts, errors, time.perf_counter() - began


class Nginx:
    """nginx as a plain proxy in front of the provider: kept upstream connections, buffering off."""

    CONFIG = """
worker_processes 1;
daemon off;
master_process off;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path %(dir)s/body;
    proxy_temp_path %(dir)s/proxy;
    fastcgi_temp_path %(dir)s/fastcgi;
    uwsgi_temp_path %(dir)s/uwsgi;
    scgi_temp_path %(dir)s/scgi;
    upstream provider { server 127.0.0.1:%(upstream)d; keepalive 64; }
    server {
        listen 127.0.0.1:%(port)d;
        location / {
            proxy_pass http://provider;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_buffering off;
            proxy_request_buffering off;
        }
    }
}
"""

    def __init__(self, upstream_port, workdir):
        import socket
        import subprocess
        self.dir = os.path.join(workdir, "nginx")
        os.makedirs(self.dir)
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        config = os.path.join(self.dir, "nginx.conf")
        with open(config, "w", encoding="utf-8") as handle:
            handle.write(self.CONFIG % {"dir": self.dir, "upstream": upstream_port, "port": self.port})
        self.proc = subprocess.Popen([shutil.which("nginx"), "-c", config, "-p", self.dir],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("nginx did not start")
                time.sleep(0.05)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=300, help="requests per latency measurement")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of %d concurrent streams" % CONCURRENT_STREAMS)
    parser.add_argument("--filter-keys", type=int, default=4,
                        help="keys with large content filters created and first used while health is asked")
    parser.add_argument("--written-requests", type=int, default=500,
                        help="requests over which the bytes written per request are measured")
    parser.add_argument("--concurrent-requests", type=int, default=4000,
                        help="requests of the throughput measurement, for each target")
    parser.add_argument("--parts", default=",".join(PARTS), help="which measurements, of " + ",".join(PARTS))
    args = parser.parse_args()
    parts = set(args.parts.split(","))

    upstream = FakeUpstream()
    workdir = tempfile.mkdtemp(prefix="gateway-bench-")
    lane = {"id": "bench", "provider": "prov-bench", "display_name": "bench", "capabilities": ["chat"],
            "context_window": 100000, "latency_ms": 100, "input_cost_per_million": 1.0,
            "output_cost_per_million": 2.0, "quality": 80, "protocol": "openai_chat",
            "endpoint": upstream.endpoint("openai_chat", "bench"), "api_key_env": "KEY_BENCH",
            "upstream_model": "bench-up", "data_policy": "standard", "supported_parameters": [], "available": True}
    path = "/bench/v1/chat/completions"
    lanes = [lane]
    fast_lane = FastLane(LANE_PROCESSES) if "throughput" in parts else None
    if fast_lane is not None:
        lanes.append(dict(lane, id="bench-many", display_name="bench many", endpoint=fast_lane.endpoint("bench-many")))
    relay = RelayProcess(workdir, env={"ROUTER_MODELS_JSON": json.dumps(lanes), "KEY_BENCH": "sk-bench"})
    relay.interpreter = real_interpreter()
    nginx = None
    try:
        relay.start()
        token = relay.sign_in_locally()
        status, created, _ = relay.request("POST", "v1/router/api-keys", {
            "name": "bench", "reset_interval": "lifetime", "content_filters": []}, token=token)
        if status != 201:
            raise RuntimeError("creating the key failed: %s" % created)
        targets = {"direct": Target(upstream.port, path, {"Authorization": "Bearer sk-bench"}),
                   "gateway": Target(relay.port, "/v1/chat/completions", {"Authorization": "Bearer " + created["key"]})}
        if shutil.which("nginx"):
            nginx = Nginx(upstream.port, workdir)
            targets["nginx"] = Target(nginx.port, path, {"Authorization": "Bearer sk-bench"})
        direct_body = {"model": "bench-up", "messages": [{"role": "user", "content": PROMPT}], "max_tokens": 100}
        bodies = {"direct": direct_body, "nginx": direct_body, "gateway": dict(direct_body, model="bench")}
        print("relay interpreter: %s; nginx: %s; load average before: %s"
              % (relay.interpreter, "yes" if nginx else "not installed (the nginx package)",
                 " ".join("%.1f" % v for v in os.getloadavg())))

        upstream.script(path, Reply(chunks=8))
        for _ in range(20):  # warm every path
            for name, target in targets.items():
                timed_request(target, bodies[name])
        if "latency" in parts:
            added = {}
            for label, measure, reply in (
                    ("request without streaming", timed_request, Reply(chunks=8)),
                    ("request without streaming, lane taking %.0f ms" % (SLOW_LANE_S * 1000), timed_request,
                     Reply(chunks=8, first_token_delay_s=SLOW_LANE_S)),
                    ("time to the first streamed text", first_text_time, Reply(chunks=8))):
                upstream.script(path, reply)
                times = {name: [] for name in targets}
                for _ in range(args.requests):  # interleaved, so all see the same machine
                    for name, target in targets.items():
                        times[name].append(measure(target, bodies[name]))
                added[label] = compare(label, times)
            quick, slow = added["request without streaming"], added[
                "request without streaming, lane taking %.0f ms" % (SLOW_LANE_S * 1000)]
            print("  goals: added p50 %+.2f ms (<= 1 ms: %s), p99 %+.2f ms (<= 5 ms: %s) with a lane answering at "
                  "once; with a %.0f ms lane added p99 %+.2f ms (no more than with the quick lane + 1 ms: %s)"
                  % (quick[0], "met" if quick[0] <= 1 else "NOT met", quick[1], "met" if quick[1] <= 5 else "NOT met",
                     SLOW_LANE_S * 1000, slow[1], "met" if slow[1] <= max(quick[1], 0) + 1 else "NOT met"))

        if "busy" in parts:
            upstream.script(path, Reply(chunks=8))
            busy_latency(args, relay, targets, bodies)

        if "written" in parts:
            upstream.script(path, Reply(chunks=8))
            gateway = targets["gateway"]
            for _ in range(3):
                status, _, _ = relay.request("GET", "v1/router/generations", token=token, timeout=60)
                before, cpu_before = written_bytes(relay.proc.pid), cpu_seconds(relay.proc.pid)
                for _ in range(args.written_requests):
                    timed_request(gateway, bodies["gateway"])
                # The rows written after their answers are waited for by the ledger's reads.
                status, _, _ = relay.request("GET", "v1/router/generations", token=token, timeout=60)
                if status != 200:
                    raise RuntimeError("the ledger answered %d" % status)
                per_request = (written_bytes(relay.proc.pid) - before) / args.written_requests
                cpu_ms = (cpu_seconds(relay.proc.pid) - cpu_before) * 1000 / args.written_requests
                print("bytes written to disk per gateway request (%d one after another; %s): %.1f KiB "
                      "(goal <= 128 KiB: %s); the relay's processor time per request %.2f ms"
                      % (args.written_requests, load_text(), per_request / 1024,
                         "met" if per_request <= 128 * 1024 else "NOT met", cpu_ms))

        if "streams" in parts:
            concurrent_stream_rounds(args, relay, upstream, path, targets, bodies)
        if "throughput" in parts:
            many = {"direct": (Target(fast_lane.port, "/bench-many/v1/chat/completions", targets["direct"].headers),
                               bodies["direct"]),
                    "gateway": (targets["gateway"], dict(bodies["gateway"], model="bench-many"))}
            for name, (target, body) in many.items():  # warm both paths
                drive(target.port, target.path, target.headers, body, CLIENT_PROCESSES, 100, CLIENT_PROCESSES)
            for _ in range(2):
                line = "%d concurrent clients, %d requests each target (%s):" % (
                    CONCURRENT_CLIENTS, args.concurrent_requests, load_text())
                for name, (target, body) in many.items():
                    rate, errors, first = drive(target.port, target.path, target.headers, body, CONCURRENT_CLIENTS,
                                                args.concurrent_requests, CLIENT_PROCESSES)
                    line += "  %s %.0f/s%s" % (name, rate, " (%d errors, first: %s)" % (errors, first)
                                               if errors else "")
                    if name == "gateway":
                        line += " (goal >= 1,320/s: %s)" % ("met" if rate >= 1320 and not errors else "NOT met")
                print(line + ";  after: " + load_text())
        if "filters" in parts:
            upstream.script(path, Reply())
            health, _ = health_while(relay, lambda: large_filter_keys(relay, token, targets["gateway"],
                                                                      bodies["gateway"], args.filter_keys))
            p99 = pct_ms(health, 0.99)
            print("health while %d keys with large content filters are created and first used (%d answers): "
                  "p50 %.1f ms  p99 %.1f ms  max %.1f ms (goal p99 <= 100 ms: %s)"
                  % (args.filter_keys, len(health), pct_ms(health, 0.5), p99, max(health) * 1000,
                     "met" if p99 <= 100 else "NOT met"))
        print("load average after: %s" % " ".join("%.1f" % v for v in os.getloadavg()))
    finally:
        if nginx is not None:
            nginx.stop()
        relay.stop()
        upstream.close()
        if fast_lane is not None:
            fast_lane.close()
        shutil.rmtree(workdir, True)


def concurrent_stream_rounds(args, relay, upstream, path, targets, bodies):
    """Rounds of CONCURRENT_STREAMS streams at once to each target."""
    # Streams of about one second each: 20 pieces 50 ms apart.
    upstream.script(path, Reply(chunks=20, chunk_delay_s=0.05))
    print("%d concurrent streams, %d rounds (first text p50/p99, wall time; %s):"
          % (CONCURRENT_STREAMS, args.rounds, load_text()))
    before = rss_kib(relay.proc.pid)
    print("  relay memory before: %.1f MB" % (before / 1024))
    total_errors = 0
    firsts = {name: [] for name in targets}
    for round_number in range(1, args.rounds + 1):
        line = "  round %d:" % round_number
        for name, target in targets.items():
            times, errors, seconds = concurrent_streams(target, bodies[name], CONCURRENT_STREAMS)
            total_errors += len(errors)
            firsts[name].extend(times)
            line += "  %s %.0f/%.0f ms %.2f s%s" % (name, pct_ms(times, 0.5) if times else float("nan"),
                                                   pct_ms(times, 0.99) if times else float("nan"), seconds,
                                                   (" (%d errors, first: %s)" % (len(errors), errors[0]))
                                                   if errors else "")
        memory = rss_kib(relay.proc.pid)
        if round_number == 1:
            after_first = memory
        print(line + ";  relay memory %.1f MB" % (memory / 1024))
    after = rss_kib(relay.proc.pid)
    ratio = pct_ms(firsts["gateway"], 0.5) / pct_ms(firsts["direct"], 0.5)
    print("  all rounds: first text p50 %s; gateway/direct %.2f (goal <= 1.2: %s)"
          % (", ".join("%s %.0f ms" % (name, pct_ms(values, 0.5)) for name, values in firsts.items()), ratio,
             "met" if ratio <= 1.2 else "NOT met"))
    print("  errors %d (goal 0: %s); relay memory %+.1f MB from before the first round to after the last, "
          "%+.1f MB from after the first round (goal: flat)"
          % (total_errors, "met" if total_errors == 0 else "NOT met", (after - before) / 1024,
             (after - after_first) / 1024))


if __name__ == "__main__":
    main()
