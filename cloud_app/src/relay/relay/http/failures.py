"""A handler's failure as its answer, and the relay's own failures reported on its error output
with nothing that came with the request."""

import sys

from relay.core.errors import ApiError


def failure_answer(route, request, exchange, exc):
    """The answer to a request whose handler (or the check of its caller) raised `exc`, or None
    when the connection just closes."""
    if isinstance(exc, ApiError):
        return exchange.error_answer(exc.status, exc.message)
    if isinstance(exc, (BrokenPipeError, ConnectionResetError)):
        return None
    report_internal_error(request.method, route.regex.pattern, exc)
    return exchange.error_answer(500, "internal relay error")


def report_loop_failure(loop, context):
    """The event loop's exception handler: what it was given, without the text of the error or of
    any object (a request's content may be in them): the loop's message, the error's type and the
    coroutine of the task or future concerned."""
    exc = context.get("exception")
    line = "relay: event loop: %s" % context.get("message", "failure")
    if exc is not None:
        line += " (%s)" % type(exc).__name__
    task = context.get("task") or context.get("future")
    coroutine = getattr(task, "get_coro", lambda: None)() if task is not None else None
    name = getattr(coroutine, "__qualname__", None)
    if name:
        line += " in %s" % name
    sys.stderr.write(line + "\n")
    sys.stderr.flush()


def report_internal_error(method, where, exc):
    sys.stderr.write("relay: internal error in %s %s: %s\n" % (method, where, type(exc).__name__))
    sys.stderr.flush()
