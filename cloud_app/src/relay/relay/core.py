"""The relay's API toolkit: routing table, request parsing, the one error
envelope, body field checks, the answer objects and small shared helpers.

Endpoint modules only register handlers here and answer with plain values or
the answer objects below; they never touch sockets (relay.http serves them).
Handlers are synchronous (SQLite) and run on the server's handler threads; a
handler that waits on the network (the gateway forwarding to a lane) is a
coroutine function instead: it runs on the event loop and hands its storage
work to the threads with `await off_loop(...)`.
"""

import asyncio
import codecs
import collections
import contextvars
import datetime
import http.client
import json
import math
import os
import re
import secrets
import sys
import threading
import time
from urllib.parse import unquote

# One request body parsed at a time. Parsing holds the interpreter lock, and
# each thread queued for that lock delays every step of every other request,
# health checks included. Writes are one at a time anyway (see
# Database.transaction), so one parser keeps the store busy.
_PARSE_LOCK = threading.Lock()
# A body up to this size is parsed without the lock: it takes a fraction of a
# millisecond, and so can be parsed on the event loop, which must never wait
# for a lock that a large parse holds.
SMALL_BODY_BYTES = 64 * 1024


def utc_now_text(at=None):
    """Whole-second UTC time in the form 2026-01-31T09:15:02Z."""
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() if at is None else at))


