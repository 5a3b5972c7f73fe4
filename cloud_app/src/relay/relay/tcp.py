"""TCP options the relay sets on its own connections, where the system has them, the one
deadline a connection keeps at a time, and what a task waits on while a connection reads."""

import asyncio
import socket

QUICKACK = getattr(socket, "TCP_QUICKACK", None)
CORK = getattr(socket, "TCP_CORK", None)


def set_option(transport, option, value):
    """Sets a TCP option on a transport's socket. A transport already gone, an option this system
    lacks, or a socket that refuses it leaves the connection as it is: these only make it faster."""
    if transport is None or option is None:
        return
    sock = transport.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.IPPROTO_TCP, option, value)
        except OSError:
            pass


# A deadline's timer that fires this close to it counts as on time.
_EARLY_S = 0.001


class Deadline:
    """A connection's one deadline at a time, watched by one timer that is moved only when a deadline
    comes sooner than it: one that fires early finds the later deadline and waits for that. A
    request sets several deadlines (its head, body, answer, then the idle time) without making a
    timer for each."""

    __slots__ = ("loop", "when", "_action", "_timer")

    def __init__(self, loop):
        self.loop = loop
        self.when = None  # loop time; None while nothing waits
        self._action = None
        self._timer = None

    def arm(self, seconds, action):
        """Runs action() unless disarm() or another arm() comes within `seconds`."""
        when = self.when = self.loop.time() + seconds
        self._action = action
        timer = self._timer
        if timer is None or timer.when() > when:
            if timer is not None:
                timer.cancel()
            self._timer = self.loop.call_at(when, self._passed)

    def disarm(self):
        self.when = None

    def close(self):
        """The connection is gone: nothing waits and the timer goes."""
        self.when = None
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None

    def _passed(self):
        self._timer = None
        when = self.when
        if when is None:
            return
        if self.loop.time() + _EARLY_S < when:
            self._timer = self.loop.call_at(when, self._passed)
            return
        self.when = None
        self._action()


class Waiter:
    """What a task waits on while a connection reads, awaited like an asyncio future. The
    connection's own events (data, its end, a deadline) make it done, and the waiting task goes on
    there and then instead of on the loop's next turn. Made done within a running task (nothing a
    connection does is called there) or cancelled, it lets the task go on at the next turn as a
    future does."""

    __slots__ = ("_loop", "_callbacks", "_state", "_exception", "_asyncio_future_blocking")

    _PENDING, _DONE, _CANCELLED = 0, 1, 2

    def __init__(self, loop):
        self._loop = loop
        self._callbacks = []
        self._state = self._PENDING
        self._exception = None
        self._asyncio_future_blocking = False

    def get_loop(self):
        return self._loop

    def done(self):
        return self._state != self._PENDING

    def cancelled(self):
        return self._state == self._CANCELLED

    def result(self):
        if self._state == self._CANCELLED:
            raise asyncio.CancelledError()
        if self._state == self._PENDING:
            raise asyncio.InvalidStateError("the answer has not come yet")
        if self._exception is not None:
            raise self._exception
        return None

    def exception(self):
        if self._state == self._CANCELLED:
            raise asyncio.CancelledError()
        return self._exception

    def add_done_callback(self, callback, *, context=None):
        if self._state == self._PENDING:
            self._callbacks.append((callback, context))
        else:
            self._loop.call_soon(callback, self, context=context)

    def remove_done_callback(self, callback):
        kept = [(each, context) for each, context in self._callbacks if each != callback]
        removed = len(self._callbacks) - len(kept)
        self._callbacks = kept
        return removed

    def cancel(self, msg=None):
        if self._state != self._PENDING:
            return False
        self._state = self._CANCELLED
        self._later()
        return True

    def set_result(self, result):
        self._settle(None)

    def set_exception(self, exception):
        self._settle(exception)

    def _settle(self, exception):
        if self._state != self._PENDING:
            return
        self._state = self._DONE
        self._exception = exception
        if asyncio.current_task(self._loop) is not None:
            self._later()
            return
        callbacks, self._callbacks = self._callbacks, []
        for callback, context in callbacks:
            if context is None:
                callback(self)
            else:
                context.run(callback, self)

    def _later(self):
        callbacks, self._callbacks = self._callbacks, []
        for callback, context in callbacks:
            self._loop.call_soon(callback, self, context=context)

    def __await__(self):
        if self._state == self._PENDING:
            self._asyncio_future_blocking = True
            yield self
        return self.result()

    __iter__ = __await__
