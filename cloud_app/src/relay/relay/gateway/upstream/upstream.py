"""The HTTP client that calls a provider lane: one request to the lane's
endpoint in the lane's protocol, with the lane's credential in that
protocol's own header (never the caller's gateway key).

Calls run on the relay's event loop through its HTTP client (`client`),
which keeps connections to each lane's host open and reuses them: a request
to a provider over https does not pay a new TCP and TLS handshake each time,
and a stream waits for its pieces without holding a thread. The request's
body goes as the caller made it.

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
import socket
import time
from urllib.parse import quote, urlsplit

from relay.gateway.upstream import client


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

READ_PIECE_BYTES = 64 * 1024
# What a lane may still send after its stream's last event (the end of the
# answer's framing) for its connection to be kept: bytes and seconds.
FINISH_BYTES = 64 * 1024
FINISH_S = 1.0


def upstream_timeout():
    """Seconds to wait for a lane to connect and answer, and between the pieces of a stream."""
    return _timeout_of(os.environ.get("TESK_RELAY_UPSTREAM_TIMEOUT_S", ""))


@functools.lru_cache(maxsize=8)
def _timeout_of(text):
    text = text.strip()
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
    """(case-folded runs of the credential's letters and digits and of its hexadecimal form, runs
    of its base64 forms)."""
    compact = "".join(c for c in secret if c.isalnum()).lower()
    plain = {compact[i:i + _ECHO_RUN] for i in range(len(compact) - _ECHO_RUN + 1)}
    data = secret.encode("utf-8")
    # Eight bytes of it in a row, hexadecimal (either case, or split into bytes by punctuation:
    # only letters and digits are compared, case-folded).
    plain.update(data[i:i + _ECHO_RUN].hex() for i in range(len(data) - _ECHO_RUN + 1))
    # Any base64 text that holds eight bytes of the credential in a row holds six of them on a
    # whole group of three, which encode to the same eight characters wherever they sit.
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
                    spans.append((view.origin(at), view.origin(at + len(piece) - 1) + 1))
                    at = view.text.find(piece, at + 1)
    return spans


def mask_credential(text, secret):
    """The text with every echo of the secret masked: the whole secret, and every word that holds
    eight or more of its characters in a row, also when the upstream encoded them (base64,
    standard or URL-safe; hexadecimal, either case; URL escapes) or split them with blanks or
    punctuation. A text that would still hold an echo after masking is withheld whole."""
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


# --- the request ------------------------------------------------------------------

# What a request's path may hold as it is; anything else is percent-encoded.
_PATH_SAFE = "/:@!$&'()*+,;=?%~-._"


@functools.lru_cache(maxsize=256)
def _endpoint_allowed(endpoint):
    """Whether the lane's credential may be sent to the endpoint: https, or http on loopback."""
    parts = urlsplit(endpoint)
    host = parts.hostname
    scheme = parts.scheme.lower()
    return scheme in ("http", "https") and bool(host) and (scheme == "https" or host.lower() in LOOPBACK_HOSTS)


@functools.lru_cache(maxsize=256)
def _target(endpoint):
    """A lane's endpoint as the client takes it: parsed once, not for every request."""
    parts = urlsplit(endpoint)
    scheme = parts.scheme.lower()
    port = parts.port or (443 if scheme == "https" else 80)
    path = quote(parts.path or "/", safe=_PATH_SAFE)
    if parts.query:
        path += "?" + quote(parts.query, safe=_PATH_SAFE)
    return client.Target(scheme, parts.hostname, port, path)


