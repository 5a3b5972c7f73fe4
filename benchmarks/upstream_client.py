#!/usr/bin/env python3
"""The relay's own HTTP/1.1 client to model providers (relay/gateway/upstream/client.py) side by side with
aiohttp, the asyncio client library Debian packages (python3-aiohttp), where it can be imported.

A loopback provider runs in a process of its own (an answer of 1 KiB with Content-Length, or a
chunked stream of 50 events), so the processor time measured is the client's alone. It prints,
for each client:
  * what importing it costs: milliseconds and resident KiB (in a fresh interpreter);
  * requests one after another: p50/p99 of a request and processor time per request;
  * 50 requests at once (kept connections): requests a second and processor time per request;
  * streamed answers read piece by piece: processor time per answer;
with the load average of the moment.

    python3 benchmarks/upstream_client.py [--requests N]
Debian's aiohttp is for the system's interpreter: run it with /usr/bin/python3.
"""

import argparse
import asyncio
import multiprocessing
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY_DIR = os.path.join(HERE, "..", "cloud_app", "src", "relay")
sys.path.insert(0, RELAY_DIR)
sys.dont_write_bytecode = True

from relay.gateway.upstream import client  # noqa: E402

BODY = b'{"id":"x","choices":[{"message":{"content":"' + b"a" * 960 + b'"}}]}'
EVENTS = 50
CONCURRENT = 50


def _provider(ready):
    """A keep-alive loopback provider: POST /json answers BODY, POST /stream a chunked stream."""

    async def serve(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                await reader.readexactly(length)
                if b" /stream " in head.split(b"\r\n")[0]:
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                 b"Transfer-Encoding: chunked\r\n\r\n")
                    for number in range(EVENTS):
                        event = b'data: {"delta":"piece %d"}\n\n' % number
                        writer.write(b"%x\r\n%s\r\n" % (len(event), event))
                        await writer.drain()
                    writer.write(b"0\r\n\r\n")
                else:
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                                 % (len(BODY), BODY))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            writer.close()

    async def main():
        server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=512)
        ready.send(server.sockets[0].getsockname()[1])
        await server.serve_forever()

    asyncio.run(main())


class Own:
    name = "relay client"

    def __init__(self, port):
        self.port = port

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        client.close_pool()

    async def call(self, path):
        target = client.Target("http", "127.0.0.1", self.port, path)
        data = (b"POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"
                % (path.encode(), target.host_header.encode()))
        conn = await client.pool().send(target, data, 30)
        try:
            size = 0
            while True:
                piece = await conn.read(65536, 30)
                if not piece:
                    return size
                size += len(piece)
        finally:
            conn.release()


class Aiohttp:
    name = "aiohttp"

    def __init__(self, port):
        import aiohttp
        self.aiohttp = aiohttp
        self.port = port

    async def __aenter__(self):
        self.session = self.aiohttp.ClientSession(
            connector=self.aiohttp.TCPConnector(limit_per_host=client.MAX_PER_HOST, keepalive_timeout=client.KEEPALIVE_S),
            timeout=self.aiohttp.ClientTimeout(total=30), auto_decompress=False)
        return self

    async def __aexit__(self, *exc):
        await self.session.close()

    async def call(self, path):
        async with self.session.post("http://127.0.0.1:%d%s" % (self.port, path), data=b"{}",
                                     headers={"Content-Type": "application/json"}) as response:
            size = 0
            async for piece in response.content.iter_any():
                size += len(piece)
            return size


def import_cost(module):
    """Milliseconds and resident KiB importing `module` adds to a fresh interpreter (median of 5)."""
    code = ("import os, sys, time; sys.path.insert(0, %r)\n"
            "def resident(): return int(open('/proc/self/statm').read().split()[1]) * os.sysconf('SC_PAGE_SIZE') // 1024\n"
            "before = resident(); began = time.perf_counter(); import %s\n"
            "print((time.perf_counter() - began) * 1000, resident() - before)" % (RELAY_DIR, module))
    runs = [subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
            for _ in range(5)]
    return statistics.median(float(ms) for ms, _ in runs), statistics.median(int(kib) for _, kib in runs)


async def measure(kind, port, requests):
    async with kind(port) as one:
        for _ in range(50):  # warm: connections open, code paths run; each answer read whole
            if await one.call("/json") != len(BODY) or await one.call("/stream") < EVENTS * 20:
                raise SystemExit("%s: an answer was not read whole" % kind.name)
        times = []
        cpu = time.process_time()
        for _ in range(requests):
            began = time.perf_counter()
            await one.call("/json")
            times.append(time.perf_counter() - began)
        sequential_cpu = (time.process_time() - cpu) / requests
        times.sort()

        async def worker(count):
            for _ in range(count):
                await one.call("/json")
        per_worker = max(1, requests // CONCURRENT)
        cpu, began = time.process_time(), time.perf_counter()
        await asyncio.gather(*(worker(per_worker) for _ in range(CONCURRENT)))
        wall = time.perf_counter() - began
        concurrent_cpu = (time.process_time() - cpu) / (per_worker * CONCURRENT)
        streams = max(1, requests // 10)
        cpu = time.process_time()
        for _ in range(streams):
            await one.call("/stream")
        stream_cpu = (time.process_time() - cpu) / streams
    return {"p50": times[len(times) // 2], "p99": times[int(len(times) * 0.99)], "cpu": sequential_cpu,
            "rate": per_worker * CONCURRENT / wall, "concurrent_cpu": concurrent_cpu, "stream_cpu": stream_cpu}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--requests", type=int, default=2000)
    args = parser.parse_args()
    kinds = [(Own, "relay.gateway.upstream.client")]
    try:
        import aiohttp  # noqa: F401
        kinds.append((Aiohttp, "aiohttp"))
    except ImportError:
        print("aiohttp: not importable by %s (Debian's python3-aiohttp is for /usr/bin/python3)" % sys.executable)
    receive, send = multiprocessing.Pipe(duplex=False)
    provider = multiprocessing.Process(target=_provider, args=(send,), daemon=True)
    provider.start()
    try:
        port = receive.recv()
        print("interpreter %s %s, load average %.1f" % (sys.executable, sys.version.split()[0], os.getloadavg()[0]))
        for kind, module in kinds:
            import_ms, import_kib = import_cost(module)
            got = asyncio.run(measure(kind, port, args.requests))
            print("%-13s import %5.0f ms %6d KiB | one after another p50 %.3f ms p99 %.3f ms, %.0f us CPU | "
                  "%d at once %.0f/s, %.0f us CPU | stream of %d events %.0f us CPU"
                  % (kind.name, import_ms, import_kib, got["p50"] * 1e3, got["p99"] * 1e3, got["cpu"] * 1e6,
                     CONCURRENT, got["rate"], got["concurrent_cpu"] * 1e6, EVENTS, got["stream_cpu"] * 1e6))
    finally:
        provider.kill()
        provider.join()
        receive.close()


if __name__ == "__main__":
    main()
