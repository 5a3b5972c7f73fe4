"""What a client connection has sent and the server has not yet taken: the bytes of a head (and
whatever came after it) waiting in `buffer`, read as lines or taken straight from the buffer.

The server takes what it needs from `buffer` itself (a whole head at once, the start of a body)
and calls taken() after; reading from the socket pauses while more than twice the line limit
waits here, and goes on once no more than the limit does."""

import asyncio


class Reader:
    def __init__(self, limit):
        self.limit = limit
        self.buffer = bytearray()
        self._transport = None
        self._paused = False
        self._eof = False
        self._error = None
        self._waiter = None

    def set_transport(self, transport):
        self._transport = transport

    # -- from the connection ----------------------------------------------------------

    def feed(self, data):
        if not data:
            return
        self.buffer.extend(data)
        self._wake()
        if not self._paused and len(self.buffer) > 2 * self.limit and self._transport is not None:
            try:
                self._transport.pause_reading()
            except NotImplementedError:
                return
            self._paused = True

    def feed_eof(self):
        self._eof = True
        self._wake()

    def set_exception(self, exc):
        self._error = exc
        self._wake()

    def _wake(self):
        waiter, self._waiter = self._waiter, None
        if waiter is not None and not waiter.done():
            waiter.set_result(None)

    # -- for the server ---------------------------------------------------------------

    def at_eof(self):
        return self._eof and not self.buffer

    def taken(self):
        """The server took bytes from `buffer`: reading goes on where it paused for them."""
        if self._paused and len(self.buffer) <= self.limit:
            self._paused = False
            self._transport.resume_reading()

    async def readuntil(self, separator):
        """The bytes up to and with `separator`, as asyncio's StreamReader gives them: a
        LimitOverrunError (nothing taken) when they would be longer than the limit, an
        IncompleteReadError (with what came) when the client ended first."""
        seplen = len(separator)
        start = 0
        while True:
            found = self.buffer.find(separator, start)
            if found >= 0:
                if found > self.limit:
                    raise asyncio.LimitOverrunError("the line is longer than the limit", found)
                break
            if len(self.buffer) > self.limit:
                raise asyncio.LimitOverrunError("no line end within the limit", len(self.buffer))
            if self._error is not None:
                raise self._error
            if self._eof:
                partial = bytes(self.buffer)
                self.buffer.clear()
                raise asyncio.IncompleteReadError(partial, None)
            # Where a separator split between two reads would begin, at the earliest.
            start = max(0, len(self.buffer) + 1 - seplen)
            await self._more()
        line = bytes(self.buffer[:found + seplen])
        del self.buffer[:found + seplen]
        self.taken()
        return line

    async def _more(self):
        if self._paused:
            # Waiting for more than is here while reading is paused would wait forever.
            self._paused = False
            self._transport.resume_reading()
        self._waiter = asyncio.get_running_loop().create_future()
        try:
            await self._waiter
        finally:
            self._waiter = None
