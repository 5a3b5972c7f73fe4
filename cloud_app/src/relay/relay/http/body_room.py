"""The room the request bodies being received share: each body is received into pieces as it
arrives, taking room as it grows, and one that finds no room waits, unread, for another to end.
Bodies of a few dozen KiB have a room of their own."""

import collections

# Most the bodies being received may hold together. A body takes room as it arrives (never what
# it only announces); one that finds none waits, unread, for another to finish.
BODIES_ROOM_BYTES = 256 * 1024 * 1024
# Most of that room one client's bodies take (its oldest body may grow past it, within the room):
# each credential (a session, a gateway key) has a share of its own, and all callers without one
# share one.
CLIENT_BODIES_BYTES = 64 * 1024 * 1024
# Bodies of at most this many bytes (the review queue's requests, sign-ins, most chats) are
# received in a room of their own, so that they never wait behind large ones; a client's take at
# most a share of it, and callers without credentials (whose bodies are a few KiB) a smaller one
# together.
SMALL_BODY_BYTES = 64 * 1024
SMALL_BODIES_ROOM_BYTES = 32 * 1024 * 1024
# Past the large bodies' room, a reserve for a body of at most RESERVE_BODY_BYTES whose client has
# no other body under way (a chat of a few hundred KiB, a burst of captured output): while bodies
# that have stopped arriving fill the room, it goes on at once rather than after they end. A
# program that makes many credentials to fill the reserve too holds one such body with each, and
# those end as the others do.
RESERVE_BYTES = 16 * 1024 * 1024
RESERVE_BODY_BYTES = 1024 * 1024
CLIENT_SMALL_BODIES_BYTES = 4 * 1024 * 1024
OPEN_SMALL_BODIES_BYTES = 2 * 1024 * 1024
# A body is received into pieces: the first at most this large (most bodies fit), the others this
# large. A large body is never copied into one buffer on the loop; its reader takes the pieces.
BODY_STEP_BYTES = 64 * 1024
# A body read whole (a chat's JSON, framed chunks) is held by its handler twice over for a while:
# its pieces or their text while its value is made, then the value with the memory its pieces
# were in, which the relay keeps for the bodies to come. The room counts it so.
BODY_READ_WHOLE_WEIGHT = 2
# Making a piece is done on the loop and touches memory the process may never have used, each page
# of it a fault (about 4 ms a MiB on a virtual machine): pieces of this size keep each such pause
# short, so that health and the other connections get their turns between them while large
# uploads arrive (with 1 MiB pieces, six uploads of 60 MB held health for over 100 ms).
BODY_PIECE_BYTES = 256 * 1024
# A body must keep arriving: one that brings fewer than BODY_MIN_RATE bytes a second (counted over
# windows of BODY_RATE_WINDOW_S, leaving out the time it waits for room, which is the relay's doing)
# for BODY_GRACE_S is ended with 408; as soon as another body waits for its room, one window is all
# it has. Room held by a body that has stopped arriving is room nobody else can have.
BODY_MIN_RATE = 1024
BODY_RATE_WINDOW_S = 0.5
BODY_GRACE_S = 5.0
# How often the bodies arriving are looked at: a stalled body another waits behind ends within a
# window and this.
BODY_RATE_CHECK_S = 0.125


def settle_room_wait(body):
    """given() for a body that awaits its `room_wait`."""
    if not body.room_wait.done():
        body.room_wait.set_result(None)


