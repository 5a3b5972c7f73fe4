"""Writing a streaming answer: its chunks from a handler's thread, each handed to the loop and
sent once the client has taken enough of the one before, or from an asynchronous iterable on the
loop itself."""

import asyncio
import threading

from relay.http.failures import report_internal_error


def stream_from_thread(pool, handled, answer, request, exchange, conn):
    """Writes a streaming answer from the handler's thread (of `pool`); True when the
    connection can carry another request after it. `handled(exchange)` is called on the loop
    once the stream has begun."""
    loop = conn.loop
    fields, chunked = _stream_fields(answer, exchange)
    try:
        loop.call_soon_threadsafe(handled, exchange)
    except RuntimeError:
        pass  # the relay is stopping: the first send says so
    taken = threading.Event()

    def send(data):
        taken.clear()
        try:
            loop.call_soon_threadsafe(conn.write_from_thread, data, taken)
        except RuntimeError:
            return False  # the relay is stopping
        if not taken.wait(answer.send_timeout_s):
            loop.call_soon_threadsafe(conn.abort)
            return False
        return not conn.lost

    chunks = answer.chunks
    complete = False
    try:
        with pool.waiting():
            complete = _send_chunks(answer, request, exchange, fields, chunked, send)
    except Exception as exc:  # noqa: BLE001 - a producer that failed half-way
        report_internal_error(request.method, request.path, exc)
        try:
            loop.call_soon_threadsafe(conn.abort)
        except RuntimeError:
            pass
    finally:
        close = getattr(chunks, "close", None)
        if close is not None:
            close()
    return complete and not exchange.close


def _send_chunks(answer, request, exchange, fields, chunked, send):
    """The stream's head and chunks, each sent once the client took enough of the one before;
    True when it was sent whole."""
    if not send(_head_and_first(answer, exchange, fields, chunked)):
        return False
    for data in answer.chunks:
        if request.closed.is_set():
            return False
        if data and not send(b"%x\r\n%s\r\n" % (len(data), data) if chunked else data):
            return False
    return not chunked or send(b"0\r\n\r\n")


async def stream_on_loop(handled, answer, request, exchange, conn):
    """Writes a streaming answer whose chunks come from an asynchronous
    iterable, on the loop; True when the connection can carry another
    request after it. A client that goes away cancels the wait for the
    next chunk. `handled(exchange)` is called once it has begun."""
    fields, chunked = _stream_fields(answer, exchange)
    handled(exchange)
    chunks = answer.chunks
    # The head (with what is ready of the answer) leaves now, not on the pump's first turn.
    conn.write(_head_and_first(answer, exchange, fields, chunked))
    pump = conn.loop.create_task(_pump(answer, chunked, conn))
    gone = conn.gone()
    try:
        await asyncio.wait((pump, gone), return_when=asyncio.FIRST_COMPLETED)
    finally:
        if not pump.done():
            pump.cancel()
            await asyncio.wait((pump,))
        await chunks.aclose()
    if pump.cancelled() or pump.exception() is not None:
        if not pump.cancelled() and not isinstance(pump.exception(), (ConnectionError, OSError)):
            report_internal_error(request.method, request.path, pump.exception())
        conn.abort()
        return False
    return pump.result() and not exchange.close and not conn.peer_gone


async def _pump(answer, chunked, conn):
    conn.arm(answer.send_timeout_s)
    await conn.drain()
    conn.disarm()
    async for data in answer.chunks:
        if data:
            await conn.send(b"%x\r\n%s\r\n" % (len(data), data) if chunked else data, answer.send_timeout_s)
    if chunked:
        await conn.send(b"0\r\n\r\n", answer.send_timeout_s)
    return True


def _head_and_first(answer, exchange, fields, chunked):
    head = exchange.head(answer.status, fields)
    first = answer.first
    if not first:
        return head
    return head + (b"%x\r\n%s\r\n" % (len(first), first) if chunked else first)


def _stream_fields(answer, exchange):
    """The head's fields of a streaming answer, and whether it is sent in chunks:
    HTTP/1.1 clients get chunks; an HTTP/1.0 client reads until close."""
    chunked = exchange.version != "HTTP/1.0"
    fields = list(answer.headers)
    if chunked:
        fields.append(("Transfer-Encoding", "chunked"))
    else:
        fields.append(("Connection", "close"))
        exchange.close = True
    fields.append(("X-Request-Id", exchange.request_id))
    return fields, chunked
