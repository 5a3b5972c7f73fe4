"""How a request is framed: its request line, its head's fields and the length of its body,
refusing (with ApiError) whatever different parsers would read differently."""

import asyncio
import re
from urllib.parse import parse_qs, urlsplit

from relay.core.errors import ApiError

# Upper bound of a request body. Terminal uploads carry batches of captured
# output (a failed batch is re-sent together with newer chunks) and an
# orchestrated run sends its whole output in one chunk, so this is generous,
# but it keeps one request from exhausting memory.
MAX_BODY_BYTES = 64 * 1024 * 1024
# Longest request line or header line, and most header lines, as before.
MAX_LINE_BYTES = 65536
MAX_HEADER_LINES = 100
# Methods the relay knows; any other gets 501 (as from Python's http.server).
METHODS = frozenset(("GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"))


class HeadCutOff(Exception):
    """A head the client cut off by closing its side: not answered (nobody would read the
    answer), the connection ends."""


async def read_line(reader):
    """One line of a head with its end, or None when the line is too long; HeadCutOff when the
    client closed its side first."""
    try:
        line = await reader.readuntil(b"\n")
    except asyncio.IncompleteReadError:
        raise HeadCutOff()
    except asyncio.LimitOverrunError:
        return None
    return None if len(line) > MAX_LINE_BYTES else line


def request_line(line):
    """(method, target, version, close) of a request line, METHOD TARGET HTTP/x.y ended by CRLF
    (`close`: the version keeps no connection open by default); None for a blank line, which
    ends the connection unanswered. ApiError for a line that is refused."""
    text = str(line, "iso-8859-1")
    words = text.split()
    if not words:
        return None
    if not text.endswith("\r\n") or _CONTROL.search(text, 0, len(text) - 2):
        # A bare LF ends lines differently for different parsers; a control character has no place.
        raise ApiError(400, "Bad request line")
    text = text[:-2]
    if len(words) >= 3:
        version = words[-1]
        if version == "HTTP/1.1":  # nearly every request
            number = (1, 1)
        else:
            match = _VERSION.fullmatch(version)
            if match is None:
                raise ApiError(400, "Bad request version (%r)" % version)
            number = int(match.group(1)), int(match.group(2))
            if not (1, 0) <= number < (2, 0):
                raise ApiError(505, "Invalid HTTP version (%s)" % version[5:])
    if not 2 <= len(words) <= 3:
        raise ApiError(400, "Bad request syntax (%r)" % text)
    if len(words) == 2:
        # HTTP/0.9 is not served: answered at once (with a head it may not read) and closed.
        raise ApiError(400, "HTTP/0.9 requests are not served")
    method, target = words[:2]
    return method, target, version, number < (1, 1)


async def read_head(reader):
    """The header fields after the request line: the whole head at once where it has arrived,
    else line by line. ApiError for a head that is refused."""
    headers = _plain_head(reader)
    if headers is None:
        lines = []
        while True:
            line = await read_line(reader)
            if line is None:
                raise ApiError(431, "Line too long")
            if line == b"\r\n":
                break
            if not line.endswith(b"\r\n"):
                raise ApiError(400, _BARE_LINE_END)
            if len(lines) >= MAX_HEADER_LINES:
                raise ApiError(431, "Too many headers")
            lines.append(line)
        headers = _head_fields(str(b"".join(lines)[:-2], "iso-8859-1"))
    if isinstance(headers, tuple):
        raise ApiError(*headers)
    return headers


def path_and_query(target):
    """The path (without its leading slashes) and the parsed query of a request target."""
    if target.startswith("/") and "?" not in target and "#" not in target:
        # A plain path, which is what urlsplit would make of it.
        return target.lstrip("/"), {}
    split = urlsplit(target)
    return split.path.lstrip("/"), parse_qs(split.query, keep_blank_values=True)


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


def body_length(headers, version):
    """The length of the body the head announces; ApiError for a framing that is refused."""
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
