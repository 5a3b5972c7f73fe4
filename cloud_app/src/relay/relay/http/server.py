"""The relay's HTTP server: one asyncio event loop that holds every
connection (reading heads and bodies, writing answers, time-outs,
back-pressure, shutdown) and a bounded pool of threads that run the handlers
of the routing table (`relay.core`). Health is answered on the loop itself, so
no amount of work queued for the threads delays it.
"""

import _thread
import asyncio
import collections
import contextlib
import email.utils
import errno
import http
import json
import re
import socket
import struct
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

from relay import tcp
from relay.http.reader import Reader
from relay.storage import settings
from relay.core.answers import STREAMED, JsonAnswer, RawAnswer, StreamingAnswer
from relay.core.errors import ApiError, error_envelope
from relay.core.handler_threads import CLIENT, off_loop, use_handler_threads
from relay.core.ids import new_id
from relay.core.requests import AfterAnswers, Request

# Upper bound of a request body. Terminal uploads carry batches of captured
# output (a failed batch is re-sent together with newer chunks) and an
# orchestrated run sends its whole output in one chunk, so this is generous,
# but it keeps one request from exhausting memory.
MAX_BODY_BYTES = 64 * 1024 * 1024
# Most a route without credentials (sign-in) may be sent: its bodies are a few dozen bytes.
OPEN_BODY_BYTES = 8 * 1024
# Most the bodies being received may hold together. A body takes room as it arrives (never what
# it only announces); one that finds none waits, unread, for another to finish.
BODIES_ROOM_BYTES = 256 * 1024 * 1024
# Most of that room one client's bodies take (its oldest body may grow past it, within the room):
# each credential (a session, a gateway key) has a share of its own, and all callers without one
# share one.
CLIENT_BODIES_BYTES = 64 * 1024 * 1024
# Bodies of at most this many bytes (the review queue's requests, sign-ins, most chats) are
# received in a room of their own, so that they never wait behind large ones; a client's take at
# most a share of it, and callers without credentials (whose bodies are a few KiB) a smaller one
# together.
SMALL_BODY_BYTES = 64 * 1024
SMALL_BODIES_ROOM_BYTES = 32 * 1024 * 1024
CLIENT_SMALL_BODIES_BYTES = 4 * 1024 * 1024
OPEN_SMALL_BODIES_BYTES = 2 * 1024 * 1024
# A body is received into pieces: the first at most this large (most bodies fit), the others this
# large. A large body is never copied into one buffer on the loop; its reader takes the pieces.
BODY_STEP_BYTES = 64 * 1024
# Making a piece is done on the loop and touches memory the process may never have used, each page
# of it a fault (about 4 ms a MiB on a virtual machine): pieces of this size keep each such pause
# short, so that health and the other connections get their turns between them while large
# uploads arrive (with 1 MiB pieces, six uploads of 60 MB held health for over 100 ms).
BODY_PIECE_BYTES = 256 * 1024

# A request's head (request line and headers) must arrive within this many
# seconds of the connection opening or of its first byte on a kept-alive
# connection; a slower one is dropped.
HEAD_TIMEOUT_S = 10
# A request's body must arrive within this many seconds of its head.
BODY_TIMEOUT_S = 60
# A kept-alive connection with no new request for this long is closed.
IDLE_CONNECTION_TIMEOUT_S = 5
# An answer the client does not take within this many seconds drops it.
SEND_TIMEOUT_S = 60
# A client with more than this many bytes of answers not taken gets its next request read only
# once they are, and is dropped when they make no way for UNREAD_ANSWERS_S.
UNREAD_ANSWER_BYTES = 16 * 1024
UNREAD_ANSWERS_S = 10
# Most bytes one read from a socket takes outside a body (heads, and what
# follows them in the same read). Small: what a read takes of the body behind
# a head is copied twice more, and past twice the reader's limit it stops and
# starts the transport.
HEAD_READ_BYTES = 16 * 1024
# Most Host fields remembered as addressed to the relay (clients send one of a few).
HOSTS_KEPT = 16
# Longest request line or header line, and most header lines, as before.
MAX_LINE_BYTES = 65536
MAX_HEADER_LINES = 100

SERVER_NAME = "OrvantaRelay/1"
# Methods the relay knows; any other gets 501 (as from Python's http.server).
METHODS = frozenset(("GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"))
# A thread waiting for the client to take a streamed chunk goes on once
# fewer than this many bytes wait to be sent.
STREAM_BUFFER_BYTES = 256 * 1024
# At most this many connections are accepted in one go, so that serving the
# ones already open goes on during a burst.
ACCEPT_BATCH = 128
# Handler threads kept when there is nothing to do, and how long a thread
# beyond them waits for work before it ends (and closes its SQLite connection).
SPARE_WORKERS = 4
WORKER_IDLE_S = 10
# Handler threads started for work as it comes (more only for threads that wait; see _WorkerPool),
# jobs that may wait for a thread, and how long without a job ending counts as a stall.
RUNNING_WORKERS = 8
MAX_QUEUED_JOBS = 1024
# Most of that queue one client's jobs may fill, and all callers without credentials together.
CLIENT_JOBS_SHARE = 1 / 4
OPEN_JOBS_SHARE = 1 / 8
STALLED_S = 0.02
# Pipelined requests that go on to their handlers in one turn of the loop; more wait for the next
# turns, so that a thousand connections pipelining cannot make one turn long. Health, answered
# on the loop at once, and a client's request sent after it read the answer before do not wait.
REQUESTS_PER_TURN = 32
# After this long without a new request the server reports itself quiet
# (the relay then gives freed memory back to the system), and once more when
# the handler threads beyond the spare ones have ended and freed theirs. The
# same marks count from the end of the last request with a body larger than
# SMALL_BODY_BYTES too, whatever small requests keep coming: the memory a large
# upload took goes back within seconds under any traffic.
QUIET_AFTER_S = 1.0
_QUIET_MARKS = (QUIET_AFTER_S, WORKER_IDLE_S + QUIET_AFTER_S)
# Marks this close together give memory back once.
GIVE_BACK_APART_S = 0.5


_RESET_ON_CLOSE = struct.pack("ii", 1, 0)