@functools.lru_cache(maxsize=256)
def _request_head(target, protocol, key, accept):
    """A lane's request head up to its length: the same for every request with the same lane,
    credential and answer asked for, so made once."""
    headers = {"Content-Type": "application/json", "Accept": accept}
    headers.update(auth_headers({"protocol": protocol}, key))
    lines = ["POST %s HTTP/1.1\r\nHost: %s\r\n" % (target.path, target.host_header)]
    for name, value in headers.items():
        if "\r" in value or "\n" in value:
            raise ValueError("a header value holds a line break")
        lines.append("%s: %s\r\n" % (name, value))
    lines.append("Content-Length: ")
    return "".join(lines).encode("latin-1")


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
        if not _endpoint_allowed(lane["endpoint"]):
            # Lanes are checked when read; this guards the one place that sends the key.
            raise UpstreamError(400, "lane '%s' may only use https" % lane["id"], retryable=True,
                                code="endpoint_refused")
        try:
            target = _target(lane["endpoint"])
            data = b"%s%d\r\n\r\n%s" % (_request_head(target, lane["protocol"], self.key, self.accept),
                                          len(self.body), self.body)
        except (ValueError, UnicodeEncodeError):
            raise self.error(502, "could not reach %s: the lane's endpoint or credential cannot be sent"
                             % lane["provider"])
        return self._open(target, data)

    async def _open(self, target, data):
        lane = self.lane
        deadline = time.monotonic() + self.timeout_s
        try:
            # Bounds the wait for a free connection when the host's are all in use as well.
            response = await client.pool().send(target, data, self.timeout_s)
            self.conn = response
            self.status = response.status
            self.content_type = response.header("content-type") or ""
            if 200 <= self.status < 300:
                return self
            data = await self._read_bounded(MAX_UPSTREAM_BODY, deadline)
        except asyncio.TimeoutError:
            self.close()
            raise self.error(504, "%s did not answer within %g seconds" % (lane["provider"], self.timeout_s),
                             code="upstream_timeout")
        except client.TlsFailed as exc:
            self.close()
            raise self.error(502, "could not reach %s: TLS failed (%s)" % (lane["provider"], exc.reason))
        except (OSError, client.ClientError) as exc:
            self.close()
            raise self.error(502, "could not reach %s: %s" % (lane["provider"], _failure_reason(exc)))
        retry_after = self.conn.header("retry-after")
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

    async def _read_bounded(self, limit, deadline):
        """At most `limit` bytes of the answer, all of it read by the deadline (monotonic seconds)."""
        parts, size = [], 0
        conn = self.conn
        while size < limit:
            part = await conn.read(min(READ_PIECE_BYTES, limit - size), max(0.0, deadline - time.monotonic()))
            if not part:
                break
            parts.append(part)
            size += len(part)
        return parts[0] if len(parts) == 1 else b"".join(parts)

    async def read_bytes(self, limit=MAX_ANSWER_BYTES):
        """The whole answer body (at most `limit` bytes), within the time-out."""
        try:
            data = await self._read_bounded(limit + 1, time.monotonic() + self.timeout_s)
        except asyncio.TimeoutError:
            raise self.error(504, "%s did not finish its answer within %g seconds"
                             % (self.lane["provider"], self.timeout_s), code="upstream_timeout")
        except (OSError, client.ClientError):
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
            answer = json.loads(data)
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
                piece = await response.read(READ_PIECE_BYTES, self.timeout_s)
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
        except (OSError, client.ClientError, ValueError, AttributeError):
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
        if response.at_eof():
            response.release()
            return
        task = asyncio.get_running_loop().create_task(_finish(response))
        _finishing.add(task)
        task.add_done_callback(_finishing.discard)

    def close(self):
        """Ends the answer: its connection goes back to the pool when the answer
        was read to its end, else it is closed (the lane sees the request end)."""
        response, self.conn = self.conn, None
        if response is not None:
            response.release()


def _failure_reason(exc):
    """Why a connection failed, in a few words."""
    if isinstance(exc, socket.gaierror) and exc.strerror:
        return exc.strerror
    if isinstance(exc, OSError) and exc.errno:
        return os.strerror(exc.errno)
    if isinstance(exc, client.ClientError):
        return str(exc)
    return "the connection failed"


_finishing = set()


async def _finish(response):
    """Reads what is left of a stream's answer after its last event, within bounds."""
    deadline = time.monotonic() + FINISH_S
    left = FINISH_BYTES
    try:
        while left > 0:
            rest = await response.read(left, max(0.0, deadline - time.monotonic()))
            if not rest:
                break
            left -= len(rest)
    except (asyncio.TimeoutError, OSError, client.ClientError):
        pass
    response.release()
