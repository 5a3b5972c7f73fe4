"""The reading of request bodies as JSON: a body as one object, or an object whose one list is
read an item at a time from the pieces the body came in (a large upload), refusing what is not
JSON, nests too deeply or holds text no store takes (a lone UTF-16 surrogate)."""

import codecs
import json
import re
import threading

from relay.core.errors import ApiError
from relay.core.fields import field

# One request body parsed at a time. Parsing holds the interpreter lock, and
# each thread queued for that lock delays every step of every other request,
# health checks included. Writes are one at a time anyway (see
# Database.transaction), so one parser keeps the store busy.
_PARSE_LOCK = threading.Lock()
# A body up to this size is parsed without the lock: it takes a fraction of a
# millisecond, and so can be parsed on the event loop, which must never wait
# for a lock that a large parse holds.
SMALL_BODY_BYTES = 64 * 1024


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
_SURROGATE_ESCAPE_TEXT = re.compile(_SURROGATE_ESCAPE.pattern.decode())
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
    """each() of list items that are first checked for lone surrogates, as json_object() checks a body."""
    index = [0]

    def checked(item):
        place = _lone_surrogate_path(item)
        if place is not None:
            where = "%s[%d]%s" % (key, index[0], "" if place == "body" else "." + place)
            raise ApiError(400, "field '%s' is not valid text: it holds a lone UTF-16 surrogate" % where)
        index[0] += 1
        each(item)
    return checked


def json_object(data):
    """The body `data` as a JSON object; an empty body reads as {}."""
    if not data.strip():
        return {}
    try:
        if len(data) <= SMALL_BODY_BYTES:
            value = _BODY_DECODER.decode(data.decode("utf-8"))
        else:
            with _PARSE_LOCK:
                value = _BODY_DECODER.decode(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise ApiError(400, "request body is not valid JSON")
    except RecursionError:
        raise ApiError(400, "request body is nested too deeply")
    if not isinstance(value, dict):
        raise ApiError(400, "request body must be a JSON object")
    if _SURROGATE_ESCAPE.search(data):
        place = _lone_surrogate_path(value)
        if place is not None:
            raise ApiError(400, "field '%s' is not valid text: it holds a lone UTF-16 surrogate" % place)
    return value


def json_object_taken(pieces):
    """json_object() of a large body given as the list of its byte pieces, held by nobody else: each
    form of it is let go of as soon as the next is made (pieces, bytes, text, value), so that it is
    held at most twice over, and by one handler at a time (the parse lock)."""
    with _PARSE_LOCK:
        data = pieces[0] if len(pieces) == 1 else b"".join(pieces)
        pieces.clear()
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            raise ApiError(400, "request body is not valid JSON")
        finally:
            del data
        if not text.strip():
            return {}
        try:
            value = _BODY_DECODER.decode(text)
        except ValueError:
            raise ApiError(400, "request body is not valid JSON")
        except RecursionError:
            raise ApiError(400, "request body is nested too deeply")
        escaped = _SURROGATE_ESCAPE_TEXT.search(text) is not None
        del text
    if not isinstance(value, dict):
        raise ApiError(400, "request body must be a JSON object")
    if escaped:
        place = _lone_surrogate_path(value)
        if place is not None:
            raise ApiError(400, "field '%s' is not valid text: it holds a lone UTF-16 surrogate" % place)
    return value


def list_member(data, key, each):
    """The members of the JSON object in the small body `data` but `key`, a list whose items go to
    each() in order."""
    if _SURROGATE_ESCAPE.search(data):
        each = _text_checked(key, each)
    value = json_object(data)
    items = field(value, key, list)
    for item in items:
        each(item)
    del value[key]
    return value


def list_member_in_pieces(pieces, key, each):
    """list_member() of a large body given as the byte pieces it was received in, read a piece at a
    time (one such body at a time)."""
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
