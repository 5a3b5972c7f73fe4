"""The HTTP/1.1 client the lanes are called with, on the relay's event loop.

Connections to each host (plain on loopback, TLS with the system's
certificates and the host name checked elsewhere) are kept open and reused:
at most MAX_PER_HOST at once per host (more requests wait for one to come
free), each closed after KEEPALIVE_S unused. A request is written in one
send; its answer is read as it arrives (Content-Length, chunked or until the
connection closes), a stream passed on piece by piece. Redirects are
answers like any other (nothing is followed). A head is bounded in size;
what the body may hold is bounded by whoever reads it.

Time-outs are deadlines on the connection, checked by one timer per
connection that is moved only when it fires early: a request on a kept
connection sets no timer of its own.

A request that finds its reused connection closed by the host before any
byte of the answer came goes once more on a new connection (the host closed
an idle connection as the request went out, so it did not take it); any
other failure is the caller's to handle: a request is never sent twice once
the host may have acted on it.

Why a client of its own: Debian's asyncio HTTP client, python3-aiohttp (3.8,
with its C parser), measured against this one on loopback by
benchmarks/upstream_client.py on the system's interpreter (five runs on a
machine at load 19-34): a request with a 1 KiB answer costs the relay 53-86 us
of processor time here and 294-587 us through aiohttp (p50 0.07-0.13 ms
against 0.37-0.60 ms); 50 requests at once, 2,600-10,900 a second against
960-2,100; a stream of 50 events 300-420 us against 370-670 us; and
importing aiohttp adds about 12 MiB resident to the relay. Nor is it on a
fresh machine: of Python's packages scripts/setup installs python3-regex and
python3-uvloop, not python3-aiohttp, and a version manager's interpreter
does not see Debian's packages.
"""

import asyncio
import collections
import ssl

from relay import tcp

MAX_PER_HOST = 100
KEEPALIVE_S = 15
# Most bytes of an answer's head, and of one line of a chunked body's framing.
MAX_HEAD_BYTES = 64 * 1024
MAX_HEADERS = 100
MAX_FRAMING_LINE = 4096
# Reading from the socket pauses while this much waits for the reader.
BUFFER_BYTES = 1024 * 1024

_HEAD_END = b"\r\n\r\n"


class ClientError(Exception):
    """A request that got no usable answer: the connection failed or the host broke HTTP."""


class Disconnected(ClientError):
    """The host closed the connection (or reset it) before the answer was whole."""


class TlsFailed(ClientError):
    def __init__(self, reason):
        super().__init__("TLS failed (%s)" % reason)
        self.reason = reason


class Target:
    """Where requests go: parsed once per endpoint."""

    __slots__ = ("scheme", "host", "port", "path", "host_header", "key")

    def __init__(self, scheme, host, port, path):
        self.scheme = scheme
        self.host = host
        self.port = port
        self.path = path or "/"
        default = 443 if scheme == "https" else 80
        name = "[%s]" % host if ":" in host else host
        self.host_header = name if port == default else "%s:%d" % (name, port)
        self.key = (scheme, host, port)


def _tls_context():
    context = ssl.create_default_context()
    context.set_alpn_protocols(["http/1.1"])
    return context