def _phrase(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return ""


_STATUS_LINES = {}
# What json.dumps(payload, separators=(",", ":")) writes, without making an encoder for each answer.
_json_text = json.JSONEncoder(separators=(",", ":")).encode
_JSON_HEAD = b"%sDate: %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nX-Request-Id: %s\r\n%s\r\n"


def _status_line(status):
    """The status line and the Server field of an answer's head, as bytes."""
    line = _STATUS_LINES.get(status)
    if line is None:
        line = _STATUS_LINES[status] = ("HTTP/1.1 %d %s\r\nServer: %s\r\n"
                                        % (status, _phrase(status), SERVER_NAME)).encode("latin-1")
    return line


class _Clock:
    """The Date header's text, made once a second."""

    def __init__(self):
        self._second = None
        self._text = ""

    def date(self):
        now = int(time.time())
        if now != self._second:
            self._text = email.utils.formatdate(now, usegmt=True)
            self._second = now
        return self._text


_CLOCK = _Clock()


class _Exchange:
    """One request as the connection reads it, before it becomes a Request."""

    __slots__ = ("version", "close", "method", "target", "headers", "request_id", "handled")

    def __init__(self):
        # What the request line says, once it is read; every answer has a status line.
        self.version = "HTTP/1.1"
        self.close = True
        self.method = None
        self.target = None
        self.headers = None
        self.request_id = new_id("req_")
        # Counted among the requests the server is handling (until its answer is written, or
        # its stream has begun: a stream waits for its chunks as long as it lasts).
        self.handled = False

    def head(self, status, headers):
        """Status line and headers as bytes."""
        lines = ["HTTP/1.1 %d %s\r\nServer: %s\r\nDate: %s\r\n" % (status, _phrase(status), SERVER_NAME,
                                                                 _CLOCK.date())]
        for name, value in headers:
            if name.lower() == "connection":
                value_lower = value.lower()
                if value_lower == "close":
                    self.close = True
                elif value_lower == "keep-alive":
                    self.close = False
            lines.append("%s: %s\r\n" % (name, value))
        lines.append("\r\n")
        return "".join(lines).encode("latin-1", "strict")

    def json_answer(self, status, payload, headers=()):
        """A whole JSON answer as bytes; sets close when the connection ends after it."""
        data = b"" if payload is None else _json_text(payload).encode("utf-8")
        if not headers:
            # Most answers: the head that head() makes of these fields, made in one step.
            head = _JSON_HEAD % (_status_line(status), _CLOCK.date().encode("latin-1"), len(data),
                                 self.request_id.encode("latin-1"), b"Connection: close\r\n" if self.close else b"")
            return head if self.method == "HEAD" else head + data
        fields = [("Content-Type", "application/json"), ("Content-Length", str(len(data))),
                  ("X-Request-Id", self.request_id)]
        fields.extend(headers)
        if self.close:
            fields.append(("Connection", "close"))
        head = self.head(status, fields)
        return head if self.method == "HEAD" else head + data

    def error_answer(self, status, message):
        return self.json_answer(status, error_envelope(message, self.request_id))

    def raw_answer(self, answer):
        self.close = True
        fields = list(answer.headers) + [("Content-Length", str(len(answer.body))),
                                         ("X-Request-Id", self.request_id), ("Connection", "close")]
        head = self.head(answer.status, fields)
        return head if self.method == "HEAD" else head + answer.body


class _Connection(asyncio.BufferedProtocol):
    """One client connection: the stream protocol, the deadline that drops a
    client too slow for the current step, and what the server and the
    handler's thread need to know about the connection.

    The socket is read into buffers this protocol hands out: a body goes
    straight into the one buffer it ends in (no pieces gathered, joined and
    copied out), anything else through a read buffer shared by all
    connections (the loop reads one socket at a time) into the connection's
    reader. Answers are written with write() and drain()."""

    # The shared read buffer, made on first use.
    _shared = None

    def __init__(self, server, reader):
        self.reader = reader
        self.server = server
        self.loop = server.loop
        self.transport = None
        self.peer_gone = False
        # Set once the client has gone: the `closed` of every request the connection carries (one
        # event per connection, not per request; see closed_event()).
        self.left = None
        self.lost = False
        self.write_paused = False
        # What drain() waits on while writing is paused.
        self._drained = None
        # When the current step runs out, and what happens then.
        self._deadline = tcp.Deadline(self.loop)
        self._idle = False
        self._writers = []
        self._counted = True
        self._gone = None
        self._quickack = False
        # While a body arrives: its _Body.
        self._body = None

    # -- deadlines ---------------------------------------------------------

    def arm(self, seconds, action=None):
        """Drops the connection (or runs `action`) unless disarm() comes within `seconds`."""
        self._deadline.arm(seconds, action or self.abort)

    def disarm(self):
        self._idle = False
        self._deadline.disarm()

    def await_next_request(self):
        """Between requests: closed after the idle time unless a request
        begins, which then has the head time to arrive whole. An idle
        connection is closed in order (the client sees it end and does not
        send on it again), not reset."""
        self.arm(IDLE_CONNECTION_TIMEOUT_S, self._close_idle)
        self._idle = True

    def _close_idle(self):
        if self.transport is not None:
            self.transport.close()

    def abort(self):
        """Drops the connection with a reset: what waits to be sent, in the
        kernel as well, is thrown away rather than offered to a client that
        does not read."""
        if self.transport is None:
            return
        sock = self.transport.get_extra_info("socket")
        if sock is not None:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, _RESET_ON_CLOSE)
            except OSError:
                pass
        self.transport.abort()

    # -- protocol events -----------------------------------------------------

    def connection_made(self, transport):
        self.transport = transport
        self.reader.set_transport(transport)

    def get_buffer(self, sizehint):
        body = self._body
        if body is not None:
            if body.full():
                # At least a little: an empty buffer would read as the client's end.
                body.next_piece(4096)
            return body.view[body.filled:]
        if _Connection._shared is None:
            _Connection._shared = memoryview(bytearray(HEAD_READ_BYTES))
        return _Connection._shared

    def buffer_updated(self, nbytes):
        body = self._body
        if body is None:
            self.data_received(_Connection._shared[:nbytes])
            return
        if self._quickack:
            self._acknowledge()
        body.received += nbytes
        body.filled += nbytes
        if body.received == body.length:
            self._end_body()
        elif body.full() and not body.take_room(self._room_given):
            # No room for more of it now: the client waits, unread, until another body gives some back.
            self.transport.pause_reading()

    def _room_given(self, body):
        if self._body is body and not self.lost:
            self.transport.resume_reading()

    def data_received(self, data):
        if self._idle:
            self._idle = False
            self.arm(HEAD_TIMEOUT_S)
        if self._quickack:
            self._acknowledge()
        self.reader.feed(data)

    async def read_body(self, reader, length, client=None):
        """The next `length` bytes as the pieces they were received in, made as they arrive (fewer
        when the client left or was too slow: the rest must come within the body's time), in the
        room of bodies of its size as `client`'s."""
        ahead = reader.buffer
        server = self.server
        room = server.small_room if length <= SMALL_BODY_BYTES else server.bodies_room
        body = _Body(room, length, self.loop.create_future(), client)
        self.arm(BODY_TIMEOUT_S)
        try:
            # Room for its first step (or for what came with the head) before anything is taken.
            if not body.take_room(_settle_room, max(min(len(ahead), length), min(length, BODY_STEP_BYTES))):
                await asyncio.wait((body.room_wait, self.gone()), return_when=asyncio.FIRST_COMPLETED)
                if not body.room_wait.done():
                    return body.whole()
            body.next_piece()
            # What the reader took in meanwhile (with the head, or while the body waited for room:
            # at most twice its limit) comes first.
            taken = min(len(ahead), length)
            if taken:
                with memoryview(ahead) as view:
                    body.add(view[:taken])
                del ahead[:taken]
                reader.taken()
            if taken == length or reader.at_eof() or self.peer_gone or self.lost:
                return body.whole()
            self._body = body
            if body.full() and not body.take_room(self._room_given):
                self.transport.pause_reading()
            self.acknowledge_at_once(True)
            await body.done
        finally:
            self.disarm()
            if self._body is body:
                self.acknowledge_at_once(False)
                self._end_body()
                if body.waiting and not self.lost and not self.transport.is_closing():
                    self.transport.resume_reading()
            body.give_back()
        return body.whole()

    def _end_body(self):
        body, self._body = self._body, None
        if body is not None and not body.done.done():
            body.done.set_result(None)

    def acknowledge_at_once(self, on):
        """While a body arrives, every piece of it is acknowledged at once. A client that keeps
        Nagle's algorithm on holds back the last part of a large body until the part before it
        is acknowledged, and by default the kernel delays that acknowledgement by up to 40 ms:
        half the uploads of a few megabytes would wait that long."""
        self._quickack = on and tcp.QUICKACK is not None
        if self._quickack:
            self._acknowledge()

    def _acknowledge(self):
        tcp.set_option(self.transport, tcp.QUICKACK, 1)

    def eof_received(self):
        self._peer_left()
        self._end_body()
        self.reader.feed_eof()
        # The client's end of sending: the answer may still go to it.
        return True

    def connection_lost(self, exc):
        self.lost = True
        self._peer_left()
        self._end_body()
        self._idle = False
        self._deadline.close()
        self._wake_writers()
        if exc is None:
            self.reader.feed_eof()
        else:
            self.reader.set_exception(exc)
        self._wake_drain()
        self.server._connection_closed(self)

    def pause_writing(self):
        self.write_paused = True

    def resume_writing(self):
        self.write_paused = False
        self._wake_drain()
        self._wake_writers()

    # -- answers from the loop ---------------------------------------------------------

    def write(self, data):
        self.transport.write(data)

    async def drain(self):
        """Returns once what waits to be sent is below the transport's high-water mark; a
        ConnectionResetError when the connection is lost."""
        if self.transport.is_closing() and not self.lost:
            # Give the loop a turn to report the connection lost.
            await asyncio.sleep(0)
        while self.write_paused and not self.lost:
            self._drained = self.loop.create_future()
            await self._drained
        if self.lost:
            raise ConnectionResetError("Connection lost")

    def _wake_drain(self):
        drained, self._drained = self._drained, None
        if drained is not None and not drained.done():
            drained.set_result(None)

    def closed_event(self):
        """The Event the requests of this connection share, set once the client has gone. Made at
        the first request: a connection that never brings one (a slow or idle one) makes none."""
        if self.left is None:
            self.left = threading.Event()
            if self.peer_gone:
                self.left.set()
        return self.left

    def _peer_left(self):
        self.peer_gone = True
        if self.left is not None:
            self.left.set()
        if self._gone is not None and not self._gone.done():
            self._gone.set_result(None)

    def gone(self):
        """A future done once the client has gone away or closed its side."""
        if self._gone is None:
            self._gone = self.loop.create_future()
            if self.peer_gone:
                self._gone.set_result(None)
        return self._gone

    def _wake_writers(self):
        writers, self._writers = self._writers, []
        for event in writers:
            event.set()

    # -- writing from a handler's thread ---------------------------------------

    def write_from_thread(self, data, done):
        """On the loop: writes data and sets `done` once the client has taken
        enough of what waits to be sent (or is gone)."""
        if self.lost or self.transport.is_closing():
            done.set()
            return
        self.transport.write(data)
        if self.transport.get_write_buffer_size() < STREAM_BUFFER_BYTES and not self.write_paused:
            done.set()
        else:
            self._writers.append(done)


