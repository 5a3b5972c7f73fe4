"""TCP options the relay sets on its own connections, where the system has them, what a connection
still has to send, and the one deadline a connection keeps at a time."""

import fcntl
import socket
import struct
import termios

QUICKACK = getattr(socket, "TCP_QUICKACK", None)
CORK = getattr(socket, "TCP_CORK", None)
OUTQ = getattr(termios, "TIOCOUTQ", None)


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


def unsent_bytes(transport):
    """Bytes written to a connection that its peer has not taken yet: what the transport still
    holds and what waits in the system's send queue (where the system tells it)."""
    if transport is None or transport.is_closing():
        return 0
    held = transport.get_write_buffer_size()
    sock = transport.get_extra_info("socket")
    if sock is not None and OUTQ is not None:
        try:
            held += struct.unpack("i", fcntl.ioctl(sock.fileno(), OUTQ, b"\0\0\0\0"))[0]
        except (OSError, ValueError):
            pass
    return held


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