class _Connection(asyncio.Protocol):
    """One connection to a host, carrying one request at a time. While an
    answer is read it is also the answer: its head, then its body through
    read()."""

    def __init__(self, pool, target):
        self.pool = pool
        self.loop = pool.loop
        self.target = target
        self.transport = None
        self.reused = False
        self.closed = False
        self.idle_since = None
        # The answer being read.
        self._buffer = bytearray()
        self._head_done = False
        self.status = None
        self.headers = {}
        self.keep = False
        self._framing = None  # "length", "chunked", "close"
        self._left = 0  # bytes of body (length) or of the current chunk still to come
        self._chunk_state = "size"
        self._body = collections.deque()
        self._body_size = 0
        self._complete = False
        self._got_any = False
        self._error = None
        self._waiter = None
        self._paused = False
        # Deadline of the current step (monotonic loop time) or None, and the timer that checks it.
        self._deadline = tcp.Deadline(self.loop)

    # -- protocol events ------------------------------------------------------

    def connection_made(self, transport):
        self.transport = transport
        tcp.set_option(transport, tcp.QUICKACK, 1)

    def data_received(self, data):
        if self.idle_since is not None:
            # Bytes nobody asked for: the connection cannot carry another request.
            self._drop()
            return
        if self._complete:
            # More than the answer framed: whatever it is, the connection is not used again.
            self.keep = False
            return
        self._got_any = True
        try:
            if not self._head_done:
                self._buffer.extend(data)
                if self._parse_head():
                    data, self._buffer = bytes(self._buffer), bytearray()
                else:
                    data = b""  # the rest of the head is still to come
            if data:
                self._feed_body(data)
        except ClientError as exc:
            self.transport.abort()
            self._fail(exc)
            return
        if not self._complete:
            # A host on this machine that writes an answer's head and body apart without TCP_NODELAY
            # holds the body until the head is acknowledged; acknowledged at once, it does not wait.
            # An answer that came whole needs no acknowledgement before the host's next write.
            tcp.set_option(self.transport, tcp.QUICKACK, 1)
        if self._head_done:
            self._wake()

    def eof_received(self):
        self._ended()
        return False

    def connection_lost(self, exc):
        self.closed = True
        self._deadline.close()
        self.pool._lost(self)
        # Last: the request waiting for the answer goes on from here.
        self._ended(exc)

    def _ended(self, exc=None):
        if self.idle_since is not None:
            self._drop()
            return
        if self._complete:
            return
        if self._head_done and self._framing == "close":
            self._complete = True
            self.keep = False
            self._wake()
            return
        if isinstance(exc, ssl.SSLError):
            self._fail(TlsFailed(getattr(exc, "reason", None) or "handshake"))
        else:
            self._fail(Disconnected("the host closed the connection"))

    # -- the answer's head and framing ---------------------------------------

    def _parse_head(self):
        while True:
            end = self._buffer.find(_HEAD_END)
            if end < 0:
                if len(self._buffer) > MAX_HEAD_BYTES:
                    raise ClientError("the answer's head is too large")
                return False
            if end > MAX_HEAD_BYTES:
                raise ClientError("the answer's head is too large")
            lines = bytes(self._buffer[:end]).decode("latin-1").split("\r\n")
            del self._buffer[:end + 4]
            version, _, rest = lines[0].partition(" ")
            code = rest[:3]
            if not version.startswith("HTTP/1.") or len(code) != 3 or not code.isdigit():
                raise ClientError("the answer is not HTTP/1.x")
            status = int(code)
            if len(lines) > MAX_HEADERS + 1:
                raise ClientError("the answer has too many headers")
            headers = {}
            lengths = set()
            for line in lines[1:]:
                name, colon, value = line.partition(":")
                if not colon or not name or name != name.strip():
                    raise ClientError("the answer has a malformed header")
                name = name.lower()
                value = value.strip()
                if name == "content-length":
                    lengths.add(value)
                headers.setdefault(name, value)
            if 100 <= status < 200:
                if status == 101:
                    raise ClientError("the host switched protocols")
                continue  # an interim answer: the real one follows
            break
        self.status = status
        self.headers = headers
        self._head_done = True
        keep = version != "HTTP/1.0"
        connection = headers.get("connection", "").lower()
        if "close" in connection:
            keep = False
        elif "keep-alive" in connection:
            keep = True
        transfer = headers.get("transfer-encoding", "").lower()
        if status in (204, 304):
            self._framing, self._left = "length", 0
        elif transfer:
            if transfer.split(",")[-1].strip() != "chunked":
                keep = False
                self._framing = "close"
            else:
                self._framing = "chunked"
        elif lengths:
            if len(lengths) > 1 or not next(iter(lengths)).isdigit():
                raise ClientError("the answer's Content-Length is invalid")
            self._framing, self._left = "length", int(next(iter(lengths)))
        else:
            keep = False
            self._framing = "close"
        self.keep = keep
        if self._framing == "length" and self._left == 0:
            self._complete = True
        return True

    def _feed_body(self, data):
        framing = self._framing
        if framing == "close":
            self._push(data)
        elif framing == "length":
            if len(data) > self._left:
                raise ClientError("the host sent more than its Content-Length")
            self._left -= len(data)
            self._push(data)
            if self._left == 0:
                self._complete = True
        else:
            self._feed_chunked(data)

    def _feed_chunked(self, data):
        pending = self._buffer
        if pending:
            # The start of a framing line came with the last piece.
            pending.extend(data)
            data = bytes(pending)
            pending.clear()
        at, size = 0, len(data)
        while at < size:
            if self._chunk_state == "data":
                take = min(self._left, size - at)
                self._push(data if take == size else data[at:at + take])
                at += take
                self._left -= take
                if not self._left:
                    self._chunk_state = "data_end"
                continue
            # A framing line: a chunk's size, the line end after its data, or a trailer.
            end = data.find(b"\r\n", at, at + MAX_FRAMING_LINE + 2)
            if end < 0:
                if size - at > MAX_FRAMING_LINE:
                    raise ClientError("the answer's chunk framing is malformed")
                pending.extend(data[at:])
                return
            line = data[at:end]
            at = end + 2
            state = self._chunk_state
            if state == "size":
                digits = line.split(b";", 1)[0].strip()
                if not digits or len(digits) > 16 or digits.strip(b"0123456789abcdefABCDEF"):
                    raise ClientError("the answer's chunk framing is malformed")
                self._left = int(digits, 16)
                self._chunk_state = "data" if self._left else "trailer"
            elif state == "data_end":
                if line:
                    raise ClientError("the answer's chunk framing is malformed")
                self._chunk_state = "size"
            elif not line:  # the end of the trailers, and of the answer
                self._complete = True
                if at < size:
                    self.keep = False  # more than the answer: the connection is not used again
                return

    def _push(self, data):
        if data:
            self._body.append(data)
            self._body_size += len(data)
            if self._body_size > BUFFER_BYTES and not self._paused:
                self._paused = True
                self.transport.pause_reading()

    # -- waiting --------------------------------------------------------------

    def _wake(self):
        waiter, self._waiter = self._waiter, None
        if waiter is not None and not waiter.done():
            waiter.set_result(None)

    def _fail(self, exc):
        if self._error is None:
            self._error = exc
        self.keep = False
        waiter, self._waiter = self._waiter, None
        if waiter is not None and not waiter.done():
            waiter.set_exception(exc)

    async def _wait(self):
        if self._error is not None:
            raise self._error
        self._waiter = self.loop.create_future()
        await self._waiter

    def _arm(self, seconds):
        self._deadline.arm(seconds, self._timed_out)

    def _timed_out(self):
        self.transport.abort()
        self._fail(asyncio.TimeoutError())

    # -- the request ------------------------------------------------------------

    async def request(self, data, timeout_s):
        """Sends one request (its bytes whole) and waits for the answer's head."""
        self.idle_since = None
        self._head_done = False
        self._complete = False
        self._got_any = False
        self.status = None
        self._chunk_state = "size"
        self._buffer.clear()
        self._error = None
        self._arm(timeout_s)
        self.transport.write(data)
        while not self._head_done:
            await self._wait()
        return self

    def header(self, name):
        return self.headers.get(name)

    def at_eof(self):
        return self._complete and not self._body

    async def read(self, limit, timeout_s):
        """Up to `limit` bytes of the body as they come; b"" at its end."""
        while not self._body:
            if self._complete:
                return b""
            self._arm(timeout_s)
            await self._wait()
        piece = self._body.popleft()
        if len(piece) > limit:
            self._body.appendleft(piece[limit:])
            piece = piece[:limit]
        self._body_size -= len(piece)
        if self._paused and self._body_size <= BUFFER_BYTES // 2:
            self._paused = False
            self.transport.resume_reading()
        return piece

    def release(self):
        """The request is over: a connection whose answer was read whole goes back to the pool,
        any other is closed (the host sees the request end)."""
        self._deadline.disarm()
        if self.closed:
            return
        if self._complete and not self._body and self.keep and self._error is None:
            self.pool._put_back(self)
        else:
            self._drop()

    def _drop(self):
        self.keep = False
        self._deadline.disarm()
        if self.transport is not None and not self.closed:
            self.transport.abort()


