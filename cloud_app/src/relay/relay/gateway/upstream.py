"""The HTTP client that calls a provider lane: one request to the lane's
endpoint in the lane's protocol, with the lane's credential in that
protocol's own header (never the caller's gateway key).

Calls run on the relay's event loop through one aiohttp session per loop,
which keeps connections to each lane's host open and reuses them (at most
MAX_CONNECTIONS_PER_HOST at once per host; an idle one is closed after
KEEPALIVE_S): a request to a provider over https does not pay a new TCP and
TLS handshake each time, and a stream waits for its pieces without holding a
thread.

The endpoint must be https unless it is a loopback address; redirects are
never followed; an answer is bounded in size and in time (a connect and
first-byte time-out, an idle time-out between the pieces of a stream and a
cap on a whole stream). Errors carry the upstream's status and a short text
with the lane's credential masked wherever the upstream echoes it.
"""

import asyncio
import base64
import bisect
import functools
import json
import os
import re
import ssl
import time
from urllib.parse import urlsplit

from relay import tcp

try:
    import aiohttp
    import yarl  # aiohttp's own URLs
except ImportError:  # the relay itself runs where it is (relay_interpreter); only tools importing this lack it
    aiohttp = yarl = None

LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1")
ANTHROPIC_VERSION = "2023-06-01"

# Bounds of an upstream answer: a whole JSON answer, one event of a stream,
# a whole stream (bytes and seconds), an error answer or a probe's answer.
MAX_ANSWER_BYTES = 32 * 1024 * 1024
MAX_EVENT_BYTES = 4 * 1024 * 1024
MAX_STREAM_BYTES = 256 * 1024 * 1024
MAX_STREAM_SECONDS = 30 * 60
MAX_UPSTREAM_BODY = 1024 * 1024
DEFAULT_TIMEOUT_S = 300
MAX_MESSAGE = 300

# Kept connections: at most this many to one host at once (more requests wait
# for one to come free), each closed after this long unused. Providers close
# idle connections after a minute or more; closing ours first keeps a request
# from being sent on a connection the provider is just closing.
MAX_CONNECTIONS_PER_HOST = 100
KEEPALIVE_S = 15
READ_PIECE_BYTES = 64 * 1024
# What a lane may still send after its stream's last event (the end of the
# answer's framing) for its connection to be kept: bytes and seconds.
FINISH_BYTES = 64 * 1024
FINISH_S = 1.0


def upstream_timeout():
    """Seconds to wait for a lane to connect and answer, and between the pieces of a stream."""
    text = os.environ.get("TESK_RELAY_UPSTREAM_TIMEOUT_S", "").strip()
    try:
        value = float(text) if text else DEFAULT_TIMEOUT_S
    except ValueError:
        return DEFAULT_TIMEOUT_S
    return min(max(value, 0.1), 3600)


# Eight characters of a credential in a row, in any form, count as an echo of it.
_ECHO_RUN = 8
_MASK = "****"
_WITHHELD = "(the upstream's message was withheld: it quoted the lane's credential)"


_LETTERS_AND_DIGITS = re.compile(r"[^\W_]+")
_NOT_LETTERS_OR_DIGITS = re.compile(r"[\W_]+")
_NOT_BLANK = re.compile(r"\S+")
_BLANKS = re.compile(r"\s+")
_URL_ESCAPE = re.compile(r"%[0-9A-Fa-f]{2}|\+")


class _View:
    """A text derived from an error text (pieces of it kept, or decoded), with the way back from
    each of its characters to the place in the error text it came from."""

    def __init__(self, parts, parent=None):
        parts = [(piece, origin) for piece, origin in parts if piece]
        self.text = "".join(piece for piece, _ in parts)
        self._starts, at = [], 0
        for piece, _ in parts:
            self._starts.append(at)
            at += len(piece)
        self._origins = [origin for _, origin in parts]
        self._parent = parent

    def origin(self, index):
        k = bisect.bisect_right(self._starts, index) - 1
        local = self._origins[k] + index - self._starts[k]
        return self._parent.origin(local) if self._parent else local

    def kept(self, pattern, fold=False):
        return _View([(m.group().lower() if fold else m.group(), m.start()) for m in pattern.finditer(self.text)],
                     self)


