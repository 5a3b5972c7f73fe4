"""The HTTP server that serves the API toolkit's routing table: `server` holds the event loop,
accepts connections and serves each one request after another.

The other modules each do one job for it: `connection` (one client connection: reading,
deadlines, back-pressure), `reader` (the bytes of a head not yet taken), `framing` (the request
line, the head's fields, the body's length), `addressing` (whether a request is addressed to this
relay), `body_room` (the room the bodies being received share), `exchange` (one request and the
bytes of its answers), `handler_pool` (the threads that run handlers), `answers` and `streaming`
(running a handler and writing what it answers), `failures` (a failure as its answer, and
reported), `turns` (pipelined requests per turn of the loop) and `quiet` (when freed memory goes
back to the system).

Why a server of its own: a client that opens connections and never finishes a request must not
hold the relay's room, and Debian's asyncio server, python3-aiohttp 3.8, gives a request's head and
body no deadline (its keepalive_timeout counts only between requests). Measured by
benchmarks/http_server_hardening.py on the system's interpreter (Python 3.11.2, load 16-22), with
2,000 connections each holding half a head and 100 each holding 1 KiB of an announced 1 MiB body:
aiohttp 3.8.4 still held all 2,100 open 150 s later; this server had dropped every half head by
15 s (HEAD_TIMEOUT_S, 10 s) and every stalled body by 75 s (BODY_TIMEOUT_S, 60 s). Both answered
health within 25 ms throughout. Nor is aiohttp on a fresh machine: scripts/setup does not install it.
"""
