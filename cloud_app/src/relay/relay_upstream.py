"""The HTTP client that calls a provider lane: one request to the lane's
endpoint in the lane's protocol, with the lane's credential in that
protocol's own header (never the caller's gateway key).

The endpoint must be https unless it is a loopback address; redirects are
never followed; an answer is bounded in size and in time (a connect and
first-byte time-out, an idle time-out between the pieces of a stream and a
cap on a whole stream). Errors carry the upstream's status and a short text
with the lane's credential masked. Each call runs on its caller's thread and
holds no lock while it waits on the network, so a slow upstream holds only
the request that waits for it.
"""

import http.client
import json
import os
import socket
import ssl
import time
from urllib.parse import urlsplit

import relay_providers

# Bounds of an upstream answer: a whole JSON answer, one event of a stream,
# a whole stream (bytes and seconds).
MAX_ANSWER_BYTES = 32 * 1024 * 1024
MAX_EVENT_BYTES = 4 * 1024 * 1024
MAX_STREAM_BYTES = 256 * 1024 * 1024
MAX_STREAM_SECONDS = 30 * 60
DEFAULT_TIMEOUT_S = 300
MAX_MESSAGE = 300


def upstream_timeout():
    """Seconds to wait for a lane to connect and answer, and between the pieces of a stream."""
    text = os.environ.get("TESK_RELAY_UPSTREAM_TIMEOUT_S", "").strip()
    try:
        value = float(text) if text else DEFAULT_TIMEOUT_S
    except ValueError:
        return DEFAULT_TIMEOUT_S
    return min(max(value, 0.1), 3600)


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
        return {"x-api-key": key, "anthropic-version": relay_providers.ANTHROPIC_VERSION}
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


class UpstreamCall:
    """One request to a lane. `open()` sends it and waits for the status;
    then `read_json()` or `events()` reads the answer; `close()` ends it
    (also half way through a stream: the lane sees its connection closed)."""

    def __init__(self, lane, key, body, timeout_s=None, accept="application/json"):
        self.lane = lane
        self.key = key
        self.body = body if isinstance(body, bytes) else json.dumps(body, separators=(",", ":")).encode("utf-8")
        self.timeout_s = upstream_timeout() if timeout_s is None else timeout_s
        self.accept = accept
        self.conn = None
        self.response = None
        self.status = None

    def error(self, status, message, **kwargs):
        """An UpstreamError whose message has the lane's credential masked."""
        return UpstreamError(status, relay_providers.mask_credential(message, self.key), **kwargs)

    def open(self):
        lane = self.lane
        parts = urlsplit(lane["endpoint"])
        host = parts.hostname
        scheme = parts.scheme.lower()
        if scheme not in ("http", "https") or not host or (
                scheme != "https" and host.lower() not in relay_providers.LOOPBACK_HOSTS):
            # Lanes are checked when read; this guards the one place that sends the key.
            raise UpstreamError(400, "lane '%s' may only use https" % lane["id"], retryable=True,
                                code="endpoint_refused")
        path = parts.path or "/"
        if parts.query:
            path += "?" + parts.query
        headers = {"Content-Type": "application/json", "Accept": self.accept}
        headers.update(auth_headers(lane, self.key))
        if scheme == "https":
            self.conn = http.client.HTTPSConnection(host, parts.port, timeout=self.timeout_s,
                                                    context=ssl.create_default_context())
        else:
            self.conn = http.client.HTTPConnection(host, parts.port, timeout=self.timeout_s)
        deadline = time.monotonic() + self.timeout_s
        try:
            self.conn.request("POST", path, body=self.body, headers=headers)
            self.response = self.conn.getresponse()
            self.status = self.response.status
            if 200 <= self.status < 300:
                return self
            data = self._read_bounded(deadline, relay_providers.MAX_UPSTREAM_BODY)
        except (socket.timeout, TimeoutError):
            self.close()
            raise self.error(504, "%s did not answer within %g seconds" % (lane["provider"], self.timeout_s),
                             code="upstream_timeout")
        except ssl.SSLError as exc:
            self.close()
            raise self.error(502, "could not reach %s: TLS failed (%s)" % (lane["provider"],
                                                                          exc.reason or "handshake"))
        except (OSError, http.client.HTTPException) as exc:
            self.close()
            reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else type(exc).__name__
            raise self.error(502, "could not reach %s: %s" % (lane["provider"], reason))
        retry_after = self.response.getheader("Retry-After")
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

    def _read_bounded(self, deadline, limit):
        parts, size = [], 0
        while size < limit:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise socket.timeout()
            if self.conn.sock is not None:
                self.conn.sock.settimeout(remaining)
            part = self.response.read1(min(65536, limit - size))
            if not part:
                break
            parts.append(part)
            size += len(part)
        return b"".join(parts)

    def read_bytes(self, limit=MAX_ANSWER_BYTES):
        """The whole answer body (at most `limit` bytes), within the time-out."""
        try:
            data = self._read_bounded(time.monotonic() + self.timeout_s, limit + 1)
        except (socket.timeout, TimeoutError):
            raise self.error(504, "%s did not finish its answer within %g seconds"
                             % (self.lane["provider"], self.timeout_s), code="upstream_timeout")
        except (OSError, http.client.HTTPException):
            raise self.error(502, "%s broke off its answer" % self.lane["provider"])
        finally:
            self.close()
        if len(data) > limit:
            raise self.error(502, "%s answered more than %d bytes" % (self.lane["provider"], limit),
                             code="upstream_too_large")
        return data

    def read_json(self):
        data = self.read_bytes()
        try:
            answer = json.loads(data.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            answer = None
        if not isinstance(answer, dict):
            raise self.error(502, "%s answered something that is not a JSON object" % self.lane["provider"],
                             code="upstream_bad_answer")
        return answer

    def events(self):
        """The answer's server-sent events as (event name or None, data text),
        read as they arrive. Raises UpstreamError when the stream breaks off,
        idles past the time-out or outgrows its bounds."""
        started = time.monotonic()
        total = 0
        name, data_lines, size = None, [], 0
        try:
            while True:
                if time.monotonic() - started > MAX_STREAM_SECONDS:
                    raise self.error(504, "%s streamed for longer than %d seconds"
                                     % (self.lane["provider"], MAX_STREAM_SECONDS), code="upstream_timeout")
                conn = self.conn
                if conn is None:
                    return  # closed by the relay: the caller went away
                if conn.sock is not None:
                    conn.sock.settimeout(self.timeout_s)
                line = self.response.readline(MAX_EVENT_BYTES + 1)
                if not line:
                    if data_lines:
                        yield name, "\n".join(data_lines)
                    return
                total += len(line)
                size += len(line)
                if len(line) > MAX_EVENT_BYTES or size > MAX_EVENT_BYTES or total > MAX_STREAM_BYTES:
                    raise self.error(502, "%s streamed an event or an answer above the relay's bounds"
                                     % self.lane["provider"], code="upstream_too_large")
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
        except (socket.timeout, TimeoutError):
            raise self.error(504, "%s sent nothing for %g seconds" % (self.lane["provider"], self.timeout_s),
                             code="upstream_timeout")
        except (OSError, http.client.HTTPException, ValueError, AttributeError):
            if self.conn is None:
                return
            raise self.error(502, "%s broke off its stream" % self.lane["provider"])

    def close(self):
        conn, self.conn = self.conn, None
        if conn is None:
            return
        sock = conn.sock
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        conn.close()