class BodiesRoom:
    """The bytes that the bodies being received may hold together, taken as they grow and given
    back when their handlers are done with them (or they are given up). Each client (a credential,
    or all callers without one together) holds at most its share of them, so that one client's
    bodies cannot fill the room for the others. A body that finds no room waits: one under way
    before one yet to start, which wait in turn with the others of their client. The oldest body under way may always grow, and
    the oldest of each client within the room, so that bodies holding room while each waits for
    more still end: all together hold at most the limit and one body, a client its share and
    one body. Past the limit, a reserve (where one is given) takes a client's only body if it is
    small, so that it does not wait behind bodies that stopped arriving (see RESERVE_BYTES)."""

    def __init__(self, limit, share=None, open_share=None, reserve=0):
        self.limit = limit
        # Room past the limit for a client's only body, if it is small (see RESERVE_BYTES).
        self.reserve = reserve
        self.share = share or limit
        self.open_share = open_share or self.share
        self.held = 0
        self._held_by = collections.Counter()  # client -> the bytes its bodies hold
        self._under_way = {}  # the bodies holding room, oldest first
        self._client_under_way = {}  # client -> its bodies holding room, oldest first
        self._growing = []  # (body, bytes, given) waiting to grow
        self._starting = collections.deque()  # the same, waiting to start
        self._starting_by = collections.Counter()  # client -> its bodies waiting to start

    def take(self, body, nbytes, given):
        """True when `nbytes` are taken for `body` now; else given() is called once they are."""
        if (body in self._under_way or not self._starting_by[body.client]) and self._may_take(body, nbytes):
            self._grant(body, nbytes)
            return True
        if body in self._under_way:
            self._growing.append((body, nbytes, given))
        else:
            self._starting.append((body, nbytes, given))
            self._starting_by[body.client] += 1
        return False

    def _may_take(self, body, nbytes):
        nbytes *= body.weight
        client = body.client
        share = self.share if client is not None else self.open_share
        within = self._held_by[client] + nbytes <= share
        limit = self.limit + self.reserve if self._reserve_for(body) else self.limit
        if body in self._under_way:
            if next(iter(self._under_way)) is body:
                return True
            if self.held + nbytes > limit:
                return False
            return within or next(iter(self._client_under_way[client])) is body
        return within and self.held + nbytes <= limit

    def _reserve_for(self, body):
        """Whether `body` may take from the reserve: a small one, its client's only body."""
        if not self.reserve or body.length > RESERVE_BODY_BYTES:
            return False
        mine = self._client_under_way.get(body.client)
        return not mine or (len(mine) == 1 and body in mine)

    def _grant(self, body, nbytes):
        self.held += nbytes * body.weight
        body.held += nbytes
        self._held_by[body.client] += nbytes * body.weight
        self._under_way[body] = None
        self._client_under_way.setdefault(body.client, {})[body] = None

    def someone_waits(self):
        """Whether a body waits for room."""
        return bool(self._growing or self._starting)

    def give_back(self, body):
        """The body's handler is done with it, or it was given up: what it held goes to those
        waiting."""
        client = body.client
        self._growing = [entry for entry in self._growing if entry[0] is not body]
        for entry in self._starting:
            if entry[0] is body:
                self._starting.remove(entry)
                self._drop_starting(client)
                break
        self._under_way.pop(body, None)
        mine = self._client_under_way.get(client)
        if mine is not None:
            mine.pop(body, None)
            if not mine:
                del self._client_under_way[client]
        self.held -= body.held * body.weight
        left = self._held_by[client] - body.held * body.weight
        if left:
            self._held_by[client] = left
        else:
            del self._held_by[client]
        body.held = 0
        waiting, self._growing = self._growing, []
        for entry in waiting:
            if self._may_take(entry[0], entry[1]):
                self._grant(entry[0], entry[1])
                entry[2]()
            else:
                self._growing.append(entry)
        if not self._starting:
            return
        # Those waiting to start, each client's in order: a client's first that fits goes on.
        before = collections.Counter()
        still = collections.deque()
        for entry in self._starting:
            waiter = entry[0]
            if not before[waiter.client] and self._may_take(waiter, entry[1]):
                self._drop_starting(waiter.client)
                self._grant(waiter, entry[1])
                entry[2]()
            else:
                before[waiter.client] += 1
                still.append(entry)
        self._starting = still

    def _drop_starting(self, client):
        left = self._starting_by[client] - 1
        if left:
            self._starting_by[client] = left
        else:
            del self._starting_by[client]


