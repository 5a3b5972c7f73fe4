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
"""