def _url_decoded(text):
    """The text with percent escapes and "+" decoded; each escape maps back to its "%"."""
    parts, at = [], 0
    for m in _URL_ESCAPE.finditer(text):
        parts.append((text[at:m.start()], at))
        parts.append((" " if m.group() == "+" else chr(int(m.group()[1:], 16)), m.start()))
        at = m.end()
    parts.append((text[at:], at))
    return _View(parts)


def _echo_pieces(secret):
    """(case-folded runs of the credential's letters and digits, runs of its base64 forms)."""
    compact = "".join(c for c in secret if c.isalnum()).lower()
    plain = {compact[i:i + _ECHO_RUN] for i in range(len(compact) - _ECHO_RUN + 1)}
    # Any base64 text that holds eight bytes of the credential in a row holds six of them on a
    # whole group of three, which encode to the same eight characters wherever they sit.
    data = secret.encode("utf-8")
    encoded = set()
    for i in range(len(data) - 5):
        piece = base64.b64encode(data[i:i + 6]).decode("ascii")  # eight characters
        encoded.add(piece)
        encoded.add(piece.replace("+", "-").replace("/", "_"))
    return plain, encoded


def _echo_spans(text, pieces):
    """Spans of `text` (start, end) that hold an echo of the credential whose pieces are given:
    in the text as it is or URL-decoded, its letters and digits alone (a key split by blanks or
    punctuation, or upper-cased) and its non-blank characters (base64, wrapped over lines or not)."""
    plain, encoded = pieces
    bases = [_View([(text, 0)])]
    if "%" in text or "+" in text:
        bases.append(_url_decoded(text))
    spans = []
    for base in bases:
        for kept, dropped, fold, wanted in ((_LETTERS_AND_DIGITS, _NOT_LETTERS_OR_DIGITS, True, plain),
                                            (_NOT_BLANK, _BLANKS, False, encoded)):
            # Most texts hold no echo: told at C speed before any way back is built.
            quick = dropped.sub("", base.text)
            quick = quick.lower() if fold else quick
            if not any(piece in quick for piece in wanted):
                continue
            view = base.kept(kept, fold)
            for piece in wanted:
                at = view.text.find(piece)
                while at >= 0:
                    spans.append((view.origin(at), view.origin(at + _ECHO_RUN - 1) + 1))
                    at = view.text.find(piece, at + 1)
    return spans


def mask_credential(text, secret):
    """The text with every echo of the secret masked: the whole secret, and every word that holds
    eight or more of its characters in a row, also when the upstream encoded them (base64,
    standard or URL-safe; URL escapes) or split them with blanks or punctuation. A text that
    would still hold an echo after masking is withheld whole."""
    if not secret:
        return text
    text = text.replace(secret, _MASK)
    if len(secret) < _ECHO_RUN:
        return text
    pieces = _echo_pieces(secret)
    for _ in range(3):
        spans = _echo_spans(text, pieces)
        if not spans:
            return text
        # Each echo is masked with the words it touches.
        hidden = [False] * len(text)
        for start, end in spans:
            while start > 0 and not text[start - 1].isspace():
                start -= 1
            while end < len(text) and not text[end].isspace():
                end += 1
            hidden[start:end] = [True] * (end - start)
        parts, i = [], 0
        while i < len(text):
            if hidden[i]:
                while i < len(text) and hidden[i]:
                    i += 1
                parts.append(_MASK)
            else:
                parts.append(text[i])
                i += 1
        text = "".join(parts)
    return _WITHHELD if _echo_spans(text, pieces) else text


