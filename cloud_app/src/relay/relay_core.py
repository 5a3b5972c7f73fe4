"""HTTP plumbing of the local relay: routing table, request parsing, the one
error envelope, the one bearer check and small shared helpers.

Endpoint modules only register handlers here; they never touch sockets
except the event stream, which writes its own framing.
"""

import _thread
import datetime
import http.server
import json
import math
import os
import re
import secrets
import select
import socket
import sys
import threading
import time
from urllib.parse import parse_qs, unquote, urlsplit

import relay_settings

# Upper bound of a request body. Terminal uploads carry batches of captured
# output (a failed batch is re-sent together with newer chunks) and an
# orchestrated run sends its whole output in one chunk, so this is generous,
# but it keeps one request from exhausting memory.
MAX_BODY_BYTES = 64 * 1024 * 1024

# An idle keep-alive connection is dropped after this many seconds.
IDLE_CONNECTION_TIMEOUT = 120

# One request body parsed at a time. Parsing holds the interpreter lock, and
# each thread queued for that lock delays every step of every other request,
# health checks included. Writes are one at a time anyway (see
# Database.transaction), so one parser keeps the store busy.
_PARSE_LOCK = threading.Lock()


def utc_now_text(at=None):
    """Whole-second UTC time in the form 2026-01-31T09:15:02Z."""
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() if at is None else at))


