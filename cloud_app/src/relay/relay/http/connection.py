"""One client connection on the event loop: reading heads and bodies into the buffers it hands
out, the deadline of the current step, back-pressure on what it writes, and what a handler's
thread needs to know of it (whether the client has gone, room to write a stream's chunk)."""

import asyncio
import socket
import struct
import threading

from relay import tcp
from relay.http.body_room import BODY_STEP_BYTES, SMALL_BODY_BYTES, Body, settle_room_wait

# A request's head (request line and headers) must arrive within this many
# seconds of the connection opening or of its first byte on a kept-alive
# connection; a slower one is dropped.
HEAD_TIMEOUT_S = 10
# A request's body must arrive within this many seconds of arriving (the time it waits for room, which
# is the relay's doing, left out; see also the least rate in body_room).
BODY_TIMEOUT_S = 60
# A kept-alive connection with no new request for this long is closed.
IDLE_CONNECTION_TIMEOUT_S = 5
# An answer the client does not take within this many seconds drops it.
SEND_TIMEOUT_S = 60
# A client with more than this many bytes of answers not taken gets its next request read only
# once they are, and is dropped when they make no way for UNREAD_ANSWERS_S.
UNREAD_ANSWER_BYTES = 16 * 1024
UNREAD_ANSWERS_S = 10
# Most bytes one read from a socket takes outside a body (heads, and what
# follows them in the same read). Small: what a read takes of the body behind
# a head is copied twice more, and past twice the reader's limit it stops and
# starts the transport.
HEAD_READ_BYTES = 16 * 1024
# A thread waiting for the client to take a streamed chunk goes on once
# fewer than this many bytes wait to be sent.
STREAM_BUFFER_BYTES = 256 * 1024

_RESET_ON_CLOSE = struct.pack("ii", 1, 0)


