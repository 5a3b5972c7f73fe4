"""One request as the connection reads it, before it becomes a Request, and the bytes of the
answers it gets: status lines, the Date field, JSON answers, error answers and pages."""

import email.utils
import http
import json
import time

from relay.core.errors import error_envelope
from relay.core.ids import new_id

SERVER_NAME = "OrvantaRelay/1"


def phrase(status):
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
                                        % (status, phrase(status), SERVER_NAME)).encode("latin-1")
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


class Exchange:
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
        lines = ["HTTP/1.1 %d %s\r\nServer: %s\r\nDate: %s\r\n" % (status, phrase(status), SERVER_NAME,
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
