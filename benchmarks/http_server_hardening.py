#!/usr/bin/env python3
"""The relay's own HTTP/1.1 server (relay/http/) side by side with aiohttp's web server, the asyncio
server Debian packages (python3-aiohttp), where it can be imported, on the clients that hold a
server's room without ever finishing a request.

Each server runs in a process of its own on loopback with a health route and an upload route that
reads its whole body. Then, from this process:
  * N connections each send half a request head and nothing more;
  * M connections each send an upload's head announcing 1 MiB and 1 KiB of it, and nothing more;
and at each mark (seconds after they were opened) it prints how many of each the server still holds
open, and how long a health request took, with the load average of the moment.

    python3 benchmarks/http_server_hardening.py [--heads N] [--bodies M] [--marks 15,75,150]
Debian's aiohttp is for the system's interpreter: run it with /usr/bin/python3.
"""

import argparse
import http.client
import json
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = os.path.join(HERE, "..", "cloud_app", "src", "relay", "server.py")

AIOHTTP_SERVER = r'''
import sys
from aiohttp import web

async def health(request):
    return web.Response(text="ok")

async def upload(request):
    return web.Response(text=str(len(await request.read())))

app = web.Application(client_max_size=8 * 1024 * 1024)
app.add_routes([web.get("/v1/health", health), web.post("/v1/upload", upload)])
web.run_app(app, host="127.0.0.1", port=int(sys.argv[1]),
            print=lambda *_: print("listening on 127.0.0.1:%s" % sys.argv[1], flush=True))
'''


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def start_aiohttp():
    port = free_port()
    # Its log of every connection closed at the end is left out.
    proc = subprocess.Popen([sys.executable, "-c", AIOHTTP_SERVER, str(port)], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    proc.stdout.readline()
    return proc, port, "/v1/upload", ""


def start_relay(folder):
    env = dict(os.environ, TESK_RELAY_PORT="0", TESK_RELAY_DB_PATH=os.path.join(folder, "relay.db"),
               TESK_RELAY_LOCAL_AUTH="1")
    proc = subprocess.Popen([sys.executable, RELAY], stdout=subprocess.PIPE, text=True, env=env)
    port = int(proc.stdout.readline().rsplit(":", 1)[1])
    # A signed-in upload to a session of its own: the stalled bodies are ones the relay takes.
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("POST", "/v1/auth/local", body="{}", headers={"Content-Type": "application/json"})
    token = json.loads(conn.getresponse().read())["token"]
    conn.request("POST", "/v1/terminal/sessions", body=json.dumps({"source": "desktop"}),
                 headers={"Content-Type": "application/json", "Authorization": "Bearer " + token})
    session = json.loads(conn.getresponse().read())["id"]
    conn.close()
    return proc, port, "/v1/terminal/sessions/%s/events" % session, "Authorization: Bearer %s\r\n" % token


def still_open(sock):
    """Open unless the server closed or reset it (an answer without a close counts as open)."""
    sock.setblocking(False)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return False
    except BlockingIOError:
        return True
    except OSError:
        return False


def health_ms(port):
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port)
        status = sock.recv(4096).split(b"\r\n", 1)[0].decode("latin-1")
    return status, (time.monotonic() - started) * 1000


def measure(name, proc, port, upload, credentials, heads, bodies, marks):
    held_heads, held_bodies = [], []
    try:
        for _ in range(heads):
            sock = socket.create_connection(("127.0.0.1", port))
            sock.sendall(b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port)
            held_heads.append(sock)
        for _ in range(bodies):
            sock = socket.create_connection(("127.0.0.1", port))
            sock.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%sContent-Type: application/json\r\n"
                         b"Content-Length: 1048576\r\n\r\n" % (upload.encode(), port, credentials.encode())
                         + b" " * 1024)
            held_bodies.append(sock)
        opened = time.monotonic()
        for mark in marks:
            while time.monotonic() - opened < mark:
                time.sleep(0.2)
            status, took = health_ms(port)
            print("%-8s after %4.0f s: %4d of %d half heads open, %4d of %d stalled bodies open; "
                  "health %s in %.1f ms (load %.1f)" % (
                      name, mark, sum(map(still_open, held_heads)), heads, sum(map(still_open, held_bodies)),
                      bodies, status, took, os.getloadavg()[0]), flush=True)
    finally:
        for sock in held_heads + held_bodies:
            sock.close()
        proc.terminate()
        proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--heads", type=int, default=2000)
    parser.add_argument("--bodies", type=int, default=100)
    parser.add_argument("--marks", default="15,75,150")
    args = parser.parse_args()
    marks = [float(mark) for mark in args.marks.split(",")]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, args.heads + args.bodies + 200)), hard))
    print("python", sys.version.split()[0])
    with tempfile.TemporaryDirectory() as folder:
        measure("relay", *start_relay(folder), args.heads, args.bodies, marks)
    try:
        import aiohttp
    except ImportError:
        print("aiohttp: not importable by this interpreter")
        return
    print("aiohttp", aiohttp.__version__)
    measure("aiohttp", *start_aiohttp(), args.heads, args.bodies, marks)


if __name__ == "__main__":
    main()
