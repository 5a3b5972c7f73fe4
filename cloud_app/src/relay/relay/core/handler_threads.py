"""Work handed from the event loop to the handler threads: a coroutine handler's storage, parsing
and anything else that may block, run in its client's turn and share of the threads."""

import asyncio
import contextlib
import contextvars
import threading

# The handler threads of each running server, by its loop.
_POOLS = {}
# The client (a credential, or None for a caller without one) that the request being served on the
# loop belongs to: its jobs take their turn and their share of the handler threads as that
# client's. Set by the server for each request; tasks a handler starts inherit it.
CLIENT = contextvars.ContextVar("client", default=None)
# The pool whose thread this is (None on any other thread).
_HERE = threading.local()


async def off_loop(function, *args):
    """From a coroutine handler: runs function(*args) on a handler thread (storage,
    parsing, anything that may block) and returns its result or raises its error."""
    loop = asyncio.get_running_loop()
    done = loop.create_future()

    def job():
        try:
            outcome = (True, function(*args))
        except BaseException as exc:  # noqa: BLE001 - handed to the waiting coroutine
            outcome = (False, exc)
        try:
            loop.call_soon_threadsafe(_settle_outcome, done, outcome)
        except RuntimeError:
            pass  # the loop is closed: the relay is stopping
        finally:
            # An error's traceback holds this frame: kept here, the error would hold itself, and
            # with it every frame it passed and what they held (a chat's body of tens of
            # megabytes) until a full collection, which a busy relay seldom makes.
            outcome = None
    pool = _POOLS[loop]
    client = CLIENT.get()
    while pool.full(client):
        # As many jobs wait as may (of all, or of this client): this one waits here, on the loop,
        # and its connection is not read meanwhile.
        await pool.room(loop, client)
    if pool.submit(job, client):
        pool.watch(loop)
    try:
        return await done
    finally:
        # As above: the future holds the error, whose traceback holds this frame.
        done = None


def use_handler_threads(loop, pool):
    """The server running `loop` names the pool that off_loop() hands work to there (None once it stops)."""
    if pool is None:
        _POOLS.pop(loop, None)
    else:
        _POOLS[loop] = pool


def _settle_outcome(future, outcome):
    if future.done():
        return
    ok, value = outcome
    if ok:
        future.set_result(value)
    else:
        future.set_exception(value)


def serving_for(pool):
    """Called by a handler thread as it starts: the pool it belongs to."""
    _HERE.pool = pool


def waiting_elsewhere():
    """Around what a handler waits for outside the interpreter (a checking process, say): its
    thread does not count among the pool's running ones meanwhile, so that another client's job
    gets a thread at once rather than when the pool next finds its threads stalled."""
    pool = getattr(_HERE, "pool", None)
    return pool.waiting() if pool is not None else contextlib.nullcontext()