class Body:
    """A request body as it arrives, in pieces: the first of at most BODY_STEP_BYTES, the others
    of BODY_PIECE_BYTES, each made when the one before is full and the room has it."""

    __slots__ = ("room", "client", "weight", "length", "done", "pieces", "view", "filled", "received", "held",
                 "waiting", "room_wait", "window_began", "window_received", "slow_for", "arriving_for")

    def __init__(self, room, length, done, client=None, weight=1):
        self.room = room
        self.client = client  # whose share of the room it takes
        # What its handler holds for each byte of it at most, which the room counts: 1 for a body
        # read an item at a time, BODY_READ_WHOLE_WEIGHT for one read whole.
        self.weight = weight
        self.length = length
        self.done = done
        self.pieces = []
        self.view = None  # of the piece being filled
        self.filled = 0  # bytes in that piece
        self.received = 0
        self.held = 0  # bytes taken from the room: the pieces' sizes, and the next one's once taken
        self.waiting = False  # waiting for room
        self.room_wait = done.get_loop().create_future()
        # The rate's window: when it began and what had arrived then (None: not begun); and how long
        # the body has been too slow, window after window.
        self.window_began = None
        self.window_received = 0
        self.slow_for = 0.0
        # How long it has been arriving, the time it waited for room left out.
        self.arriving_for = 0.0

    def too_slow(self, now):
        """At each check of the bodies arriving: True once the body has been too slow for its grace,
        or, while another waits for room, for the window just ended."""
        if self.waiting or self.window_began is None:
            # Waiting for room is not the client's doing: the window begins again.
            self.window_began, self.window_received = now, self.received
            return False
        took = now - self.window_began
        if took < BODY_RATE_WINDOW_S:
            return False
        slow = self.received - self.window_received < BODY_MIN_RATE * took
        self.window_began, self.window_received = now, self.received
        self.arriving_for += took
        self.slow_for = self.slow_for + took if slow else 0.0
        return slow and (self.slow_for >= BODY_GRACE_S or self.room.someone_waits())

    def _made(self):
        return sum(len(piece) for piece in self.pieces)

    def full(self):
        return self.view is None or self.filled == len(self.view)

    def take_room(self, given, nbytes=None):
        """Takes room for the next piece; False when it must wait (given(self) comes then)."""
        made = self._made()
        if nbytes is None:
            nbytes = min(self.length - made, BODY_PIECE_BYTES)
        if nbytes <= 0 or self.held > made:
            return True

        def granted():
            self.waiting = False
            given(self)
        if self.room.take(self, nbytes, granted):
            return True
        self.waiting = True
        return False

    def next_piece(self, least=0):
        """The next piece, as large as the room taken for it (at least `least` bytes, which only a
        read that comes between asking for a pause and its taking effect needs)."""
        made = self._made()
        size = min(max(self.held - made, least), self.length - made)
        if size <= 0:
            return
        if self.view is not None:
            self.view.release()
        piece = bytearray(size)
        self.pieces.append(piece)
        self.view = memoryview(piece)
        self.filled = 0

    def add(self, data):
        """Copies bytes that came before the body was set up (with the head) into its pieces."""
        at = 0
        while at < len(data):
            if self.full():
                self.next_piece(len(data) - at)
            n = min(len(data) - at, len(self.view) - self.filled)
            self.view[self.filled:self.filled + n] = data[at:at + n]
            self.filled += n
            self.received += n
            at += n

    def whole(self):
        """The body's pieces: all its bytes, or what came before it ended early."""
        if self.view is not None:
            self.view.release()
            self.view = None
        if self.pieces and self.filled < len(self.pieces[-1]):
            del self.pieces[-1][self.filled:]
        return self.pieces

    def give_back(self):
        self.waiting = False
        self.room.give_back(self)