# The desktop reads whole-second RFC 3339 times only.
_TIME_RE = re.compile(r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(Z|[+-]\d{2}:\d{2})$")


def parse_time_text(text):
    """Whole-second RFC 3339 text -> normalised UTC text ending in Z."""
    return _parse_moment(text).strftime("%Y-%m-%dT%H:%M:%SZ")


def event_time_text(body, key):
    """body[key], the time a client gives for something that has happened (a chunk written, a
    verdict given), as normalised UTC text: a whole-second RFC 3339 time at most a day ahead of
    this machine's clock."""
    text = field(body, key, str)
    try:
        moment = _parse_moment(text)
    except ValueError:
        raise ApiError(400, "field '%s' must be an RFC 3339 time with whole seconds" % key)
    if moment.timestamp() > time.time() + MAX_CLOCK_AHEAD_S:
        raise ApiError(400, "field '%s' must not be more than a day in the future" % key)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def _parse_moment(text):
    """Whole-second RFC 3339 text -> an aware UTC datetime."""
    m = _TIME_RE.match(text)
    if not m:
        raise ValueError("not an RFC 3339 time with whole seconds")
    zone = m.group(7)
    if zone == "Z":
        tz = datetime.timezone.utc
    else:
        sign = 1 if zone[0] == "+" else -1
        hours, minutes = int(zone[1:3]), int(zone[4:6])
        if hours > 23 or minutes > 59:
            raise ValueError("bad offset")
        tz = datetime.timezone(sign * datetime.timedelta(hours=hours, minutes=minutes))
    try:
        moment = datetime.datetime(*(int(m.group(i)) for i in range(1, 7)), tzinfo=tz)
        return moment.astimezone(datetime.timezone.utc)
    except OverflowError:  # a year-1 time with an offset east of UTC, say
        raise ValueError("out of range")


def new_id(prefix=""):
    """URL-safe identifier: clients insert ids into paths unchanged."""
    return prefix + secrets.token_hex(16)


class ApiError(Exception):
    """A failure that becomes a non-2xx answer with the error envelope."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def error_envelope(message, request_id):
    return {"error": {"message": message}, "request_id": request_id}


# --- body field checks -----------------------------------------------------
# Every record the relay sends back is read by a strict client, so what we
# store must have the right JSON type from the start, and a number a value
# that makes sense.

_MISSING = object()

# Bounds of the numbers the relay stores.
MAX_TOKENS = 100_000_000  # a token count or limit: far above any context window
MAX_USD = 1_000_000_000  # an amount of dollars: in nanodollars it still fits the ledger's 64-bit integers
MAX_LATENCY_MS = 86_400_000  # a day
# How far ahead of this machine's clock a client's clock may run.
MAX_CLOCK_AHEAD_S = 86_400


def field(body, key, kind, required=True, default=None, minimum=None, maximum=None):
    """Return body[key] checked against kind: str, int, float, bool, list_of_str; a number also
    against `minimum` and `maximum` where given."""
    value = body.get(key, _MISSING)
    if value is _MISSING or value is None:
        if required:
            raise ApiError(400, "missing field '%s'" % key)
        return default
    if kind is str:
        ok = isinstance(value, str)
    elif kind is bool:
        ok = isinstance(value, bool)
    elif kind is int:
        ok = isinstance(value, int) and not isinstance(value, bool)
        if ok and not (-(2 ** 63) <= value < 2 ** 63):
            ok = False
    elif kind is float:
        ok = isinstance(value, (int, float)) and not isinstance(value, bool)
        if ok:
            try:
                value = float(value)
            except OverflowError:
                ok = False
            else:
                ok = math.isfinite(value)
    elif kind == "list_of_str":
        ok = isinstance(value, list) and all(isinstance(v, str) for v in value)
    elif kind is dict:
        ok = isinstance(value, dict)
    elif kind is list:
        ok = isinstance(value, list)
    else:  # pragma: no cover - programming error
        raise AssertionError("unknown field kind")
    if not ok:
        raise ApiError(400, "field '%s' has the wrong type" % key)
    if (minimum is not None and value < minimum) or (maximum is not None and value > maximum):
        if maximum is None:
            bounds = "at least %s" % minimum
        elif minimum is None:
            bounds = "at most %s" % maximum
        else:
            bounds = "from %s to %s" % (minimum, maximum)
        raise ApiError(400, "field '%s' must be %s" % (key, bounds))
    return value


# --- routing ---------------------------------------------------------------

class Route:
    __slots__ = ("method", "regex", "handler", "auth")

    def __init__(self, method, pattern, handler, auth):
        self.method = method
        self.regex = _compile_pattern(pattern)
        self.handler = handler
        self.auth = auth


def _compile_pattern(pattern):
    # "v1/projects/{project_id}/context" -> one named group per segment
    parts = []
    for segment in pattern.split("/"):
        m = re.fullmatch(r"\{(\w+)\}", segment)
        parts.append("(?P<%s>[^/]+)" % m.group(1) if m else re.escape(segment))
    return re.compile("/".join(parts))


class Router:
    def __init__(self):
        self.routes = []

    def add(self, method, pattern, handler, auth=True):
        self.routes.append(Route(method, pattern, handler, auth))

    def resolve(self, method, path):
        """Return (route, params); route None with params 'method' when only
        the method is wrong; (None, None) for an unknown path."""
        path_known = False
        for route in self.routes:
            m = route.regex.fullmatch(path)
            if not m:
                continue
            path_known = True
            if route.method == method:
                return route, {k: unquote(v) for k, v in m.groupdict().items()}
        return None, ("method" if path_known else None)


def _reject_constant(name):
    # NaN and Infinity are not JSON; Python's reader would accept them.
    raise ValueError("not JSON: " + name)


# A \uD800-\uDFFF escape in a body: only then can the text read from it hold
# a surrogate, which no valid text has on its own (a pair becomes one
# character) and which SQLite and the UTF-8 encoder refuse.
_SURROGATE_ESCAPE = re.compile(rb"\\u[dD][89a-fA-F]")
_SURROGATE = re.compile("[\ud800-\udfff]")


def _lone_surrogate_path(value):
    """The place of the first text holding a lone surrogate ("chunks[2].data"),
    or None. Walks without recursion: the value may nest deeply."""
    stack = [(value, "")]
    while stack:
        item, path = stack.pop()
        if isinstance(item, str):
            if _SURROGATE.search(item):
                return path or "body"
        elif isinstance(item, dict):
            for key, element in reversed(list(item.items())):
                name = "%s.%s" % (path, key) if path else key
                if _SURROGATE.search(key):
                    return name
                stack.append((element, name))
        elif isinstance(item, list):
            for index in range(len(item) - 1, -1, -1):
                stack.append((item[index], "%s[%d]" % (path, index)))
    return None


class Request:
    """What a handler sees of one HTTP request."""

    def __init__(self, http_handler, method, path, query, params, request_id, body_bytes):
        self.http = http_handler
        self.method = method
        self.path = path
        self.query = query
        self.params = params
        self.request_id = request_id
        self.body_bytes = body_bytes
        self.user = None
        self.token_hash = None

    def json(self):
        """The body as a JSON object; an empty body reads as {}."""
        if not self.body_bytes.strip():
            return {}
        try:
            with _PARSE_LOCK:
                value = json.loads(self.body_bytes.decode("utf-8"), parse_constant=_reject_constant)
        except (UnicodeDecodeError, ValueError):
            raise ApiError(400, "request body is not valid JSON")
        except RecursionError:
            raise ApiError(400, "request body is nested too deeply")
        if not isinstance(value, dict):
            raise ApiError(400, "request body must be a JSON object")
        if _SURROGATE_ESCAPE.search(self.body_bytes):
            place = _lone_surrogate_path(value)
            if place is not None:
                raise ApiError(400, "field '%s' is not valid text: it holds a lone UTF-16 surrogate" % place)
        return value

    @property
    def headers(self):
        """The request's headers (case-insensitive get and get_all)."""
        return self.http.headers

    @property
    def server_port(self):
        """The port the relay listens on (the one this request came to)."""
        return self.http.server.server_address[1]

    def query_value(self, key):
        values = self.query.get(key)
        return values[0] if values else None

    def peer_closed(self):
        """True when the client has gone away (used while we wait)."""
        sock = self.http.connection
        try:
            readable, _, _ = select.select([sock], [], [], 0)
            if not readable:
                return False
            return sock.recv(1, socket.MSG_PEEK) == b""
        except (OSError, ValueError):
            return True


class Streamed:
    """Returned by a handler that leaves the request unanswered: the client
    went away meanwhile, and the connection is closed."""


STREAMED = Streamed()


class RawAnswer:
    """A complete answer that is not JSON (a page): status, body bytes and
    headers as (name, value) pairs. The connection is closed after it."""

    def __init__(self, status, body, headers):
        self.status = status
        self.body = body
        self.headers = list(headers)


class JsonAnswer:
    """A JSON answer with headers of its own (Retry-After, say) as (name, value) pairs."""

    def __init__(self, status, payload, headers=()):
        self.status = status
        self.payload = payload
        self.headers = list(headers)


class StreamingAnswer:
    """An answer written as it is produced (an event stream, a forwarded
    model answer): status, headers as (name, value) pairs, and `chunks`, an
    iterable of bytes consumed on the handler's thread. Each chunk reaches
    the client as soon as it is produced. When the client goes away, or the
    answer ends, `chunks.close()` is called when it has one (a generator then
    sees GeneratorExit at its current yield and can release what it holds).
    A write that waits longer than send_timeout_s for the client drops it."""

    def __init__(self, status, headers, chunks, send_timeout_s=30):
        self.status = status
        self.headers = list(headers)
        self.chunks = chunks
        self.send_timeout_s = send_timeout_s


class RelayHTTPServer(http.server.ThreadingHTTPServer):
    # The application restarts the relay and probes the port 150 ms later.
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = relay_settings.LISTEN_BACKLOG
    block_on_close = False

    def __init__(self, address, app, listener=None):
        """Binds address, or serves on listener: a socket already bound and listening."""
        self.app = app
        super().__init__(address, RelayRequestHandler, bind_and_activate=listener is None)
        if listener is not None:
            self.socket.close()
            self.socket = listener
            self.server_address = listener.getsockname()

    def process_request(self, request, client_address):
        # A thread per connection, started without waiting for it to run:
        # threading.Thread.start() waits until the new thread holds the
        # interpreter lock, and under load that kept the connections behind
        # it (health probes among them) waiting in the accept queue.
        _thread.start_new_thread(self.process_request_thread, (request, client_address))

    def handle_error(self, request, client_address):
        # Dropped connections are normal (clients cancel, streams close);
        # nothing is printed, so nothing from a request can leak to output.
        pass


class RelayRequestHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "OrvantaRelay/1"
    # Answers on a kept-alive connection must not wait for the peer's delayed ACK.
    disable_nagle_algorithm = True
    timeout = IDLE_CONNECTION_TIMEOUT

    def version_string(self):
        return self.server_version

    def log_message(self, format, *args):  # noqa: A002 - base class signature
        # Request lines carry ids and queries; the relay keeps no request log.
        pass

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def do_PUT(self):
        self._dispatch("PUT")

    def do_DELETE(self):
        self._dispatch("DELETE")

    def do_PATCH(self):
        self._dispatch("PATCH")

    def do_HEAD(self):
        self._dispatch("HEAD")

    def do_OPTIONS(self):
        self._dispatch("OPTIONS")

    def send_error(self, code, message=None, explain=None):
        # Failures the base class detects itself (malformed request line,
        # oversized headers, unknown method) get the same envelope as ours.
        self.close_connection = True
        request_id = new_id("req_")
        text = message or self.responses.get(code, ("request failed",))[0]
        self.send_json(code, error_envelope(text, request_id), request_id)

    def finish(self):
        try:
            super().finish()
        finally:
            self.server.app.db.release_thread()

    # -- dispatch ------------------------------------------------------------

    def _dispatch(self, method):
        app = self.server.app
        request_id = new_id("req_")
        try:
            body = self._read_body()
        except ApiError as err:
            self.close_connection = True
            self.send_json(err.status, error_envelope(err.message, request_id), request_id)
            return

        split = urlsplit(self.path)
        path = split.path.lstrip("/")
        query = parse_qs(split.query, keep_blank_values=True)
        route, params = app.router.resolve(method, path)
        if route is None:
            if params == "method":
                self.send_json(405, error_envelope("method not allowed", request_id), request_id)
            else:
                self.send_json(404, error_envelope("not found", request_id), request_id)
            return

        request = Request(self, method, path, query, params, request_id, body)
        try:
            if route.auth:
                app.authenticate(request)
            result = route.handler(request)
        except ApiError as err:
            self.send_json(err.status, error_envelope(err.message, request_id), request_id)
            return
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
            return
        except Exception as exc:  # noqa: BLE001 - last line of defence
            sys.stderr.write("relay: internal error in %s %s: %s\n" % (method, route.regex.pattern, type(exc).__name__))
            sys.stderr.flush()
            self.send_json(500, error_envelope("internal relay error", request_id), request_id)
            return

        if result is STREAMED:
            self.close_connection = True
            return
        if isinstance(result, RawAnswer):
            self.close_connection = True
            self._send_raw(result, request_id)
            return
        if isinstance(result, StreamingAnswer):
            self._send_stream(result, request_id)
            return
        if isinstance(result, JsonAnswer):
            self.send_json(result.status, result.payload, request_id, result.headers)
            return
        if isinstance(result, tuple):
            status, payload = result
        else:
            status, payload = 200, result
        self.send_json(status, payload, request_id)

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() not in ("", "identity"):
            raise ApiError(411, "request body needs a Content-Length")
        lengths = self.headers.get_all("Content-Length") or []
        if len(lengths) > 1:
            # Which one frames the body is ambiguous, and a proxy in front may
            # have picked the other: the request cannot be read safely.
            raise ApiError(400, "request has more than one Content-Length header")
        length_text = lengths[0].strip() if lengths else ""
        if not length_text:
            return b""
        # Digits only: int() would also take "+5", "-0" and "1_000".
        if not length_text.isdigit() or not length_text.isascii():
            raise ApiError(400, "invalid Content-Length")
        length = int(length_text)
        if length > MAX_BODY_BYTES:
            raise ApiError(413, "request body is too large")
        data = self._read_exactly(length)
        if len(data) != length:
            self.close_connection = True
            raise ApiError(400, "request body ended early")
        return data

    def _read_exactly(self, length):
        # Acknowledges every piece of a body at once. A client that keeps
        # Nagle's algorithm on holds back the last part of a large body until
        # the part before it is acknowledged, and by default the kernel
        # delays that acknowledgement by up to 40 ms: half the uploads of a
        # few megabytes would wait that long.
        quickack = getattr(socket, "TCP_QUICKACK", None)
        if quickack is None:
            return self.rfile.read(length)
        parts = []
        remaining = length
        while remaining > 0:
            try:
                self.connection.setsockopt(socket.IPPROTO_TCP, quickack, 1)
            except OSError:
                pass
            part = self.rfile.read1(remaining)
            if not part:
                break
            parts.append(part)
            remaining -= len(part)
        return b"".join(parts)

    def _send_raw(self, answer, request_id):
        try:
            self.send_response(answer.status)
            for name, value in answer.headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(answer.body)))
            self.send_header("X-Request-Id", request_id)
            self.send_header("Connection", "close")
            self.end_headers()
            if getattr(self, "command", None) != "HEAD":
                self.wfile.write(answer.body)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            pass

    def _send_stream(self, answer, request_id):
        # HTTP/1.1 clients get chunks; an HTTP/1.0 client reads until close.
        chunked = self.request_version != "HTTP/1.0"
        chunks = iter(answer.chunks)
        try:
            self.connection.settimeout(answer.send_timeout_s)
            self.send_response(answer.status)
            for name, value in answer.headers:
                self.send_header(name, value)
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.send_header("X-Request-Id", request_id)
            self.end_headers()
            self.wfile.flush()
            for data in chunks:
                if not data:
                    continue
                self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n" if chunked else data)
                self.wfile.flush()
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
        except (OSError, socket.timeout):
            self.close_connection = True
        finally:
            close = getattr(chunks, "close", None)
            if close is not None:
                close()
            try:
                self.connection.settimeout(self.timeout)
            except OSError:
                pass

    def send_json(self, status, payload, request_id, headers=()):
        if payload is None:
            data = b""
        else:
            data = json.dumps(payload, separators=(",", ":")).encode("utf-8")
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("X-Request-Id", request_id)
            for name, value in headers:
                self.send_header(name, value)
            if self.close_connection:
                self.send_header("Connection", "close")
            self.end_headers()
            if data and getattr(self, "command", None) != "HEAD":
                self.wfile.write(data)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            self.close_connection = True
