"""Running a route's handler and making its outcome the bytes of its answer: a plain value, a
(status, value) pair, a JSON answer, a page, no answer, or a stream (see streaming)."""

from relay.core.answers import STREAMED, JsonAnswer, RawAnswer, StreamingAnswer
from relay.http.failures import failure_answer, report_internal_error
from relay.http.streaming import stream_from_thread, stream_on_loop


def run_handler(pool, handled, route, request, exchange, conn):
    """Runs the handler and returns the answer's bytes, b"" when it was
    written already (a stream), or None when the connection just closes.
    `handled(exchange)` is called on the loop once a stream has begun."""
    try:
        result = route.handler(request)
    except Exception as exc:  # noqa: BLE001 - answered below
        return failure_answer(route, request, exchange, exc)
    if isinstance(result, StreamingAnswer):
        return b"" if stream_from_thread(pool, handled, result, request, exchange, conn) else None
    return _answer_bytes(route, request, exchange, result)


async def run_coroutine_handler(handled, route, request, exchange, conn):
    """run_handler for a coroutine handler, on the loop (sessions are kept in memory: checking one
    reads the store only after a change)."""
    try:
        result = await route.handler(request)
    except Exception as exc:  # noqa: BLE001 - answered below
        return failure_answer(route, request, exchange, exc)
    if isinstance(result, StreamingAnswer):
        return b"" if await stream_on_loop(handled, result, request, exchange, conn) else None
    return _answer_bytes(route, request, exchange, result)


def _answer_bytes(route, request, exchange, result):
    """A handler's whole answer as bytes, or None when the connection just closes."""
    try:
        if result is STREAMED:
            return None
        if isinstance(result, RawAnswer):
            return exchange.raw_answer(result)
        if isinstance(result, JsonAnswer):
            return exchange.json_answer(result.status, result.payload, result.headers)
        if isinstance(result, tuple):
            status, payload = result
        else:
            status, payload = 200, result
        return exchange.json_answer(status, payload)
    except Exception as exc:  # noqa: BLE001 - an answer that cannot be written
        report_internal_error(request.method, route.regex.pattern, exc)
        exchange.close = True
        return exchange.error_answer(500, "internal relay error")