# The desktop reads whole-second RFC 3339 times only.
_TIME_RE = re.compile(r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(Z|[+-]\d{2}:\d{2})$")


def parse_time_text(text):
    """Whole-second RFC 3339 text -> normalised UTC text ending in Z."""
    return _utc_text(_parse_moment(text))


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
    return _utc_text(moment)


def _utc_text(moment):
    """An aware UTC datetime as whole-second text, the year in four digits as the desktop reads it.
    Formatted here rather than by strftime, which leaves a few small objects alive per call
    (see _BODY_DECODER) and writes years before 1000 with fewer digits."""
    return "%04d-%02d-%02dT%02d:%02d:%02dZ" % (moment.year, moment.month, moment.day, moment.hour, moment.minute,
                                               moment.second)


def _parse_moment(text):
    """Whole-second RFC 3339 text -> an aware UTC datetime."""
    m = _TIME_RE.match(text)
    if not m:
        raise ValueError("not an RFC 3339 time with whole seconds")
    zone = m.group(7)
    offset = datetime.timedelta(0)
    if zone != "Z":
        sign = 1 if zone[0] == "+" else -1
        hours, minutes = int(zone[1:3]), int(zone[4:6])
        if hours > 23 or minutes > 59:
            raise ValueError("bad offset")
        offset = sign * datetime.timedelta(hours=hours, minutes=minutes)
    try:
        # The offset taken off by arithmetic: astimezone() leaves a few small objects alive per
        # call (see _BODY_DECODER).
        return datetime.datetime(*(int(m.group(i)) for i in range(1, 7)), tzinfo=datetime.timezone.utc) - offset
    except OverflowError:  # a year-1 time with an offset east of UTC, say
        raise ValueError("out of range")


# Random bytes for ids, drawn from the system in blocks per thread: each draw gives up the
# interpreter lock, and a request on the event loop makes several ids.
_ID_BYTES = 16
_ID_BLOCK = 4096
_id_random = threading.local()
# A forked child must not give out the ids its parent gives out.
os.register_at_fork(after_in_child=_id_random.__dict__.clear)


def new_id(prefix=""):
    """URL-safe identifier: clients insert ids into paths unchanged."""
    kept = _id_random.__dict__
    block = kept.get("block")
    at = kept.get("at", _ID_BLOCK)
    if block is None or at >= _ID_BLOCK:
        block = kept["block"] = secrets.token_bytes(_ID_BLOCK)
        at = 0
    kept["at"] = at + _ID_BYTES
    return prefix + block[at:at + _ID_BYTES].hex()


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

# The body type of every route that does not name others.
JSON_BODIES = ("application/json",)


class Route:
    __slots__ = ("method", "regex", "_handler", "on_loop", "auth", "inline", "credentials", "body_types")

    def __init__(self, method, pattern, handler, auth, inline, credentials, body_types):
        self.method = method
        self.regex = _compile_pattern(pattern)
        self.handler = handler
        self.auth = auth
        self.inline = inline
        self.credentials = credentials
        self.body_types = body_types

    @property
    def handler(self):
        return self._handler

    @handler.setter
    def handler(self, handler):
        self._handler = handler
        # A coroutine runs on the loop, anything else on a handler thread: told once, not per request.
        self.on_loop = asyncio.iscoroutinefunction(handler)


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
        self._fixed = set()  # patterns without parameters
        self._resolved = {}  # (method, one of those paths) -> what resolve() found for it

    def add(self, method, pattern, handler, auth=True, inline=False, credentials=None, body_types=JSON_BODIES):
        """auth: the caller's session is checked (from the head, before the body is read).
        credentials: for a route without a session that takes credentials of its own, the check of
        them, called with the Request before its body is read (raises ApiError to refuse); a route
        with neither may only receive a small body.
        body_types: the media types its body may have.
        inline: the handler is answered on the event loop itself, without a
        thread; only for handlers that take no time and touch no storage. A
        coroutine function handler also runs on the loop (see off_loop)."""
        self.routes.append(Route(method, pattern, handler, auth, inline, credentials, tuple(body_types)))
        if "{" not in pattern:
            self._fixed.add(pattern)
        self._resolved.clear()

    def resolve(self, method, path):
        """Return (route, params); route None with params 'method' when only
        the method is wrong; (None, None) for an unknown path. What a path of a
        pattern without parameters resolves to is kept: those are the busy ones
        (the gateway's), and they are few."""
        if path in self._fixed:
            found = self._resolved.get((method, path))
            if found is None:
                found = self._resolved[(method, path)] = self._scan(method, path)
            route, params = found
            return route, (dict(params) if route is not None else params)
        return self._scan(method, path)

    def _scan(self, method, path):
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


# The one reader of request bodies. json.loads with an option makes a reader per call, which
# looks its options up by names made afresh each time; the interpreter's attribute cache keeps
# up to a few thousand of those small strings alive, each wherever the load's allocations had
# put it, and each holds a page of the heap that the relay could otherwise give back after the
# load. Large bodies are parsed under _PARSE_LOCK.
_BODY_DECODER = json.JSONDecoder(parse_constant=_reject_constant)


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


# Pieces a large body is decoded and read in.
_TEXT_PIECE_BYTES = 1 << 20
_JSON_SPACE = re.compile(r"[ \t\n\r]*")


class _NotAnObject(Exception):
    pass


class _PiecesText:
    """The JSON text of a body's byte pieces, decoded a window at a time, with the place read up to
    (`at`) and what is read there: blanks skipped, one character looked at, one value parsed."""

    def __init__(self, pieces):
        self._pieces = (view[at:at + _TEXT_PIECE_BYTES] for piece in pieces for view in (memoryview(piece),)
                        for at in range(0, len(piece), _TEXT_PIECE_BYTES))
        self._decoder = codecs.getincrementaldecoder("utf-8")()
        self.text = ""
        self.at = 0
        self.ended = False

    def more(self, least=1):
        """At least `least` more characters in the window, or all there are; False when none came."""
        added = []
        count = 0
        while count < least and not self.ended:
            piece = next(self._pieces, None)
            if piece is None:
                added.append(self._decoder.decode(b"", True))
                self.ended = True
            else:
                added.append(self._decoder.decode(piece))
            count += len(added[-1])
        if not count:
            return False
        self.text = self.text[self.at:] + "".join(added)
        self.at = 0
        return True

    def skip(self):
        space = _JSON_SPACE.match
        self.at = space(self.text, self.at).end()
        while self.at == len(self.text) and self.more():
            self.at = space(self.text, self.at).end()

    def looking_at(self, char):
        """True when the next character after blanks is `char`, which is then passed."""
        self.skip()
        if self.text.startswith(char, self.at):
            self.at += 1
            return True
        return False

    def value(self):
        scan = _BODY_DECODER.raw_decode
        self.skip()
        while True:
            try:
                value, end = scan(self.text, self.at)
            except ValueError:
                # Maybe only cut off by the window's end: tried again on twice as much.
                if not self.more(max(len(self.text) - self.at, _TEXT_PIECE_BYTES)):
                    raise
                continue
            # A number at the window's end may go on after it.
            if end == len(self.text) and self.more(_TEXT_PIECE_BYTES):
                continue
            self.at = end
            return value


def _read_list_member(text, key, each):
    """The members of the JSON object in `text` (a _PiecesText) but `key`, whose list's items go
    to each() one by one (parsed each on its own); None when there is no `key`."""
    text.skip()
    if not text.looking_at("{"):
        text.value()  # not JSON (ValueError), or JSON but not an object
        raise _NotAnObject()
    members = {}
    found = False
    if not text.looking_at("}"):
        while True:
            text.skip()
            if not text.text.startswith('"', text.at):
                raise ValueError("a member's name expected")
            name = text.value()
            if not text.looking_at(":"):
                raise ValueError("':' expected")
            text.skip()
            if name == key and text.looking_at("["):
                if found:
                    # Which of the two counts is not clear (json.loads would take the last).
                    raise ValueError("'%s' given twice" % key)
                found = True
                members.pop(key, None)
                if not text.looking_at("]"):
                    while True:
                        each(text.value())
                        if text.looking_at("]"):
                            break
                        if not text.looking_at(","):
                            raise ValueError("',' or ']' expected")
            else:
                value = text.value()
                if name == key:
                    raise ApiError(400, "field '%s' has the wrong type" % key)
                members[name] = value
            if text.looking_at("}"):
                break
            if not text.looking_at(","):
                raise ValueError("',' or '}' expected")
    text.skip()
    if text.at != len(text.text):
        raise ValueError("extra data")
    return members if found else None


def _text_checked(key, each):
    """each() of list items that are first checked for lone surrogates, as json() checks a body."""
    index = [0]

    def checked(item):
        place = _lone_surrogate_path(item)
        if place is not None:
            where = "%s[%d]%s" % (key, index[0], "" if place == "body" else "." + place)
            raise ApiError(400, "field '%s' is not valid text: it holds a lone UTF-16 surrogate" % where)
        index[0] += 1
        each(item)
    return checked


def _not_alone():
    return False


class Request:
    """What a handler sees of one HTTP request.

    `closed` is set by the server as soon as the client's connection is lost
    or the client has closed its side: a handler waiting on something else
    (an upstream answer, a queue) can wait on it or check it to give up."""

    def __init__(self, method, path, query, params, request_id, body_bytes, headers=None, server_port=0,
                 closed=None):
        self.method = method
        self.path = path
        self.query = query
        self.params = params
        self.request_id = request_id
        self._body_bytes = body_bytes
        # The body as the pieces it was received in, when the server gives it so (see body_bytes).
        self.body_pieces = None
        self.headers = headers if headers is not None else http.client.HTTPMessage()
        self.server_port = server_port
        self.closed = closed if closed is not None else threading.Event()
        self.user = None
        self.token_hash = None
        # Which credential the caller proved (a session's or a key's own text, never the secret), set
        # by the check that accepted it; None for a caller without one.
        self.credential = None
        # The server's answer to "is this the only request being served?", asked when the answer
        # could be had faster by holding everything else up.
        self.alone = _not_alone
        # Where the server keeps work that the answer does not wait for (AfterAnswers), or None.
        self.after = None

    @property
    def body_bytes(self):
        """The body's bytes, joined from its pieces at the first ask (on the thread that asks, never
        the loop: a large body is tens of megabytes)."""
        if self.body_pieces is not None:
            pieces, self.body_pieces = self.body_pieces, None
            self._body_bytes = pieces[0] if len(pieces) == 1 else b"".join(pieces)
        return self._body_bytes

    def body_size(self):
        """The body's length, without joining its pieces."""
        if self.body_pieces is not None:
            return sum(len(piece) for piece in self.body_pieces)
        return len(self._body_bytes)

    @body_bytes.setter
    def body_bytes(self, value):
        self.body_pieces = None
        self._body_bytes = value

    def json(self):
        """The body as a JSON object; an empty body reads as {}."""
        if not self.body_bytes.strip():
            return {}
        try:
            if len(self.body_bytes) <= SMALL_BODY_BYTES:
                value = _BODY_DECODER.decode(self.body_bytes.decode("utf-8"))
            else:
                with _PARSE_LOCK:
                    value = _BODY_DECODER.decode(self.body_bytes.decode("utf-8"))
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

    def json_list_items(self, key, each):
        """Reads the body as a JSON object whose member `key` is a list, one item at a time: each(item)
        is called for every item in order. Returns the object's other members. What json() refuses
        is refused in the same words; `key` missing or not a list too.

        A large body (a terminal upload of tens of megabytes) read in one step holds the
        interpreter lock throughout, and nothing else runs, health checks included; read a piece
        at a time, the lock changes hands between pieces."""
        pieces = self.body_pieces if self.body_pieces is not None else [self._body_bytes]
        if self.body_size() <= SMALL_BODY_BYTES:
            if _SURROGATE_ESCAPE.search(self.body_bytes):
                each = _text_checked(key, each)
            value = self.json()
            items = field(value, key, list)
            for item in items:
                each(item)
            del value[key]
            return value
        # Every item is checked for lone surrogates: cheap next to parsing it, and an escape may
        # lie across two pieces.
        each = _text_checked(key, each)
        with _PARSE_LOCK:
            try:
                members = _read_list_member(_PiecesText(pieces), key, each)
            except (UnicodeDecodeError, ValueError):
                raise ApiError(400, "request body is not valid JSON")
            except RecursionError:
                raise ApiError(400, "request body is nested too deeply")
            except _NotAnObject:
                raise ApiError(400, "request body must be a JSON object")
        if members is None:
            raise ApiError(400, "missing field '%s'" % key)
        return members

    def query_value(self, key):
        values = self.query.get(key)
        return values[0] if values else None

    def peer_closed(self):
        """True when the client has gone away (used while we wait)."""
        return self.closed.is_set()

    def after_answer(self, job):
        """Runs job() once the answer has been handed to the connection, on the loop; at once where
        the server keeps no such work (a handler thread's request)."""
        if self.after is None:
            job()
        else:
            self.after.append(job)


class AfterAnswers:
    """Work that answers on the loop leave for after they are written: run in the order queued,
    right after the answer, or by a stopping relay before it waits for its queued writes. A job
    leaves the queue only once it has run, so that a stop that interrupts one runs it again: the
    jobs are such that a second run changes nothing (a ledger row is refused by its unique id)."""

    def __init__(self):
        self._jobs = collections.deque()

    def append(self, job):
        self._jobs.append(job)

    def run(self):
        jobs = self._jobs
        while jobs:
            job = jobs[0]
            try:
                job()
            except Exception as exc:  # noqa: BLE001 - reported; the others still run
                sys.stderr.write("relay: work after an answer failed: %s\n" % type(exc).__name__)
                sys.stderr.flush()
            if jobs and jobs[0] is job:
                jobs.popleft()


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
    iterable of bytes consumed on the handler's thread, or an asynchronous
    iterable consumed on the loop (from a coroutine handler: a client that
    goes away cancels the step it waits on, and `chunks.aclose()` is awaited).
    Each chunk reaches
    the client as soon as it is produced; the thread waits until the client
    has taken it (up to send_timeout_s, after which the client is dropped).
    When the client goes away, or the answer ends, `chunks.close()` is called
    when it has one (a generator then sees GeneratorExit at its current yield
    and can release what it holds). A producer that blocks on something else
    between chunks watches `request.closed` to notice a client that left.
    `first`, when given, is the start of the answer, ready at once: it goes
    out with the head, in the same packet."""

    def __init__(self, status, headers, chunks, send_timeout_s=30, first=b""):
        self.status = status
        self.headers = list(headers)
        self.chunks = chunks
        self.send_timeout_s = send_timeout_s
        self.first = first


# --- work off the loop ------------------------------------------------------

# The handler threads of each running server, by its loop.
_POOLS = {}
# The client (a credential, or None for a caller without one) that the request being served on the
# loop belongs to: its jobs take their turn and their share of the handler threads as that
# client's. Set by the server for each request; tasks a handler starts inherit it.
CLIENT = contextvars.ContextVar("client", default=None)


async def off_loop(function, *args):
    """From a coroutine handler: runs function(*args) on a handler thread (storage,
    parsing, anything that may block) and returns its result or raises its error."""
    loop = asyncio.get_running_loop()
    done = loop.create_future()

    def job():
        try:
            outcome = (True, function(*args))
        except BaseException as exc:  # noqa: BLE001 - handed to the waiting coroutine
            outcome = (False, exc)
        try:
            loop.call_soon_threadsafe(_settle_outcome, done, outcome)
        except RuntimeError:
            pass  # the loop is closed: the relay is stopping
    pool = _POOLS[loop]
    client = CLIENT.get()
    while pool.full(client):
        # As many jobs wait as may (of all, or of this client): this one waits here, on the loop,
        # and its connection is not read meanwhile.
        await pool.room(loop, client)
    if pool.submit(job, client):
        pool.watch(loop)
    return await done


def use_handler_threads(loop, pool):
    """The server running `loop` names the pool that off_loop() hands work to there (None once it stops)."""
    if pool is None:
        _POOLS.pop(loop, None)
    else:
        _POOLS[loop] = pool


def _settle_outcome(future, outcome):
    if future.done():
        return
    ok, value = outcome
    if ok:
        future.set_result(value)
    else:
        future.set_exception(value)