class Pool:
    """The kept connections of one event loop, per host."""

    def __init__(self, loop, max_per_host=MAX_PER_HOST, keepalive_s=KEEPALIVE_S):
        self.loop = loop
        self.max_per_host = max_per_host
        self.keepalive_s = keepalive_s
        self._idle = {}  # host key -> deque of idle connections, the most recent last
        self._open = collections.Counter()  # host key -> connections open or opening
        self._waiting = {}  # host key -> deque of futures waiting for room
        self._sweep = None
        self._tls = None

    async def send(self, target, data, timeout_s):
        """The answer's head of one request (the connection, read on with read() and let go with
        release()). Waiting for a connection and for the head is bounded by timeout_s."""
        deadline = self.loop.time() + timeout_s
        conn = await self._acquire(target, deadline)
        try:
            return await conn.request(data, max(0.0, deadline - self.loop.time()))
        except Disconnected:
            conn.release()
            if not conn.reused or conn._got_any:
                raise
        except BaseException:
            conn.release()
            raise
        # A kept connection the host closed before any of the answer: once more, on a new one.
        conn = await self._acquire(target, deadline, fresh=True)
        try:
            return await conn.request(data, max(0.0, deadline - self.loop.time()))
        except BaseException:
            conn.release()
            raise

    async def _acquire(self, target, deadline, fresh=False):
        key = target.key
        idle = self._idle.get(key)
        now = self.loop.time()
        while idle and not fresh:
            conn = idle.pop()
            if not conn.closed and now - conn.idle_since < self.keepalive_s:
                conn.reused = True
                conn.idle_since = None
                return conn
            conn._drop()
        while self._open[key] >= self.max_per_host:
            if idle:  # room is made by closing the one unused longest
                idle.popleft()._drop()
                continue
            waiter = self.loop.create_future()
            self._waiting.setdefault(key, collections.deque()).append(waiter)
            try:
                await asyncio.wait_for(waiter, max(0.0, deadline - self.loop.time()))
            finally:
                waiters = self._waiting.get(key)
                if waiters is not None and waiter in waiters:
                    waiters.remove(waiter)
            idle = self._idle.get(key)
            while idle and not fresh:
                conn = idle.pop()
                if not conn.closed:
                    conn.reused = True
                    conn.idle_since = None
                    return conn
        self._open[key] += 1
        try:
            return await asyncio.wait_for(self._connect(target), max(0.0, deadline - self.loop.time()))
        except BaseException:
            self._closed(key)
            raise

    async def _connect(self, target):
        tls = None
        if target.scheme == "https":
            if self._tls is None:
                self._tls = _tls_context()
            tls = self._tls
        try:
            _, conn = await self.loop.create_connection(
                lambda: _Connection(self, target), target.host, target.port, ssl=tls,
                server_hostname=target.host if tls else None)
        except ssl.SSLError as exc:
            raise TlsFailed(getattr(exc, "reason", None) or "handshake") from None
        return conn

    def _put_back(self, conn):
        conn.idle_since = self.loop.time()
        conn.reused = False
        self._idle.setdefault(conn.target.key, collections.deque()).append(conn)
        self._wake_one(conn.target.key)
        if self._sweep is None:
            self._sweep = self.loop.call_later(self.keepalive_s, self._close_stale)

    def _lost(self, conn):
        idle = self._idle.get(conn.target.key)
        if idle and conn in idle:
            idle.remove(conn)
        self._closed(conn.target.key)

    def _closed(self, key):
        self._open[key] -= 1
        if self._open[key] <= 0:
            del self._open[key]
        self._wake_one(key)

    def _wake_one(self, key):
        waiters = self._waiting.get(key)
        while waiters:
            waiter = waiters.popleft()
            if not waiter.done():
                waiter.set_result(None)
                break
        if waiters is not None and not waiters:
            del self._waiting[key]

    def _close_stale(self):
        self._sweep = None
        now = self.loop.time()
        left = False
        for idle in self._idle.values():
            while idle and now - idle[0].idle_since >= self.keepalive_s:
                idle.popleft()._drop()
            left = left or bool(idle)
        if left:
            self._sweep = self.loop.call_later(self.keepalive_s / 2, self._close_stale)

    def close(self):
        for idle in self._idle.values():
            for conn in list(idle):
                conn._drop()
        self._idle.clear()
        if self._sweep is not None:
            self._sweep.cancel()
            self._sweep = None


_pools = {}


def pool():
    """The running loop's pool, made on first use."""
    loop = asyncio.get_running_loop()
    found = _pools.get(loop)
    if found is None:
        # The pools of loops that have ended go with them.
        for ended in [other for other in _pools if other.is_closed()]:
            del _pools[ended]
        found = _pools[loop] = Pool(loop)
    return found


def close_pool():
    """Closes the running loop's kept connections; called by the loop's owner as the loop ends (asyncio
    tells nobody), so no transport outlives its loop."""
    found = _pools.pop(asyncio.get_running_loop(), None)
    if found is not None:
        found.close()
