"""Many concurrent HTTP/1.1 requests on loopback without the load generator or the stand-in model
provider being what limits the rate.

`drive` sends a total of requests from clients on kept connections, spread over processes of their
own, each running an event loop (a thread per client would spend the processor on switching
threads under one interpreter lock). `FastLane` is a model provider that answers OpenAI chat
completions as the tests' loopback provider does, served by several processes sharing one port,
so that direct requests and the gateway's forwarded ones both meet a provider that keeps up.
"""

import asyncio
import json
import multiprocessing
import os
import socket
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "..", "tests", "relay_standin")


async def _read_answer(reader):
    """(status, body) of one HTTP/1.1 answer: with Content-Length or chunked."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    length, chunked, closes = None, False, False
    for line in lines[1:]:
        name, _, value = line.partition(":")
        name, value = name.strip().lower(), value.strip().lower()
        if name == "content-length":
            length = int(value)
        elif name == "transfer-encoding" and "chunked" in value:
            chunked = True
        elif name == "connection" and value == "close":
            closes = True
    if chunked:
        parts = []
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            parts.append(await reader.readexactly(size + 2))
            if size == 0:
                break
        body = b"".join(part[:-2] for part in parts)
    else:
        body = await reader.readexactly(length or 0)
    return status, body, closes


async def _clients(port, path, headers, body, clients, requests):
    data = json.dumps(body).encode("utf-8")
    head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n%s\r\n" % (
        path, port, len(data), "".join("%s: %s\r\n" % item for item in headers.items()))).encode("latin-1")
    message = head + data
    left = [requests]
    answered, errors = [0], []

    async def one():
        reader = writer = None
        while left[0] > 0:
            left[0] -= 1
            try:
                if writer is None:
                    reader, writer = await asyncio.open_connection("127.0.0.1", port)
                    writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                writer.write(message)
                status, payload, closes = await _read_answer(reader)
                if status != 200:
                    raise RuntimeError("status %d: %s" % (status, payload[:200]))
                answered[0] += 1
                if closes:
                    writer.close()
                    writer = None
            except Exception as exc:  # noqa: BLE001 - counted and shown
                errors.append(repr(exc))
                if writer is not None:
                    writer.close()
                    writer = None
        if writer is not None:
            writer.close()
        return time.perf_counter()

    began = time.perf_counter()
    ends = await asyncio.gather(*(one() for _ in range(clients)))
    return answered[0], errors, began, max(ends)


def _client_process(port, path, headers, body, clients, requests, ready, start, results):
    ready.set()
    start.wait()
    answered, errors, began, ended = asyncio.run(_clients(port, path, headers, body, clients, requests))
    results.put((answered, errors[:3], len(errors), began, ended))


def drive(port, path, headers, body, clients, total, processes):
    """(requests answered a second, errors, first error) of `clients` clients in `processes`
    processes sending `total` requests between them, all started together."""
    context = multiprocessing.get_context("spawn")
    start, results = context.Event(), context.Queue()
    readies = [context.Event() for _ in range(processes)]
    workers = [context.Process(target=_client_process, args=(
        port, path, headers, body, clients // processes, total // processes, readies[n], start, results))
        for n in range(processes)]
    for worker in workers:
        worker.start()
    for ready in readies:
        ready.wait(60)
    start.set()
    parts = [results.get(timeout=600) for _ in workers]
    for worker in workers:
        worker.join()
    answered = sum(part[0] for part in parts)
    errors = sum(part[2] for part in parts)
    first = next((part[1][0] for part in parts if part[1]), None)
    seconds = max(part[4] for part in parts) - min(part[3] for part in parts)
    return answered / seconds, errors, first


def _lane_process(port, ready):
    sys.path.insert(0, STANDIN)
    sys.dont_write_bytecode = True
    from fake_upstream import Reply, json_answer, plan_answer, protocol_of  # noqa: E402 - in the child only

    reply = Reply(chunks=8)

    async def serve(reader, writer):
        writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                path = lines[0].split(" ")[1]
                length = 0
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value)
                request = json.loads(await reader.readexactly(length)) if length else {}
                protocol = protocol_of(path)
                if protocol != "openai_chat" or request.get("stream"):
                    payload, status = b'{"error":{"message":"only chat completions without streaming"}}', 404
                else:
                    text, tool_call, stop, input_tokens, output_tokens = plan_answer(protocol, request, reply)
                    payload = json.dumps(json_answer(protocol, request.get("model"), "chatcmpl-" + uuid.uuid4().hex[:20],
                                                     text, tool_call, stop, input_tokens, output_tokens)).encode()
                    status = 200
                writer.write(b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (
                    status, b"OK" if status == 200 else b"Not Found", len(payload), payload))
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    async def main():
        server = await asyncio.start_server(serve, "127.0.0.1", port, reuse_port=True, backlog=1024)
        ready.set()
        async with server:
            await server.serve_forever()

    asyncio.run(main())


class FastLane:
    """A model provider on loopback served by `processes` processes on one port."""

    def __init__(self, processes):
        probe = socket.socket()
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        context = multiprocessing.get_context("spawn")
        readies = [context.Event() for _ in range(processes)]
        self.processes = [context.Process(target=_lane_process, args=(self.port, ready), daemon=True)
                          for ready in readies]
        for process in self.processes:
            process.start()
        probe.close()  # held until every server shares the port, so that nothing else takes it meanwhile
        deadline = time.monotonic() + 60
        for process, ready in zip(self.processes, readies):
            while not ready.wait(0.1):
                if not process.is_alive() or time.monotonic() > deadline:
                    self.close()
                    raise RuntimeError("the stand-in provider did not start")

    def endpoint(self, tag):
        return "http://127.0.0.1:%d/%s/v1/chat/completions" % (self.port, tag)

    def close(self):
        for process in self.processes:
            process.terminate()
        for process in self.processes:
            process.join()