def _settle_waiter(waiter):
    if not waiter.done():
        waiter.set_result(None)


def _settle_room(body):
    if not body.room_wait.done():
        body.room_wait.set_result(None)


class _BodiesRoom:
    """The bytes that the bodies being received may hold together, taken as they grow and given
    back when they are whole (or given up). Each client (a credential, or all callers without one
    together) holds at most its share of them, so that one client's bodies cannot fill the room
    for the others. A body that finds no room waits: one under way before one yet to start, which
    wait in turn with the others of their client. The oldest body under way may always grow, and
    the oldest of each client within the room, so that bodies holding room while each waits for
    more still end: all together hold at most the limit and one body, a client its share and
    one body."""

    def __init__(self, limit, share=None, open_share=None):
        self.limit = limit
        self.share = share or limit
        self.open_share = open_share or self.share
        self.held = 0
        self._held_by = collections.Counter()  # client -> the bytes its bodies hold
        self._under_way = {}  # the bodies holding room, oldest first
        self._client_under_way = {}  # client -> its bodies holding room, oldest first
        self._growing = []  # (body, bytes, given) waiting to grow
        self._starting = collections.deque()  # the same, waiting to start
        self._starting_by = collections.Counter()  # client -> its bodies waiting to start

    def take(self, body, nbytes, given):
        """True when `nbytes` are taken for `body` now; else given() is called once they are."""
        if (body in self._under_way or not self._starting_by[body.client]) and self._may_take(body, nbytes):
            self._grant(body, nbytes)
            return True
        if body in self._under_way:
            self._growing.append((body, nbytes, given))
        else:
            self._starting.append((body, nbytes, given))
            self._starting_by[body.client] += 1
        return False

    def _may_take(self, body, nbytes):
        client = body.client
        share = self.share if client is not None else self.open_share
        within = self._held_by[client] + nbytes <= share
        if body in self._under_way:
            if next(iter(self._under_way)) is body:
                return True
            if self.held + nbytes > self.limit:
                return False
            return within or next(iter(self._client_under_way[client])) is body
        return within and self.held + nbytes <= self.limit

    def _grant(self, body, nbytes):
        self.held += nbytes
        body.held += nbytes
        self._held_by[body.client] += nbytes
        self._under_way[body] = None
        self._client_under_way.setdefault(body.client, {})[body] = None

    def give_back(self, body):
        """The body is whole or given up: what it held goes to those waiting."""
        client = body.client
        self._growing = [entry for entry in self._growing if entry[0] is not body]
        for entry in self._starting:
            if entry[0] is body:
                self._starting.remove(entry)
                self._drop_starting(client)
                break
        self._under_way.pop(body, None)
        mine = self._client_under_way.get(client)
        if mine is not None:
            mine.pop(body, None)
            if not mine:
                del self._client_under_way[client]
        self.held -= body.held
        left = self._held_by[client] - body.held
        if left:
            self._held_by[client] = left
        else:
            del self._held_by[client]
        body.held = 0
        waiting, self._growing = self._growing, []
        for entry in waiting:
            if self._may_take(entry[0], entry[1]):
                self._grant(entry[0], entry[1])
                entry[2]()
            else:
                self._growing.append(entry)
        if not self._starting:
            return
        # Those waiting to start, each client's in order: a client's first that fits goes on.
        before = collections.Counter()
        still = collections.deque()
        for entry in self._starting:
            waiter = entry[0]
            if not before[waiter.client] and self._may_take(waiter, entry[1]):
                self._drop_starting(waiter.client)
                self._grant(waiter, entry[1])
                entry[2]()
            else:
                before[waiter.client] += 1
                still.append(entry)
        self._starting = still

    def _drop_starting(self, client):
        left = self._starting_by[client] - 1
        if left:
            self._starting_by[client] = left
        else:
            del self._starting_by[client]


class _Body:
    """A request body as it arrives, in pieces: the first of at most BODY_STEP_BYTES, the others
    of BODY_PIECE_BYTES, each made when the one before is full and the room has it."""

    __slots__ = ("room", "client", "length", "done", "pieces", "view", "filled", "received", "held", "waiting",
                 "room_wait")

    def __init__(self, room, length, done, client=None):
        self.room = room
        self.client = client  # whose share of the room it takes
        self.length = length
        self.done = done
        self.pieces = []
        self.view = None  # of the piece being filled
        self.filled = 0  # bytes in that piece
        self.received = 0
        self.held = 0  # bytes taken from the room: the pieces' sizes, and the next one's once taken
        self.waiting = False  # waiting for room
        self.room_wait = done.get_loop().create_future()

    def _made(self):
        return sum(len(piece) for piece in self.pieces)

    def full(self):
        return self.view is None or self.filled == len(self.view)

    def take_room(self, given, nbytes=None):
        """Takes room for the next piece; False when it must wait (given(self) comes then)."""
        made = self._made()
        if nbytes is None:
            nbytes = min(self.length - made, BODY_PIECE_BYTES)
        if nbytes <= 0 or self.held > made:
            return True

        def granted():
            self.waiting = False
            given(self)
        if self.room.take(self, nbytes, granted):
            return True
        self.waiting = True
        return False

    def next_piece(self, least=0):
        """The next piece, as large as the room taken for it (at least `least` bytes, which only a
        read that comes between asking for a pause and its taking effect needs)."""
        made = self._made()
        size = min(max(self.held - made, least), self.length - made)
        if size <= 0:
            return
        if self.view is not None:
            self.view.release()
        piece = bytearray(size)
        self.pieces.append(piece)
        self.view = memoryview(piece)
        self.filled = 0

    def add(self, data):
        """Copies bytes that came before the body was set up (with the head) into its pieces."""
        at = 0
        while at < len(data):
            if self.full():
                self.next_piece(len(data) - at)
            n = min(len(data) - at, len(self.view) - self.filled)
            self.view[self.filled:self.filled + n] = data[at:at + n]
            self.filled += n
            self.received += n
            at += n

    def whole(self):
        """The body's pieces: all its bytes, or what came before it ended early."""
        if self.view is not None:
            self.view.release()
            self.view = None
        if self.pieces and self.filled < len(self.pieces[-1]):
            del self.pieces[-1][self.filled:]
        return self.pieces

    def give_back(self):
        self.waiting = False
        self.room.give_back(self)