class Connection(asyncio.BufferedProtocol):
    """One client connection: the stream protocol, the deadline that drops a
    client too slow for the current step, and what the server and the
    handler's thread need to know about the connection.

    The socket is read into buffers this protocol hands out: a body goes
    straight into the one buffer it ends in (no pieces gathered, joined and
    copied out), anything else through a read buffer shared by all
    connections (the loop reads one socket at a time) into the connection's
    reader. Answers are written with write() and drain()."""

    # The shared read buffer, made on first use.
    _shared = None

    def __init__(self, server, reader):
        self.reader = reader
        self.server = server
        self.loop = server.loop
        self.transport = None
        self.peer_gone = False
        # Set once the client has gone: the `closed` of every request the connection carries (one
        # event per connection, not per request; see closed_event()).
        self.left = None
        self.lost = False
        self.write_paused = False
        # What drain() waits on while writing is paused.
        self._drained = None
        # When the current step runs out, and what happens then.
        self._deadline = tcp.Deadline(self.loop)
        self._idle = False
        self._writers = []
        # At most this many bytes of the answers written can still wait to be taken: what was
        # measured last plus what was written since (nothing more can wait than was written).
        self._unsent_at_most = 0
        # Counted among the server's open connections (until it is closed).
        self.counted = True
        self._gone = None
        self._quickack = False
        # While a body arrives: its Body; once it has, until its handler is done: the same.
        self._body = None
        self._held_body = None
        # Set when a body arrived too slowly (the connection is answered 408 and ends).
        self.too_slow = False

    # -- deadlines ---------------------------------------------------------

    def arm(self, seconds, action=None):
        """Drops the connection (or runs `action`) unless disarm() comes within `seconds`."""
        self._deadline.arm(seconds, action or self.abort)

    def disarm(self):
        self._idle = False
        self._deadline.disarm()

    def await_next_request(self):
        """Between requests: closed after the idle time unless a request
        begins, which then has the head time to arrive whole. An idle
        connection is closed in order (the client sees it end and does not
        send on it again), not reset."""
        self.arm(IDLE_CONNECTION_TIMEOUT_S, self._close_idle)
        self._idle = True

    def _close_idle(self):
        if self.transport is not None:
            self.transport.close()

    def abort(self):
        """Drops the connection with a reset: what waits to be sent, in the
        kernel as well, is thrown away rather than offered to a client that
        does not read."""
        if self.transport is None:
            return
        sock = self.transport.get_extra_info("socket")
        if sock is not None:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, _RESET_ON_CLOSE)
            except OSError:
                pass
        self.transport.abort()

    # -- protocol events -----------------------------------------------------

    def connection_made(self, transport):
        self.transport = transport
        self.reader.set_transport(transport)

    def get_buffer(self, sizehint):
        body = self._body
        if body is not None:
            if body.full():
                # At least a little: an empty buffer would read as the client's end.
                body.next_piece(4096)
            return body.view[body.filled:]
        if Connection._shared is None:
            Connection._shared = memoryview(bytearray(HEAD_READ_BYTES))
        return Connection._shared

    def buffer_updated(self, nbytes):
        body = self._body
        if body is None:
            self.data_received(Connection._shared[:nbytes])
            return
        if self._quickack:
            self._acknowledge()
        body.received += nbytes
        body.filled += nbytes
        if body.received == body.length:
            self._end_body()
        elif body.full():
            # A piece filled: the next is made on the loop's next turn. The event loop reads a
            # readable socket again and again while each read fills what it was given, and every
            # piece made is fresh memory faulted in page by page: six large uploads read that way held
            # health for hundreds of milliseconds at each turn.
            self.transport.pause_reading()
            if body.take_room(self._room_given):
                self.loop.call_soon(self._room_given, body)
            # Else there is no room for more of it now: the client waits, unread, until another body
            # gives some back.

    def _room_given(self, body):
        if self._body is body and not self.lost and not self.transport.is_closing():
            self.transport.resume_reading()

    def data_received(self, data):
        if self._idle:
            self._idle = False
            self.arm(HEAD_TIMEOUT_S)
        if self._quickack:
            self._acknowledge()
        self.reader.feed(data)

    async def read_body(self, reader, length, client=None, weight=1):
        """The next `length` bytes as the pieces they were received in, made as they arrive (fewer
        when the client left or was too slow: the rest must come within the body's time), in the
        room of bodies of its size as `client`'s."""
        ahead = reader.buffer
        server = self.server
        room = server.small_room if length <= SMALL_BODY_BYTES else server.bodies_room
        body = Body(room, length, self.loop.create_future(), client, weight if room is server.bodies_room else 1)
        # From here on the server checks the body's pace (body_arriving): no deadline of its own.
        self.disarm()
        try:
            # Room for its first step (or for what came with the head) before anything is taken.
            if not body.take_room(settle_room_wait, max(min(len(ahead), length), min(length, BODY_STEP_BYTES))):
                await asyncio.wait((body.room_wait, self.gone()), return_when=asyncio.FIRST_COMPLETED)
                if not body.room_wait.done():
                    return body.whole()
            body.next_piece()
            # What the reader took in meanwhile (with the head, or while the body waited for room:
            # at most twice its limit) comes first.
            taken = min(len(ahead), length)
            if taken:
                with memoryview(ahead) as view:
                    body.add(view[:taken])
                del ahead[:taken]
                reader.taken()
            if taken == length or reader.at_eof() or self.peer_gone or self.lost:
                return body.whole()
            self._body = body
            server.body_arriving(self, body)
            if body.full() and not body.take_room(self._room_given):
                self.transport.pause_reading()
            self.acknowledge_at_once(True)
            await body.done
        finally:
            self.disarm()
            server.body_ended(body)
            if self._body is body:
                self.acknowledge_at_once(False)
                self._end_body()
                if body.waiting and not self.lost and not self.transport.is_closing() and not self.too_slow:
                    self.transport.resume_reading()
            pieces = body.whole()
            if body.received == length and not self.too_slow:
                # Its room is held until its handler is done with it: what the relay holds is what
                # the room counts (release_body). The pieces are the request's from here on: kept
                # here too, they would outlive the copy the handler makes of them.
                body.pieces = []
                self._held_body = body
            else:
                body.give_back()
        return pieces

    def release_body(self):
        """The handler of the body that arrived last is done with it: its room goes back."""
        body, self._held_body = self._held_body, None
        if body is not None:
            body.give_back()

    def end_too_slow(self, body):
        """The body arriving has been too slow: it ends here, unread (answered 408)."""
        if self._body is not body:
            return
        self.too_slow = True
        if not self.lost and not self.transport.is_closing():
            self.transport.pause_reading()
        self._end_body()

    def _end_body(self):
        body, self._body = self._body, None
        if body is not None and not body.done.done():
            body.done.set_result(None)

    def acknowledge_at_once(self, on):
        """While a body arrives, every piece of it is acknowledged at once. A client that keeps
        Nagle's algorithm on holds back the last part of a large body until the part before it
        is acknowledged, and by default the kernel delays that acknowledgement by up to 40 ms:
        half the uploads of a few megabytes would wait that long."""
        self._quickack = on and tcp.QUICKACK is not None
        if self._quickack:
            self._acknowledge()

    def _acknowledge(self):
        tcp.set_option(self.transport, tcp.QUICKACK, 1)

    def eof_received(self):
        self._peer_left()
        self._end_body()
        self.reader.feed_eof()
        # The client's end of sending: the answer may still go to it.
        return True

    def connection_lost(self, exc):
        self.lost = True
        self._peer_left()
        self._end_body()
        self._idle = False
        self._deadline.close()
        self._wake_writers()
        if exc is None:
            self.reader.feed_eof()
        else:
            self.reader.set_exception(exc)
        self._wake_drain()
        self.server.connection_closed(self)

    def pause_writing(self):
        self.write_paused = True

    def resume_writing(self):
        self.write_paused = False
        self._wake_drain()
        self._wake_writers()

    # -- answers from the loop ---------------------------------------------------------

    def write(self, data):
        if self.lost or self.transport.is_closing():
            return  # dropped (a body too slow, a client gone): nobody will read it
        self._unsent_at_most += len(data)
        self.transport.write(data)

    async def drain(self):
        """Returns once what waits to be sent is below the transport's high-water mark; a
        ConnectionResetError when the connection is lost."""
        if self.transport.is_closing() and not self.lost:
            # Give the loop a turn to report the connection lost.
            await asyncio.sleep(0)
        while self.write_paused and not self.lost:
            self._drained = self.loop.create_future()
            await self._drained
        if self.lost:
            raise ConnectionResetError("Connection lost")

    def _wake_drain(self):
        drained, self._drained = self._drained, None
        if drained is not None and not drained.done():
            drained.set_result(None)

    def closed_event(self):
        """The Event the requests of this connection share, set once the client has gone. Made at
        the first request: a connection that never brings one (a slow or idle one) makes none."""
        if self.left is None:
            self.left = threading.Event()
            if self.peer_gone:
                self.left.set()
        return self.left

    def _peer_left(self):
        self.peer_gone = True
        if self.left is not None:
            self.left.set()
        if self._gone is not None and not self._gone.done():
            self._gone.set_result(None)

    def gone(self):
        """A future done once the client has gone away or closed its side."""
        if self._gone is None:
            self._gone = self.loop.create_future()
            if self.peer_gone:
                self._gone.set_result(None)
        return self._gone

    def _wake_writers(self):
        writers, self._writers = self._writers, []
        for event in writers:
            event.set()

    # -- writing from a handler's thread ---------------------------------------

    def write_from_thread(self, data, done):
        """On the loop: writes data and sets `done` once the client has taken
        enough of what waits to be sent (or is gone)."""
        if self.lost or self.transport.is_closing():
            done.set()
            return
        self._unsent_at_most += len(data)
        self.transport.write(data)
        if self.transport.get_write_buffer_size() < STREAM_BUFFER_BYTES and not self.write_paused:
            done.set()
        else:
            self._writers.append(done)

    # -- between requests and answers ------------------------------------------------

    async def answers_taken(self):
        """Before the next request is read: while more than UNREAD_ANSWER_BYTES of the answers
        already given wait to be taken (in the relay's buffer or the system's), nothing more is read
        from the client; False, and the connection dropped, when they make no way for
        UNREAD_ANSWERS_S (a client that sends requests and never reads their answers)."""
        if self._unsent_at_most <= UNREAD_ANSWER_BYTES:
            # Not enough was written to be over the bound: no need to ask the system.
            return not self.lost
        waited = 0.0
        pause = 0.02
        left = self._unsent_at_most = tcp.unsent_bytes(self.transport)
        while left > UNREAD_ANSWER_BYTES:
            if self.lost or waited >= UNREAD_ANSWERS_S:
                self.abort()
                return False
            await asyncio.sleep(pause)
            waited += pause
            pause = min(2 * pause, 0.5)
            now = self._unsent_at_most = tcp.unsent_bytes(self.transport)
            if now < left:
                waited = 0.0
            left = now
        return not self.lost

    async def send(self, data, timeout_s=SEND_TIMEOUT_S):
        """Writes data and waits until the client has taken enough of it, dropping the client
        after `timeout_s`."""
        self.write(data)
        self.arm(timeout_s)
        await self.drain()
        self.disarm()
