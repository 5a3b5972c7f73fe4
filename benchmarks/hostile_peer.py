"""A relay that misbehaves in one chosen way, for benchmarks/hostile_relay.

Every request is passed on to a real stand-in relay (--upstream) except the
one the chosen mode spoils:

  normal          nothing is spoiled (the reference row)
  endless-body    POST v1/auth/local answers 200 with a body that never ends
  endless-line    GET v1/stream sends "data: " and then bytes without a line end
  error-text      POST v1/auth/local answers 400 with a 50 MB error message
  huge-snapshot   GET v1/stream sends one snapshot holding 10^6 interrupts
  snapshot-flood  GET v1/stream sends 100 snapshots a second (1,000 interrupts each)
  keepalive-flood GET v1/stream sends keep-alive lines as fast as they are taken

Prints "listening on 127.0.0.1:<port>" once ready. Standard library only.
"""

import argparse
import http.client
import http.server
import json
import socketserver
import sys
import threading
import time
import urllib.parse

CHUNK = 64 * 1024


def interrupt(index, stamp):
    return {"id": "int_%07d" % index, "run_id": "run-%d" % (index % 97), "run_name": "bench run %d" % index,
            "kind": ("approval", "question", "choice")[index % 3], "prompt": "Go ahead with step %d?" % index,
            "options": ["Approve", "Reject"], "raised_at": stamp}


def snapshot_line(count, running=0):
    stamp = "2026-01-01T00:00:00Z"
    parts = ['data: {"running":%d,"done":0,"interrupts":[' % running]
    parts.append(",".join(json.dumps(interrupt(i, stamp), separators=(",", ":")) for i in range(count)))
    parts.append("]}\n\n")
    return "".join(parts).encode("ascii")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    # -- passing on ------------------------------------------------------------------------

    def proxy(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        upstream = urllib.parse.urlsplit(self.server.upstream)
        conn = http.client.HTTPConnection(upstream.hostname, upstream.port, timeout=60)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
        conn.request(self.command, self.path, body=body, headers=headers)
        answer = conn.getresponse()
        data = answer.read()
        self.send_response(answer.status)
        for key, value in answer.getheaders():
            if key.lower() not in ("transfer-encoding", "connection", "content-length"):
                self.send_header(key, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        conn.close()

    def proxy_stream(self):
        upstream = urllib.parse.urlsplit(self.server.upstream)
        conn = http.client.HTTPConnection(upstream.hostname, upstream.port, timeout=600)
        conn.request("GET", self.path, headers={"Authorization": self.headers.get("Authorization", "")})
        answer = conn.getresponse()
        self.send_response(answer.status)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        while True:
            data = answer.read1(CHUNK)
            if not data:
                break
            self.wfile.write(data)
            self.wfile.flush()

    # -- spoiling -------------------------------------------------------------------------

    def head(self, status, content_type, length=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if length is None:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def endless(self, first, filler):
        self.wfile.write(first)
        block = filler * (CHUNK // len(filler))
        while True:
            self.wfile.write(block)

    def stream_spoiled(self, mode):
        self.head(200, "text/event-stream")
        if mode == "endless-line":
            self.endless(b"data: {\"running\":1,", b"x")
        elif mode == "keepalive-flood":
            self.endless(snapshot_line(3), b": keep-alive\n")
        elif mode == "huge-snapshot":
            self.wfile.write(self.server.huge)
            self.wfile.flush()
            while True:
                time.sleep(5)
                self.wfile.write(b": keep-alive\n\n")
                self.wfile.flush()
        elif mode == "snapshot-flood":
            lines = self.server.flood
            started = time.monotonic()
            sent = 0
            while True:
                self.wfile.write(lines[sent % len(lines)])
                self.wfile.flush()
                sent += 1
                delay = started + sent / 100.0 - time.monotonic()
                if delay > 0:
                    time.sleep(delay)

    def do_POST(self):
        mode = self.server.mode
        try:
            if self.path.startswith("/v1/auth/local") and mode == "endless-body":
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                self.head(200, "application/json")
                self.endless(b'{"token":"', b"t")
            elif self.path.startswith("/v1/auth/local") and mode == "error-text":
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                message = "relay says no " * (50 * 1024 * 1024 // 14)
                body = json.dumps({"error": {"message": message}}).encode("ascii")
                self.head(400, "application/json", len(body))
                self.wfile.write(body)
            else:
                self.proxy()
        except (OSError, http.client.HTTPException):
            self.close_connection = True

    def do_GET(self):
        mode = self.server.mode
        try:
            if self.path.startswith("/v1/stream") and not self.path.startswith("/v1/stream/"):
                if mode in ("endless-line", "keepalive-flood", "huge-snapshot", "snapshot-flood"):
                    self.stream_spoiled(mode)
                else:
                    self.proxy_stream()
            else:
                self.proxy()
        except (OSError, http.client.HTTPException):
            self.close_connection = True

    do_PUT = do_POST
    do_DELETE = do_POST
    do_PATCH = do_POST


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 64


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", required=True)
    parser.add_argument("--upstream", required=True)
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.mode = args.mode
    server.upstream = args.upstream
    if args.mode == "huge-snapshot":
        server.huge = snapshot_line(1_000_000)
    if args.mode == "snapshot-flood":
        server.flood = [snapshot_line(1000, running=i) for i in range(10)]
    print("listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