class _WorkerPool:
    """Threads that run handlers, at most `size`, and a queue of at most `queued` jobs waiting for
    one (off_loop waits while it is full, and the connection waiting there is not read meanwhile).

    The handlers take the interpreter lock in turn with the event loop, and each thread that wants
    it delays the loop: only RUNNING_WORKERS threads are started for work as it comes. More are
    started only for threads that wait on something else: one that says so (a stream, for as
    long as it lasts; see waiting()), and, when no job has ended for STALLED_S while work waits
    (handlers waiting on a lock or on the network), one per job waiting. Threads are started
    without waiting for them to run: under load that wait would hold the event loop. Threads
    beyond a few end after a while without work; `release` is called on a thread that ends or has
    been idle for a while, to let go of what it holds for itself.

    Each job belongs to a client (a credential, or None for callers without one), and the clients
    take turns: the next free thread takes the oldest job of the next client in turn, whatever
    another has queued. A client has at most a share of the queue waiting (CLIENT_JOBS_SHARE of
    it, a caller without credentials OPEN_JOBS_SHARE) and at most half the threads running its
    jobs (streams included), so that no client fills either for the others."""

    def __init__(self, size, release, queued=MAX_QUEUED_JOBS):
        self._size = size
        self._release = release
        self._queued = queued
        # Half the threads (all of a pool no larger than the running ones) for one client's jobs.
        self._client_threads = max(size // 2, min(size, RUNNING_WORKERS))
        self._lock = threading.Lock()
        self._work = threading.Condition(self._lock)
        self._jobs = {}  # client -> its jobs waiting, oldest first
        self._turns = collections.deque()  # the clients with jobs waiting, in the order of their turns
        self._count = 0  # jobs waiting
        self._running = collections.Counter()  # client -> its jobs running
        self._threads = 0
        self._waiting = 0  # threads waiting for work
        self._elsewhere = 0  # threads running a job that waits on something else (see waiting())
        self._ended = 0  # jobs ended so far
        self._ended_seen = 0  # ... when the pool was last looked at for a stall
        self._stopped = False
        self._watching = False
        self._loop = None
        self._room_waiting = {}  # client -> (loop, future) of jobs waiting for room, in order

    def queued(self):
        return self._count

    def _client_jobs(self, client):
        return max(1, int(self._queued * (CLIENT_JOBS_SHARE if client is not None else OPEN_JOBS_SHARE)))

    def full(self, client=None):
        """True when no more jobs may wait: of all clients, or of `client`."""
        queue = self._jobs.get(client)
        return self._count >= self._queued or (queue is not None and len(queue) >= self._client_jobs(client))

    def room(self, loop, client=None):
        """On the loop: a future done once the queue has room for a job of `client` (in the order
        asked)."""
        waiter = loop.create_future()
        with self._lock:
            self._room_waiting.setdefault(client, collections.deque()).append((loop, waiter))
        return waiter

    def _give_room(self):
        """With the lock held, after a job left the queue: the first waiting for room of the first
        client that has room now is told."""
        if self._count >= self._queued:
            return
        for client in list(self._room_waiting):
            queue = self._jobs.get(client)
            if queue is not None and len(queue) >= self._client_jobs(client):
                continue
            waiting = self._room_waiting[client]
            while waiting:
                loop, waiter = waiting.popleft()
                try:
                    loop.call_soon_threadsafe(_settle_waiter, waiter)
                except RuntimeError:
                    continue  # its loop is closed
                break
            # The client told goes after the others next time.
            del self._room_waiting[client]
            if waiting:
                self._room_waiting[client] = waiting
            return

    def _runnable(self):
        """With the lock held: the jobs waiting that a thread may take now (their client is within
        its share of the threads)."""
        if len(self._jobs) == 1:
            client, queue = next(iter(self._jobs.items()))
            return min(len(queue), max(0, self._client_threads - self._running[client]))
        return sum(min(len(queue), max(0, self._client_threads - self._running[client]))
                   for client, queue in self._jobs.items())

    def _take(self):
        """With the lock held: (client, job) of the next client in turn within its share of the
        threads, or None."""
        for _ in range(len(self._turns)):
            client = self._turns.popleft()
            if self._running[client] >= self._client_threads:
                self._turns.append(client)
                continue
            queue = self._jobs[client]
            job = queue.popleft()
            self._count -= 1
            if queue:
                self._turns.append(client)
            else:
                del self._jobs[client]
            self._running[client] += 1
            return client, job
        return None

    def watch(self, loop):
        """On the loop: looks at the pool every STALLED_S while work waits (see grow_if_stalled)."""
        self._loop = loop
        if self._watching:
            return
        self._watching = True

        def look():
            if self.grow_if_stalled():
                loop.call_later(STALLED_S, look)
            else:
                self._watching = False
        loop.call_later(STALLED_S, look)

    def submit(self, job, client=None):
        """Queues job for `client`; True when it waits without a thread to take it (look at the pool
        again after STALLED_S with grow_if_stalled())."""
        start = False
        with self._lock:
            queue = self._jobs.get(client)
            if queue is None:
                queue = self._jobs[client] = collections.deque()
                self._turns.append(client)
            queue.append(job)
            self._count += 1
            if self._running[client] >= self._client_threads:
                # Taken once one of the client's running jobs ends.
                return False
            if self._runnable() <= self._waiting:
                self._work.notify()
            elif self._threads < self._size and self._threads - self._elsewhere - self._waiting < RUNNING_WORKERS:
                self._threads += 1
                start = True
            else:
                return True
        if start:
            _thread.start_new_thread(self._run, ())
        return False

    def grow_if_stalled(self):
        """Starts a thread per job waiting when no job has ended since the last look (the threads all
        wait on something); True while work still waits."""
        with self._lock:
            runnable = self._runnable() if self._count and not self._stopped else 0
            if not runnable:
                # Jobs held back for their client's share are taken as its running ones end.
                return False
            starting = 0
            if self._ended == self._ended_seen and not self._waiting:
                starting = min(runnable, self._size - self._threads)
                self._threads += starting
            self._ended_seen = self._ended
        for _ in range(starting):
            _thread.start_new_thread(self._run, ())
        return True

    @contextlib.contextmanager
    def waiting(self):
        """Around what a job spends waiting on something else (a stream's client, its producer): its
        thread does not count among the running ones, and work waiting gets a thread of its own."""
        start = False
        with self._lock:
            self._elsewhere += 1
            if self._count > self._waiting and self._threads < self._size and self._runnable():
                self._threads += 1
                start = True
        if start:
            _thread.start_new_thread(self._run, ())
        try:
            yield
        finally:
            with self._lock:
                self._elsewhere -= 1

    def stop(self):
        with self._lock:
            self._stopped = True
            self._jobs.clear()
            self._turns.clear()
            self._count = 0
            self._work.notify_all()

    def _ended_job(self, client):
        """With the lock held: a job of `client` has ended."""
        self._ended += 1
        left = self._running[client] - 1
        if left:
            self._running[client] = left
        else:
            del self._running[client]
        if left + 1 == self._client_threads and client in self._jobs and self._waiting:
            # Its jobs held back for its share may go on now.
            self._work.notify()

    def _run(self):
        ran = _NOBODY
        try:
            while True:
                idle = False
                with self._lock:
                    finished = ran is not _NOBODY
                    if finished:
                        self._ended_job(ran)
                        ran = _NOBODY
                    while True:
                        if (finished and self._count
                                and self._threads - self._elsewhere > RUNNING_WORKERS + self._waiting):
                            # Started for a stall that has passed: one fewer competes for the lock.
                            # The work left is watched for the next stall.
                            self._threads -= 1
                            loop = self._loop
                            if loop is not None:
                                try:
                                    loop.call_soon_threadsafe(self.watch, loop)
                                except RuntimeError:
                                    pass
                            return
                        taken = self._take()
                        if taken is not None:
                            break
                        if self._stopped:
                            self._threads -= 1
                            return
                        self._waiting += 1
                        woken = self._work.wait(WORKER_IDLE_S)
                        self._waiting -= 1
                        if not woken and not self._count:
                            if self._threads > SPARE_WORKERS:
                                self._threads -= 1
                                return
                            idle = True
                            break
                    if not idle:
                        ran, job = taken
                        if self._room_waiting:
                            self._give_room()
                if idle:
                    # A spare thread without work keeps nothing either (a database connection holds
                    # its page cache).
                    self._release()
                    continue
                job()
                job = None
        finally:
            self._release()


_NOBODY = object()


class HttpServer:
    """The relay's HTTP/1.1 server on listening sockets it is given.

    One event loop reads every request and writes every answer; handlers run
    on a pool of threads (health on the loop itself). Connections are
    bounded (beyond the bound nothing more is accepted until one closes),
    slow heads and bodies are dropped, and idle kept-alive connections are
    closed. run() serves until stop() is called from any thread.
    """

    def __init__(self, app, listeners, host_allowed=None, max_connections=settings.MAX_CONNECTIONS,
                 workers=settings.WORKER_THREADS, on_quiet=None):
        self.app = app
        self.listeners = list(listeners)
        self.port = self.listeners[0].getsockname()[1]
        self.host_allowed = host_allowed
        self.max_connections = max_connections
        self.on_quiet = on_quiet
        db = getattr(app, "db", None)
        self.pool = _WorkerPool(workers, db.release_thread if db is not None else (lambda: None))
        self._look_again = getattr(db, "look_again", None)
        # Work that answers given on the loop leave for after they are written (a stop runs it too).
        self.after_answers = AfterAnswers()
        self.bodies_room = _BodiesRoom(BODIES_ROOM_BYTES, CLIENT_BODIES_BYTES)
        self.small_room = _BodiesRoom(SMALL_BODIES_ROOM_BYTES, CLIENT_SMALL_BODIES_BYTES, OPEN_SMALL_BODIES_BYTES)
        self.loop = None
        self._connections = set()
        self._tasks = set()
        self._open = 0
        # Requests whose handlers run or whose answers are being written.
        self._handling = 0
        self._accepting = False
        self._stopping = None
        # Freed memory goes back to the system (on_quiet) a moment after the last request, and
        # after the last request with a large body has ended however many small ones come after.
        self._quiet = _Marks(self._give_back)
        self._after_large = _Marks(self._give_back)
        self._given_back_at = float("-inf")
        # Host fields found addressed to this relay: the same few come with every request.
        self._hosts_allowed = set()
        # Requests gone on in this turn of the loop, and those waiting for the next (see _turn()).
        self._turn_taken = 0
        self._turn_next = None
        self._turn_waiting = collections.deque()

    # -- running -----------------------------------------------------------------

    def run(self, on_serving=None):
        """Serves until stop(); on_serving is called once connections are accepted."""
        loop = self.loop = asyncio.new_event_loop()
        # Failures inside the loop are the connections' own (peers that vanish);
        # nothing is printed, so nothing from a request can leak to output.
        loop.set_exception_handler(lambda loop, context: None)
        try:
            self._stopping = loop.create_future()
            use_handler_threads(loop, self.pool)
            for listener in self.listeners:
                listener.setblocking(False)
            self._resume_accepting()
            if on_serving is not None:
                on_serving()
            loop.run_until_complete(self._stopping)
        finally:
            self._close_listeners()
            self.pool.stop()
            for conn in list(self._connections):
                conn.abort()
            tasks = [task for task in self._tasks if not task.done()]
            for task in tasks:
                task.cancel()
            if tasks:
                loop.run_until_complete(asyncio.wait(tasks, timeout=0.5))
            # One more turn, for the transports' own closing callbacks.
            loop.run_until_complete(asyncio.sleep(0))
            use_handler_threads(loop, None)
            loop.close()

    def stop(self):
        """Ends run(); safe from any thread."""
        loop = self.loop
        if loop is not None and not loop.is_closed():
            try:
                loop.call_soon_threadsafe(self._stop)
            except RuntimeError:
                pass

    def _stop(self):
        self._close_listeners()
        if self._stopping is not None and not self._stopping.done():
            self._stopping.set_result(None)

    def _close_listeners(self):
        for listener in self.listeners:
            if listener.fileno() >= 0:
                if self._accepting and self.loop is not None and not self.loop.is_closed():
                    self.loop.remove_reader(listener.fileno())
                listener.close()
        self._accepting = False

    # -- accepting -----------------------------------------------------------------

    def _resume_accepting(self):
        if self._accepting or (self._stopping is not None and self._stopping.done()):
            return
        self._accepting = True
        for listener in self.listeners:
            self.loop.add_reader(listener.fileno(), self._accept, listener)

    def _pause_accepting(self):
        if not self._accepting:
            return
        self._accepting = False
        for listener in self.listeners:
            self.loop.remove_reader(listener.fileno())

    def _accept(self, listener):
        for _ in range(ACCEPT_BATCH):
            if self._open >= self.max_connections:
                # Full: the rest wait in the listen queue until a connection closes.
                self._pause_accepting()
                return
            try:
                sock, _ = listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as exc:
                if exc.errno in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                    # Out of files for now: accept again once something was closed.
                    self._pause_accepting()
                    self.loop.call_later(0.1, self._resume_if_room)
                    return
                continue
            self._open += 1
            # Nagle's algorithm off: the pieces of an answer (a stream's head and each of its events)
            # on a kept-alive connection must not wait for the peer's delayed ACK. The transport does
            # it only for sockets that name their protocol, which accepted ones do not.
            try:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                pass
            task = self.loop.create_task(self._serve(sock))
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)

    def _resume_if_room(self):
        if self._open < self.max_connections:
            self._resume_accepting()

    def _connection_closed(self, conn):
        self._connections.discard(conn)
        if conn._counted:
            conn._counted = False
            self._release_slot()

    def _release_slot(self):
        self._open -= 1
        if not self._accepting and self._open < self.max_connections:
            self._resume_accepting()

    # -- one connection ----------------------------------------------------------

    async def _serve(self, sock):
        reader = Reader(limit=MAX_LINE_BYTES)
        conn = _Connection(self, reader)
        try:
            await self.loop.connect_accepted_socket(lambda: conn, sock)
        except (OSError, RuntimeError):
            sock.close()
            if conn._counted:
                conn._counted = False
                self._release_slot()
            return
        self._connections.add(conn)
        conn.arm(HEAD_TIMEOUT_S)
        try:
            pipelined = False
            while await self._exchange(conn, reader, pipelined):
                pipelined = bool(reader.buffer)
                if pipelined:
                    # The next request came with this one: the other connections, health's among
                    # them, have their turn first.
                    await asyncio.sleep(0)
                if not await self._answers_taken(conn):
                    break
                conn.await_next_request()
        except (ConnectionError, OSError, asyncio.IncompleteReadError, _HeadCutOff):
            pass
        except asyncio.CancelledError:
            conn.abort()
            raise
        except Exception as exc:  # noqa: BLE001 - last line of defence
            _report_internal_error("connection", "", exc)
        finally:
            if not conn.lost:
                # Whatever is still buffered goes out, unless the client will not take it.
                conn.arm(SEND_TIMEOUT_S)
                conn.transport.close()

    async def _turn(self):
        """Waits, when REQUESTS_PER_TURN requests went on in this turn of the loop already, for a
        later turn (in the order they came)."""
        if self._turn_next is None:
            self._turn_next = self.loop.call_soon(self._next_turn)
        if self._turn_taken < REQUESTS_PER_TURN and not self._turn_waiting:
            self._turn_taken += 1
            return
        waiter = self.loop.create_future()
        self._turn_waiting.append(waiter)
        await waiter

    def _next_turn(self):
        self._turn_next = None
        self._turn_taken = 0
        waiting = self._turn_waiting
        while waiting and self._turn_taken < REQUESTS_PER_TURN:
            waiter = waiting.popleft()
            if not waiter.done():
                waiter.set_result(None)
                self._turn_taken += 1
        if waiting or self._turn_taken:
            self._turn_next = self.loop.call_soon(self._next_turn)

    async def _answers_taken(self, conn):
        """Before the next request is read: while more than UNREAD_ANSWER_BYTES of the answers
        already given wait to be taken (in the relay's buffer or the system's), nothing more is read
        from the client; False, and the connection dropped, when they make no way for
        UNREAD_ANSWERS_S (a client that sends requests and never reads their answers)."""
        waited = 0.0
        pause = 0.02
        left = tcp.unsent_bytes(conn.transport)
        while left > UNREAD_ANSWER_BYTES:
            if conn.lost or waited >= UNREAD_ANSWERS_S:
                conn.abort()
                return False
            await asyncio.sleep(pause)
            waited += pause
            pause = min(2 * pause, 0.5)
            now = tcp.unsent_bytes(conn.transport)
            if now < left:
                waited = 0.0
            left = now
        return not conn.lost

    async def _read_line(self, reader):
        """One line of a head with its end, or None when the line is too long.
        A head the client cut off by closing its side is not answered (nobody
        would read the answer): _HeadCutOff ends the connection."""
        try:
            line = await reader.readuntil(b"\n")
        except asyncio.IncompleteReadError:
            raise _HeadCutOff()
        except asyncio.LimitOverrunError:
            return None
        return None if len(line) > MAX_LINE_BYTES else line

    async def _send(self, conn, data, timeout_s=SEND_TIMEOUT_S):
        conn.write(data)
        conn.arm(timeout_s)
        await conn.drain()
        conn.disarm()

    async def _refuse(self, conn, exchange, status, message):
        """An answer from the HTTP layer: the connection ends after it."""
        exchange.close = True
        await self._send(conn, exchange.error_answer(status, message))
        return False

    async def _exchange(self, conn, reader, pipelined=False):
        """Reads one request and answers it; True when the connection stays open for the next.
        A request sent before the answer to the one before it was read (`pipelined`) goes on to
        its handler in its turn (see _turn())."""
        exchange = _Exchange()
        line = await self._read_line(reader)
        if line is None:
            return await self._refuse(conn, exchange, 414, _phrase(414))
        if self.on_quiet is not None:
            self._quiet.note(self.loop)
        if self._look_again is not None:
            # What another program changed in the store before this request is read again.
            self._look_again()
        # -- the request line: METHOD TARGET HTTP/x.y, ended by CRLF
        request_line = str(line, "iso-8859-1")
        words = request_line.split()
        if not words:
            return False
        if not request_line.endswith("\r\n") or _CONTROL.search(request_line, 0, len(request_line) - 2):
            # A bare LF ends lines differently for different parsers; a control character has no place.
            return await self._refuse(conn, exchange, 400, "Bad request line")
        request_line = request_line[:-2]
        if len(words) >= 3:
            version = words[-1]
            if version == "HTTP/1.1":  # nearly every request
                number = (1, 1)
            else:
                match = _VERSION.fullmatch(version)
                if match is None:
                    return await self._refuse(conn, exchange, 400, "Bad request version (%r)" % version)
                number = int(match.group(1)), int(match.group(2))
                if not (1, 0) <= number < (2, 0):
                    return await self._refuse(conn, exchange, 505, "Invalid HTTP version (%s)" % version[5:])
            exchange.close = number < (1, 1)
            exchange.version = version
        if not 2 <= len(words) <= 3:
            return await self._refuse(conn, exchange, 400, "Bad request syntax (%r)" % request_line)
        method, target = words[:2]
        if len(words) == 2:
            # HTTP/0.9 is not served: answered at once (with a head it may not read) and closed.
            exchange.version = "HTTP/1.0"
            return await self._refuse(conn, exchange, 400, "HTTP/0.9 requests are not served")
        exchange.method = method
        if not target.startswith("/"):
            target = self._origin_form(target)
            if target is None:
                return await self._refuse(conn, exchange, 400,
                                          "the request target must be a path on this relay")
        if target.startswith("//"):
            target = "/" + target.lstrip("/")
        exchange.target = target

        # -- headers: the whole head at once where it has arrived, else line by line
        headers = _plain_head(reader)
        if headers is None:
            lines = []
            while True:
                line = await self._read_line(reader)
                if line is None:
                    return await self._refuse(conn, exchange, 431, "Line too long")
                if line == b"\r\n":
                    break
                if not line.endswith(b"\r\n"):
                    return await self._refuse(conn, exchange, 400, _BARE_LINE_END)
                if len(lines) >= MAX_HEADER_LINES:
                    return await self._refuse(conn, exchange, 431, "Too many headers")
                lines.append(line)
            headers = _head_fields(str(b"".join(lines)[:-2], "iso-8859-1"))
        if isinstance(headers, tuple):
            return await self._refuse(conn, exchange, *headers)
        exchange.headers = headers
        connection = headers.get("Connection", "").lower()
        if connection == "close":
            exchange.close = True
        elif connection == "keep-alive":
            exchange.close = False
        if method not in METHODS:
            return await self._refuse(conn, exchange, 501, "Unsupported method (%r)" % method)
        conn.disarm()

        # -- addressed to us?
        host = headers.get("Host")
        if host not in self._hosts_allowed:
            if self.host_allowed is not None and not self.host_allowed(host, self.port):
                # The body is not read, so the connection cannot carry another request.
                return await self._refuse(conn, exchange, 403,
                                          "this relay only answers requests addressed to it "
                                          "(127.0.0.1, localhost or [::1])")
            if len(self._hosts_allowed) < HOSTS_KEPT:
                self._hosts_allowed.add(host)

        # -- how the body is framed
        try:
            length = self._body_length(headers, exchange.version)
        except ApiError as err:
            return await self._refuse(conn, exchange, err.status, err.message)

        # -- the route, its caller and what it may be sent, from the head alone
        if self._cross_site(headers):
            return await self._refuse(conn, exchange, 403,
                                      "this relay does not answer requests made by other sites' pages")
        if target.startswith("/") and "?" not in target and "#" not in target:
            # A plain path, which is what urlsplit would make of it.
            path, query = target.lstrip("/"), {}
        else:
            split = urlsplit(target)
            path, query = split.path.lstrip("/"), parse_qs(split.query, keep_blank_values=True)
        route, params = self.app.router.resolve(method, path)
        if route is None:
            status, message = (405, "method not allowed") if params == "method" else (404, "not found")
            return await self._early_answer(conn, exchange, length,
                                            lambda: exchange.error_answer(status, message))
        if pipelined and not route.inline:
            await self._turn()
        request = Request(method, path, query, params, exchange.request_id, b"", headers, self.port,
                          conn.closed_event())
        try:
            if route.auth:
                self.app.authenticate(request)
            elif route.credentials is None:
                if length > OPEN_BODY_BYTES:
                    raise ApiError(413, "request body is too large")
            elif length > OPEN_BODY_BYTES:
                # Credentials the route checks itself: refused ones may send only a small body,
                # which the handler then refuses in its own words.
                route.credentials(request)
            else:
                self._credential_of(route, request)
            if length and headers.get("Content-Type", "").partition(";")[0].strip().lower() not in route.body_types:
                raise ApiError(415, "request body must be %s" % " or ".join(route.body_types))
        except Exception as exc:  # noqa: BLE001 - answered as the handler's own failures are
            return await self._early_answer(conn, exchange, length,
                                            lambda: self._failure(route, request, exchange, exc))
        # Its body and its jobs take the share of the credential it proved (or of callers without one).
        CLIENT.set(request.credential)

        # -- the body
        if length:
            if headers.get("Expect", "").lower() == "100-continue" and exchange.version >= "HTTP/1.1":
                conn.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            pieces = await conn.read_body(reader, length, request.credential)
            if sum(len(piece) for piece in pieces) != length:
                self._large_body_ended(length)
                return await self._refuse(conn, exchange, 400, "request body ended early")
            request.body_pieces = pieces

        # -- the handler
        request.alone = self._alone
        self._handling += 1
        exchange.handled = True
        try:
            if route.inline:
                answer = self._answer(route, request, exchange, conn)
            elif route.on_loop:
                request.after = self.after_answers
                answer = await self._answer_on_loop(route, request, exchange, conn)
            else:
                try:
                    answer = await off_loop(self._answer, route, request, exchange, conn)
                except Exception:  # noqa: BLE001 - the connection must not wait forever
                    answer = None
            if answer is None:
                return False
            if answer:
                conn.write(answer)
                # What the answer does not wait for runs once it is on its way.
                self.after_answers.run()
                if conn.write_paused or conn.transport.is_closing():
                    # The client has not taken it all yet (or is gone): wait for it, within bounds.
                    conn.arm(SEND_TIMEOUT_S)
                    await conn.drain()
                    conn.disarm()
            return not exchange.close and not conn.peer_gone
        finally:
            self._handled(exchange)
            self.after_answers.run()
            self._large_body_ended(length)

    def _large_body_ended(self, length):
        if length > SMALL_BODY_BYTES and self.on_quiet is not None:
            self._after_large.note(self.loop)

    async def _early_answer(self, conn, exchange, length, answer):
        """The answer that answer() makes, given from the head: a body it leaves unread ends the
        connection."""
        if length:
            exchange.close = True
        answer = answer()
        if answer is None:
            return False
        await self._send(conn, answer)
        return not exchange.close and not conn.peer_gone

    def _origin_form(self, target):
        """The path and query of an absolute-form target naming this relay; None for one naming
        another host or any other form. An asterisk is left to routing, which knows no such path."""
        if target == "*":
            return target
        try:
            split = urlsplit(target)
        except ValueError:
            return None
        if split.scheme.lower() not in ("http", "https") or not split.netloc or not self._names_us(split.netloc):
            return None
        return "/" + split.path.lstrip("/") + ("?" + split.query if split.query else "")

    def _names_us(self, authority):
        if self.host_allowed is not None:
            return self.host_allowed(authority, self.port)
        return authority.lower() in ("127.0.0.1:%d" % self.port, "localhost:%d" % self.port)

    def _cross_site(self, headers):
        """True for a request a web page made from another origin: its browser says so in
        Sec-Fetch-Site, or names the page's origin in Origin (programs send neither)."""
        if headers.get("Sec-Fetch-Site", "").strip().lower() == "cross-site":
            return True
        origins = headers.get_all("Origin")
        if not origins:
            return False
        if len(origins) > 1:
            return True
        try:
            split = urlsplit(origins[0].strip())
        except ValueError:
            return True
        return split.scheme != "http" or split.path or split.query or not self._names_us(split.netloc)

    @staticmethod
    def _credential_of(route, request):
        """For a small request to a route that checks its credentials itself: which one it proved,
        to take that one's share. One it did not prove is left for the handler to refuse in its own
        words, and the request is taken as a caller's without credentials."""
        try:
            route.credentials(request)
        except Exception:  # noqa: BLE001 - the handler checks again and answers
            request.user = None
            request.credential = None

    @staticmethod
    def _body_length(headers, version):
        codings = headers.get_all("Transfer-Encoding")
        lengths = headers.get_all("Content-Length") or []
        if codings:
            if (len(codings) == 1 and codings[0].strip().lower() == "chunked" and not lengths
                    and version != "HTTP/1.0"):
                raise ApiError(411, "request body needs a Content-Length")
            # Anything else (identity, a list, several fields, a Content-Length beside it): where
            # the body ends is read differently by different parsers.
            raise ApiError(400, "request has a Transfer-Encoding this relay cannot frame")
        if len(lengths) > 1:
            # Which one frames the body is ambiguous, and a proxy in front may
            # have picked the other: the request cannot be read safely.
            raise ApiError(400, "request has more than one Content-Length header")
        text = lengths[0].strip() if lengths else ""
        if not text:
            return 0
        # Digits only: int() would also take "+5", "-0" and "1_000".
        if not text.isdigit() or not text.isascii():
            raise ApiError(400, "invalid Content-Length")
        length = int(text)
        if length > MAX_BODY_BYTES:
            raise ApiError(413, "request body is too large")
        return length

    def _handled(self, exchange):
        if exchange.handled:
            exchange.handled = False
            self._handling -= 1

    def _alone(self):
        """True when the request asking is the only one the server is handling and no body is
        on its way in: holding the loop for it makes nobody else wait (but for a request whose
        head is still arriving)."""
        return self._handling == 1 and self.bodies_room.held == 0 and self.small_room.held == 0

    # -- answers ---------------------------------------------------------------------

    def _answer(self, route, request, exchange, conn):
        """Runs the handler and returns the answer's bytes, b"" when it was
        written already (a stream), or None when the connection just closes."""
        try:
            result = route.handler(request)
        except Exception as exc:  # noqa: BLE001 - answered below
            return self._failure(route, request, exchange, exc)
        if isinstance(result, StreamingAnswer):
            return b"" if self._stream(result, request, exchange, conn) else None
        return self._answer_bytes(route, request, exchange, result)

    async def _answer_on_loop(self, route, request, exchange, conn):
        """_answer for a coroutine handler, on the loop (sessions are kept in memory: checking one
        reads the store only after a change)."""
        try:
            result = await route.handler(request)
        except Exception as exc:  # noqa: BLE001 - answered below
            return self._failure(route, request, exchange, exc)
        if isinstance(result, StreamingAnswer):
            return b"" if await self._stream_on_loop(result, request, exchange, conn) else None
        return self._answer_bytes(route, request, exchange, result)

    @staticmethod
    def _failure(route, request, exchange, exc):
        if isinstance(exc, ApiError):
            return exchange.error_answer(exc.status, exc.message)
        if isinstance(exc, (BrokenPipeError, ConnectionResetError)):
            return None
        _report_internal_error(request.method, route.regex.pattern, exc)
        return exchange.error_answer(500, "internal relay error")

    @staticmethod
    def _answer_bytes(route, request, exchange, result):
        """A handler's whole answer as bytes, or None when the connection just closes."""
        try:
            if result is STREAMED:
                return None
            if isinstance(result, RawAnswer):
                return exchange.raw_answer(result)
            if isinstance(result, JsonAnswer):
                return exchange.json_answer(result.status, result.payload, result.headers)
            if isinstance(result, tuple):
                status, payload = result
            else:
                status, payload = 200, result
            return exchange.json_answer(status, payload)
        except Exception as exc:  # noqa: BLE001 - an answer that cannot be written
            _report_internal_error(request.method, route.regex.pattern, exc)
            exchange.close = True
            return exchange.error_answer(500, "internal relay error")

    def _stream(self, answer, request, exchange, conn):
        """Writes a streaming answer from the handler's thread; True when the
        connection can carry another request after it."""
        fields, chunked = self._stream_fields(answer, exchange)
        try:
            self.loop.call_soon_threadsafe(self._handled, exchange)
        except RuntimeError:
            pass  # the relay is stopping: the first send says so
        taken = threading.Event()

        def send(data):
            taken.clear()
            try:
                self.loop.call_soon_threadsafe(conn.write_from_thread, data, taken)
            except RuntimeError:
                return False  # the relay is stopping
            if not taken.wait(answer.send_timeout_s):
                self.loop.call_soon_threadsafe(conn.abort)
                return False
            return not conn.lost

        chunks = answer.chunks
        complete = False
        try:
            with self.pool.waiting():
                complete = self._send_chunks(answer, request, exchange, fields, chunked, send)
        except Exception as exc:  # noqa: BLE001 - a producer that failed half-way
            _report_internal_error(request.method, request.path, exc)
            try:
                self.loop.call_soon_threadsafe(conn.abort)
            except RuntimeError:
                pass
        finally:
            close = getattr(chunks, "close", None)
            if close is not None:
                close()
        return complete and not exchange.close

    @staticmethod
    def _send_chunks(answer, request, exchange, fields, chunked, send):
        """The stream's head and chunks, each sent once the client took enough of the one before;
        True when it was sent whole."""
        if not send(HttpServer._head_and_first(answer, exchange, fields, chunked)):
            return False
        for data in answer.chunks:
            if request.closed.is_set():
                return False
            if data and not send(b"%x\r\n%s\r\n" % (len(data), data) if chunked else data):
                return False
        return not chunked or send(b"0\r\n\r\n")

    async def _stream_on_loop(self, answer, request, exchange, conn):
        """Writes a streaming answer whose chunks come from an asynchronous
        iterable, on the loop; True when the connection can carry another
        request after it. A client that goes away cancels the wait for the
        next chunk."""
        fields, chunked = self._stream_fields(answer, exchange)
        self._handled(exchange)
        chunks = answer.chunks
        # The head (with what is ready of the answer) leaves now, not on the pump's first turn.
        conn.write(self._head_and_first(answer, exchange, fields, chunked))
        pump = self.loop.create_task(self._pump(answer, chunked, conn))
        gone = conn.gone()
        try:
            await asyncio.wait((pump, gone), return_when=asyncio.FIRST_COMPLETED)
        finally:
            if not pump.done():
                pump.cancel()
                await asyncio.wait((pump,))
            await chunks.aclose()
        if pump.cancelled() or pump.exception() is not None:
            if not pump.cancelled() and not isinstance(pump.exception(), (ConnectionError, OSError)):
                _report_internal_error(request.method, request.path, pump.exception())
            conn.abort()
            return False
        return pump.result() and not exchange.close and not conn.peer_gone

    async def _pump(self, answer, chunked, conn):
        conn.arm(answer.send_timeout_s)
        await conn.drain()
        conn.disarm()
        async for data in answer.chunks:
            if data:
                await self._send(conn, b"%x\r\n%s\r\n" % (len(data), data) if chunked else data,
                                 answer.send_timeout_s)
        if chunked:
            await self._send(conn, b"0\r\n\r\n", answer.send_timeout_s)
        return True

    @staticmethod
    def _head_and_first(answer, exchange, fields, chunked):
        head = exchange.head(answer.status, fields)
        first = answer.first
        if not first:
            return head
        return head + (b"%x\r\n%s\r\n" % (len(first), first) if chunked else first)

    @staticmethod
    def _stream_fields(answer, exchange):
        """The head's fields of a streaming answer, and whether it is sent in chunks:
        HTTP/1.1 clients get chunks; an HTTP/1.0 client reads until close."""
        chunked = exchange.version != "HTTP/1.0"
        fields = list(answer.headers)
        if chunked:
            fields.append(("Transfer-Encoding", "chunked"))
        else:
            fields.append(("Connection", "close"))
            exchange.close = True
        fields.append(("X-Request-Id", exchange.request_id))
        return fields, chunked

    # -- giving memory back ------------------------------------------------------------

    def _give_back(self):
        """Off the loop (with a large heap it can take a while): freed memory goes back to the
        system; once only when both kinds of marks fall at the same moment."""
        now = self.loop.time()
        if now - self._given_back_at < GIVE_BACK_APART_S:
            return
        self._given_back_at = now
        _thread.start_new_thread(self.on_quiet, ())


