"""The processors the relay's threads run on.

The event loop and the store's writing threads hand each request to one another (a request's mark
in flight goes from the loop to the writing thread, is flushed, and comes back), and they take
turns anyway, sharing the interpreter's lock. A thread woken on another processor waits for that
processor to wake up (on a virtual machine, a trip through the hypervisor) and then for the lock;
woken on the processor they share, it runs as soon as the other one waits. So while the loop
serves one request at a time, it and the threads that follow it (`follow_loop`) keep to one
processor: the one the loop ran on when it began. Once requests overlap, the hand-overs are not what
requests wait for: the loop is busy, and the writing threads get more done beside it, so all of
them run on every processor the relay was given, until requests come one at a time again.

Every other thread keeps to the processors the relay was given (`keep_given`): a thread starts
with its starter's, and one started from the loop or a follower would keep to the loop's processor,
and so would the programs it starts. Long work of a follower that does not hold the lock (the
writing thread's copies of the log into the database between batches) runs beside the loop
(`away_from_loop`); a copy SQLite makes itself inside a commit (once the log holds a thousand pages)
runs where the committing thread is.

Where the system cannot set a thread's processors, or the relay was given only one, nothing
changes."""

import contextlib
import os
import threading

_set = getattr(os, "sched_setaffinity", None)
_get = getattr(os, "sched_getaffinity", None)

# Requests served alone, one after another, before the loop and its followers keep together again.
ALONE_BEFORE_TOGETHER = 16

# The processors the relay was given and the one the loop keeps to while alone (None until the loop
# has chosen it; while None, nothing is changed).
_given = None
_processor = None
# Whether the loop and its followers keep to _processor now, and the requests served alone since
# they went apart (both the loop's own).
_together = False
_alone_since_apart = 0
# The processors each thread last asked the system for (None: those it started with).
_state = threading.local()


def _current_processor():
    """The processor the calling thread runs on now, as the system last saw it, or None."""
    try:
        with open("/proc/thread-self/stat", "rb") as stat:
            fields = stat.read().rsplit(b")", 1)[1].split()
        return int(fields[36])  # the 39th field, counted from after the command's name
    except (OSError, IndexError, ValueError):
        return None


def _keep_to(processors):
    """The calling thread runs on `processors` from now on; False where the system refused (the
    thread goes on as it did)."""
    if getattr(_state, "processors", None) == processors:
        return True
    try:
        _set(0, processors)
    except OSError:
        return False
    _state.processors = processors
    return True


def choose_loop_processor():
    """On the loop's thread, before it serves: the processor it runs on is the one it keeps to
    while alone, and it keeps to it from now on."""
    global _given, _processor, _together
    if _set is None or _get is None:
        return
    given = frozenset(_get(0))
    if len(given) < 2:
        return
    processor = _current_processor()
    if processor not in given:
        processor = min(given)
    _state.processors = given
    _given, _processor = given, processor
    _together = _keep_to(frozenset((processor,)))


def loop_serving(alone):
    """On the loop, as each request begins: whether it is the only one the loop serves."""
    global _together, _alone_since_apart
    if _processor is None:
        return
    if not alone:
        _alone_since_apart = 0
        if _together:
            _together = not _keep_to(_given)
        return
    if not _together:
        _alone_since_apart += 1
        if _alone_since_apart >= ALONE_BEFORE_TOGETHER:
            _together = _keep_to(frozenset((_processor,)))


def follow_loop():
    """At each piece of work of a thread that takes turns with the loop (the store's writing
    threads): it runs where the loop does, with it while the loop keeps to its processor."""
    if _processor is not None:
        _keep_to(frozenset((_processor,)) if _together else _given)


def keep_given():
    """At the start of any other thread that may have been started from the loop: it runs on the
    processors the relay was given, and so do the programs it starts."""
    if _given is not None:
        _keep_to(_given)


@contextlib.contextmanager
def away_from_loop():
    """Around long work of a follower that does not hold the interpreter's lock meanwhile: it runs
    beside the loop rather than keeping it from its processor."""
    kept = getattr(_state, "processors", None)
    if _processor is None or kept != frozenset((_processor,)) or not _keep_to(_given - kept):
        yield
        return
    try:
        yield
    finally:
        _keep_to(kept)
