"""What a handler sees of one HTTP request, and the work that answers given on the event loop
leave for after they are written."""

import collections
import http.client
import sys
import threading

from relay.core.json_body import SMALL_BODY_BYTES, json_object, json_object_taken, list_member, list_member_in_pieces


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
        # A large body's value once read: its bytes are not kept (see json).
        self._json = None
        self.headers = headers if headers is not None else http.client.HTTPMessage()
        self.server_port = server_port
        self.closed = closed if closed is not None else threading.Event()
        self.user = None
        self.token_hash = None
        # Which credential the caller proved (a session's or a key's own text, never the secret), set
        # by the check that accepted it; None for a caller without one.
        self.credential = None
        # The gateway key the caller proved (its row), once checked: the check made from the head
        # stands for the handler too.
        self.key = None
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
        """The body as a JSON object; an empty body reads as {}.

        A large body is let go of as it is read: a handler holds it once (as its pieces, then as its
        value), and only the one parsing at a time holds it twice over (a chat of tens of
        megabytes)."""
        if self._json is not None:
            return self._json
        if self.body_size() <= SMALL_BODY_BYTES:
            return json_object(self.body_bytes)
        if self.body_pieces is not None:
            pieces, self.body_pieces = self.body_pieces, None
        else:
            pieces, self._body_bytes = [self._body_bytes], b""
        self._json = json_object_taken(pieces)
        return self._json

    def json_list_items(self, key, each):
        """Reads the body as a JSON object whose member `key` is a list, one item at a time: each(item)
        is called for every item in order. Returns the object's other members. What json() refuses
        is refused in the same words; `key` missing or not a list too.

        A large body (a terminal upload of tens of megabytes) read in one step holds the
        interpreter lock throughout, and nothing else runs, health checks included; read a piece
        at a time, the lock changes hands between pieces."""
        pieces = self.body_pieces if self.body_pieces is not None else [self._body_bytes]
        if self.body_size() <= SMALL_BODY_BYTES:
            return list_member(self.body_bytes, key, each)
        return list_member_in_pieces(pieces, key, each)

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