class _Marks:
    """Calls `action` on the loop once at each of `_QUIET_MARKS` after the last note(); a note
    before the last mark starts them over."""

    def __init__(self, action):
        self._action = action
        self._loop = None
        self._last = 0.0
        self._timer = None
        self._stage = 0

    def note(self, loop):
        self._loop = loop
        self._last = loop.time()
        if self._timer is not None and self._stage == 0:
            return  # the first mark's timer looks at the time again
        if self._timer is not None:
            self._timer.cancel()
        self._stage = 0
        self._timer = loop.call_later(_QUIET_MARKS[0], self._check)

    def _check(self):
        left = self._last + _QUIET_MARKS[self._stage] - self._loop.time()
        if left <= 0:
            self._action()
            self._stage += 1
            if self._stage == len(_QUIET_MARKS):
                self._timer = None
                return
            left = self._last + _QUIET_MARKS[self._stage] - self._loop.time()
        self._timer = self._loop.call_later(max(0.0, left), self._check)


class _HeadCutOff(Exception):
    pass


class Headers:
    """A request's header fields as the usual head has them, read with what handlers ask of a
    parsed head: get (case-insensitive, the first field of a name), get_all, items."""

    __slots__ = ("_fields", "_first")

    def __init__(self, fields):
        self._fields = fields
        first = {}
        for name, value in fields:
            first.setdefault(name.lower(), value)
        self._first = first

    def get(self, name, default=None):
        return self._first.get(name.lower(), default)

    def __getitem__(self, name):
        return self._first.get(name.lower())

    def __contains__(self, name):
        return name.lower() in self._first

    def get_all(self, name, failobj=None):
        name = name.lower()
        found = [value for field, value in self._fields if field.lower() == name]
        return found or failobj

    def items(self):
        return list(self._fields)

    def keys(self):
        return [name for name, _ in self._fields]

    def values(self):
        return [value for _, value in self._fields]

    def __iter__(self):
        return iter(self.keys())

    def __len__(self):
        return len(self._fields)


