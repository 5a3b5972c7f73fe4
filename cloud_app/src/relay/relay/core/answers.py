"""What a handler answers with besides a plain JSON value or a (status, value) pair: a JSON answer
with headers of its own, a page, a stream, or no answer at all."""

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