class UpstreamError(Exception):
    """A lane that did not give an answer. `status` is what the relay answers
    (502, 504), `upstream_status` what the lane said (None when it said
    nothing), `retry_after` its Retry-After text, `retryable` whether another
    lane may be tried (the lane failed, not the request)."""

    def __init__(self, status, message, upstream_status=None, retry_after=None, retryable=True, code=None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.upstream_status = upstream_status
        self.retry_after = retry_after
        self.retryable = retryable
        self.code = code or ("upstream_%d" % upstream_status if upstream_status else "upstream_unavailable")


def auth_headers(lane, key):
    """The protocol's own credential header (and version header)."""
    if lane["protocol"] == "anthropic_messages":
        return {"x-api-key": key, "anthropic-version": ANTHROPIC_VERSION}
    return {"Authorization": "Bearer " + key}


def upstream_message(data):
    """A short text from an upstream's error body: its error message when it has one."""
    text = data.decode("utf-8", "replace")
    try:
        answer = json.loads(text)
    except ValueError:
        answer = None
    if isinstance(answer, dict):
        error = answer.get("error")
        if isinstance(error, dict) and isinstance(error.get("message"), str):
            text = error["message"]
        elif isinstance(error, str):
            text = error
        elif isinstance(answer.get("message"), str):
            text = answer["message"]
    text = " ".join(text.split())
    if len(text) > MAX_MESSAGE:
        text = text[:MAX_MESSAGE] + "..."
    return text


# --- the kept connections ----------------------------------------------------------

_sessions = {}


def _quick_ack_handler():
    """The client's connection protocol, acknowledging what arrives at once.
    A lane that writes an answer's head and body separately without
    TCP_NODELAY holds the body until the head is acknowledged, and on a kept
    connection the kernel delays that acknowledgement by up to 40 ms."""
    from aiohttp.client_proto import ResponseHandler

    class QuickAckHandler(ResponseHandler):
        def connection_made(self, transport):
            super().connection_made(transport)
            self._quick_ack()

        def data_received(self, data):
            super().data_received(data)
            self._quick_ack()

        def _quick_ack(self):
            tcp.set_option(self.transport, tcp.QUICKACK, 1)

    return QuickAckHandler


def _cork(conn, on):
    tcp.set_option(conn.transport if conn is not None else None, tcp.CORK, 1 if on else 0)


def _one_send_request():
    """The client's request, whose head and body leave in one packet where they fit: the client
    writes them separately, and each send to a lane on this machine wakes it once more."""
    from aiohttp.client_reqrep import ClientRequest

    class OneSendRequest(ClientRequest):
        async def send(self, conn):
            _cork(conn, True)
            try:
                return await super().send(conn)
            except BaseException:
                _cork(conn, False)
                raise

        async def write_bytes(self, writer, conn):
            try:
                await super().write_bytes(writer, conn)
            finally:
                # Uncorking sends what waits at once.
                _cork(conn, False)

    return OneSendRequest


def _session():
    """The running loop's client session, made on first use."""
    loop = asyncio.get_running_loop()
    session = _sessions.get(loop)
    if session is None or session.closed:
        connector = aiohttp.TCPConnector(limit=0, limit_per_host=MAX_CONNECTIONS_PER_HOST,
                                         keepalive_timeout=KEEPALIVE_S, ssl=ssl.create_default_context())
        if tcp.QUICKACK is not None:
            # aiohttp has no public hook for its connection protocol.
            connector._factory = functools.partial(_quick_ack_handler(), loop=loop)
        # No cookies kept between requests of different callers, and no headers beyond the request's own.
        extra = {"request_class": _one_send_request()} if tcp.CORK is not None else {}
        session = aiohttp.ClientSession(connector=connector, cookie_jar=aiohttp.DummyCookieJar(),
                                        auto_decompress=False, skip_auto_headers=("User-Agent", "Accept-Encoding"),
                                        **extra)
        _sessions[loop] = session
    return session


@functools.lru_cache(maxsize=256)
def _parsed_url(endpoint):
    """A lane's endpoint as the client takes it: parsed once, not for every request."""
    return yarl.URL(endpoint)


async def close_sessions():
    """Closes the running loop's kept connections (when the server stops)."""
    session = _sessions.pop(asyncio.get_running_loop(), None)
    if session is not None:
        await session.close()


class UpstreamCall:
    """One request to a lane. `await call.open()` sends it and waits for the
    status; then `await read_json()` or `async for ... in events()` reads the
    answer; `close()` ends it (also half way through a stream: the lane sees
    its connection closed). A connection whose answer was read whole goes
    back to the pool for the next request."""

    def __init__(self, lane, key, body, timeout_s=None, accept="application/json"):
        self.lane = lane
        self.key = key
        self.body = body if isinstance(body, bytes) else json.dumps(body, separators=(",", ":")).encode("utf-8")
        self.timeout_s = upstream_timeout() if timeout_s is None else timeout_s
        self.accept = accept
        self.conn = None  # the open answer, until it is read or closed
        self.status = None
        self.content_type = ""

    def error(self, status, message, **kwargs):
        """An UpstreamError whose message has the lane's credential masked."""
        return UpstreamError(status, mask_credential(message, self.key), **kwargs)

    def open(self):
        """Checks the endpoint at once (raising UpstreamError before anything is
        sent) and returns the awaitable that sends the request."""
        lane = self.lane
        parts = urlsplit(lane["endpoint"])
        host = parts.hostname
        scheme = parts.scheme.lower()
        if scheme not in ("http", "https") or not host or (
                scheme != "https" and host.lower() not in LOOPBACK_HOSTS):
            # Lanes are checked when read; this guards the one place that sends the key.
            raise UpstreamError(400, "lane '%s' may only use https" % lane["id"], retryable=True,
                                code="endpoint_refused")
        return self._open(_parsed_url(lane["endpoint"]))

    async def _open(self, url):
        lane = self.lane
        headers = {"Content-Type": "application/json", "Accept": self.accept}
        headers.update(auth_headers(lane, self.key))
        # `connect` also bounds the wait for a free connection when the host's are all in use.
        timeout = aiohttp.ClientTimeout(total=None, connect=self.timeout_s, sock_connect=self.timeout_s,
                                        sock_read=self.timeout_s)
        deadline = time.monotonic() + self.timeout_s
        try:
            for retry in (True, False):
                try:
                    response = await _session().post(url, data=self.body, headers=headers, timeout=timeout,
                                                      allow_redirects=False)
                    break
                except aiohttp.ServerDisconnectedError:
                    # A kept connection the lane closed just as the request went out: nothing of it was
                    # answered, so it goes once more, on a new connection.
                    if not retry:
                        raise
            self.conn = response
            self.status = response.status
            self.content_type = response.headers.get("Content-Type") or ""
            if 200 <= self.status < 300:
                return self
            data = await asyncio.wait_for(self._read_bounded(MAX_UPSTREAM_BODY), max(0.0, deadline - time.monotonic()))
        except asyncio.TimeoutError:
            self.close()
            raise self.error(504, "%s did not answer within %g seconds" % (lane["provider"], self.timeout_s),
                             code="upstream_timeout")
        except aiohttp.ClientSSLError as exc:
            self.close()
            reason = getattr(getattr(exc, "os_error", None), "reason", None) or getattr(exc, "strerror", None)
            raise self.error(502, "could not reach %s: TLS failed (%s)" % (lane["provider"], reason or "handshake"))
        except (OSError, aiohttp.ClientError) as exc:
            self.close()
            os_error = getattr(exc, "os_error", exc)
            reason = os_error.strerror if isinstance(os_error, OSError) and os_error.strerror else type(exc).__name__
            raise self.error(502, "could not reach %s: %s" % (lane["provider"], reason))
        retry_after = self.conn.headers.get("Retry-After")
        self.close()
        status = self.status
        if 300 <= status < 400:
            raise self.error(502, "%s answered %d with a redirect; redirects are not followed"
                             % (lane["provider"], status), upstream_status=status)
        detail = upstream_message(data)
        message = "%s answered %d" % (lane["provider"], status)
        if detail:
            message += ": " + detail
        # A refusal of the request itself (a bad field, a body too large) would
        # be refused by every lane; the lane's own failures let another lane try.
        retryable = status not in (400, 404, 413, 422)
        raise self.error(502, message, upstream_status=status, retry_after=retry_after, retryable=retryable)

    async def _read_bounded(self, limit):
        parts, size = [], 0
        content = self.conn.content
        while size < limit:
            part = await content.read(min(READ_PIECE_BYTES, limit - size))
            if not part:
                break
            parts.append(part)
            size += len(part)
        return b"".join(parts)

    async def read_bytes(self, limit=MAX_ANSWER_BYTES):
        """The whole answer body (at most `limit` bytes), within the time-out."""
        try:
            data = await asyncio.wait_for(self._read_bounded(limit + 1), self.timeout_s)
        except asyncio.TimeoutError:
            raise self.error(504, "%s did not finish its answer within %g seconds"
                             % (self.lane["provider"], self.timeout_s), code="upstream_timeout")
        except (OSError, aiohttp.ClientError):
            raise self.error(502, "%s broke off its answer" % self.lane["provider"])
        finally:
            self.close()
        if len(data) > limit:
            raise self.error(502, "%s answered more than %d bytes" % (self.lane["provider"], limit),
                             code="upstream_too_large")
        return data

    async def read_json(self):
        data = await self.read_bytes()
        try:
            answer = json.loads(data.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            answer = None
        if not isinstance(answer, dict):
            raise self.error(502, "%s answered something that is not a JSON object" % self.lane["provider"],
                             code="upstream_bad_answer")
        return answer

    async def events(self):
        """The answer's server-sent events as (event name or None, data text),
        each as soon as its piece has arrived. Raises UpstreamError when the
        stream breaks off, idles past the time-out or outgrows its bounds."""
        started = time.monotonic()
        total = 0
        pending = bytearray()
        name, data_lines, size = None, [], 0
        response = self.conn
        if response is None:
            return
        try:
            while True:
                if time.monotonic() - started > MAX_STREAM_SECONDS:
                    raise self.error(504, "%s streamed for longer than %d seconds"
                                     % (self.lane["provider"], MAX_STREAM_SECONDS), code="upstream_timeout")
                piece = await response.content.readany()  # the session's read time-out applies
                if not piece:
                    if pending:
                        pending.extend(b"\n")
                    ended = True
                else:
                    ended = False
                    total += len(piece)
                    pending.extend(piece)
                start = 0
                while True:
                    end = pending.find(b"\n", start)
                    if end < 0:
                        break
                    line = bytes(pending[start:end + 1])
                    start = end + 1
                    size += len(line)
                    if len(line) > MAX_EVENT_BYTES or size > MAX_EVENT_BYTES:
                        raise self._too_large()
                    text = line.decode("utf-8", "replace").rstrip("\r\n")
                    if not text:
                        if data_lines:
                            yield name, "\n".join(data_lines)
                        name, data_lines, size = None, [], 0
                        continue
                    if text.startswith(":"):
                        continue
                    field_name, _, value = text.partition(":")
                    if value.startswith(" "):
                        value = value[1:]
                    if field_name == "event":
                        name = value
                    elif field_name == "data":
                        data_lines.append(value)
                del pending[:start]
                if len(pending) > MAX_EVENT_BYTES or size + len(pending) > MAX_EVENT_BYTES or total > MAX_STREAM_BYTES:
                    raise self._too_large()
                if ended:
                    if data_lines:
                        yield name, "\n".join(data_lines)
                    self.close()
                    return
        except asyncio.TimeoutError:
            raise self.error(504, "%s sent nothing for %g seconds" % (self.lane["provider"], self.timeout_s),
                             code="upstream_timeout")
        except (OSError, aiohttp.ClientError, ValueError, AttributeError):
            if self.conn is None:
                return  # closed by the relay: the caller went away
            raise self.error(502, "%s broke off its stream" % self.lane["provider"], code="upstream_stream_error")

    def _too_large(self):
        return self.error(502, "%s streamed an event or an answer above the relay's bounds" % self.lane["provider"],
                          code="upstream_too_large")

    def finish(self):
        """After the stream's last event: the end of the answer is read in the
        background and the connection goes back to the pool (closed instead
        when the lane sends more, or takes long)."""
        response, self.conn = self.conn, None
        if response is None:
            return
        if response.content.at_eof():
            response.release()
            return
        task = asyncio.get_running_loop().create_task(_finish(response))
        _finishing.add(task)
        task.add_done_callback(_finishing.discard)

    def close(self):
        """Ends the answer: its connection goes back to the pool when the answer
        was read to its end, else it is closed (the lane sees the request end)."""
        response, self.conn = self.conn, None
        if response is None:
            return
        if response.content.at_eof():
            response.release()
        else:
            response.close()


_finishing = set()


async def _finish(response):
    try:
        rest = await asyncio.wait_for(response.content.read(FINISH_BYTES), FINISH_S)
    except (asyncio.TimeoutError, OSError, aiohttp.ClientError):
        rest = None
    if rest == b"" or (rest is not None and response.content.at_eof()):
        response.release()
    else:
        response.close()