_HEAD_END = b"\r\n\r\n"
_FIELD_NAME = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
_VERSION = re.compile(r"HTTP/([0-9])\.([0-9])")
# What no line of a head may hold but the CRLF that ends it: a control character (but a tab), a
# CR or LF among them. Parsers differ on where such a line or field ends.
_CONTROL = re.compile(r"[\x00-\x08\x0a-\x1f\x7f]")
_BARE_LINE_END = "a line of the head does not end with CRLF"


def _plain_head(reader):
    """The header fields of a request whose whole head has arrived (within the bounds), taken
    from the reader at once, or (status, message) for a head that is refused; None when the head
    has not arrived whole, which is then read line by line."""
    buffer = reader.buffer
    if buffer[:2] == b"\r\n":
        del buffer[:2]
        reader.taken()
        return Headers([])
    end = buffer.find(_HEAD_END, 0, MAX_HEADER_LINES * 256)
    if end < 0:
        return None
    text = bytes(buffer[:end]).decode("iso-8859-1")
    del buffer[:end + 4]
    reader.taken()
    return _head_fields(text)


def _head_fields(text):
    """The header fields of a head's field lines (`text`, CRLF between them), or (status, message)
    when they are refused: a control character, a bare CR or LF, a line that is not
    "Name: value" (blanks before the colon, a folded line), too many lines, or two Host fields
    (which one names the relay differs between parsers)."""
    if not text:
        return Headers([])
    if _CONTROL.search(text.replace("\r\n", "")):
        return 400, "a header line holds a control character, or a CR or LF not ending it"
    lines = text.split("\r\n")
    if len(lines) > MAX_HEADER_LINES:
        return 431, "Too many headers"
    fields = []
    hosts = 0
    for line in lines:
        name, colon, value = line.partition(":")
        if not colon or not _FIELD_NAME.fullmatch(name):
            return 400, "invalid header line"
        if len(name) == 4 and name.lower() == "host":
            hosts += 1
        fields.append((name, value.lstrip(" \t")))
    if hosts > 1:
        return 400, "request has more than one Host field"
    return Headers(fields)


def _report_internal_error(method, where, exc):
    sys.stderr.write("relay: internal error in %s %s: %s\n" % (method, where, type(exc).__name__))
    sys.stderr.flush()
