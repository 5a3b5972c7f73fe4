"""Turns of the event loop for pipelined requests: at most REQUESTS_PER_TURN go on to their
handlers in one turn, the others in the turns after it in the order they came, so that a thousand
connections pipelining cannot make one turn long."""

import collections

# Pipelined requests that go on to their handlers in one turn of the loop; more wait for the next
# turns. Health, answered on the loop at once, and a client's request sent after it read the answer
# before do not wait.
REQUESTS_PER_TURN = 32


class Turns:
    def __init__(self):
        self._loop = None
        # Requests gone on in this turn of the loop, and those waiting for the next.
        self._taken = 0
        self._next = None
        self._waiting = collections.deque()

    async def wait(self, loop):
        """Waits, when REQUESTS_PER_TURN requests went on in this turn of `loop` already, for a
        later turn (in the order they came)."""
        self._loop = loop
        if self._next is None:
            self._next = loop.call_soon(self._next_turn)
        if self._taken < REQUESTS_PER_TURN and not self._waiting:
            self._taken += 1
            return
        waiter = loop.create_future()
        self._waiting.append(waiter)
        await waiter

    def _next_turn(self):
        self._next = None
        self._taken = 0
        waiting = self._waiting
        while waiting and self._taken < REQUESTS_PER_TURN:
            waiter = waiting.popleft()
            if not waiter.done():
                waiter.set_result(None)
                self._taken += 1
        if waiting or self._taken:
            self._next = self._loop.call_soon(self._next_turn)


# Requests that go on past their check of credentials in one turn of the loop; more wait for the
# next turns, the clients taking turns.
CLIENT_REQUESTS_PER_TURN = 16


class ClientTurns:
    """Turns of the event loop for the requests of all clients: at most CLIENT_REQUESTS_PER_TURN go
    on to their bodies and handlers in one turn; once more come, they wait for the next turns, each
    client's in the order they came, one client after another. A client that floods the relay then
    makes each turn no longer, and has before another's request at most one request of its own
    waiting."""

    def __init__(self, per_turn=CLIENT_REQUESTS_PER_TURN):
        self._per_turn = per_turn
        self._loop = None
        self._taken = 0
        self._next = None
        self._waiting = {}  # client -> its requests' waiters, oldest first
        self._order = collections.deque()  # the clients with requests waiting, in the order of their turns

    async def wait(self, loop, client):
        self._loop = loop
        if self._next is None:
            self._next = loop.call_soon(self._next_turn)
        if self._taken < self._per_turn and not self._waiting:
            self._taken += 1
            return
        waiter = loop.create_future()
        queue = self._waiting.get(client)
        if queue is None:
            queue = self._waiting[client] = collections.deque()
            self._order.append(client)
        queue.append(waiter)
        await waiter

    def _next_turn(self):
        self._next = None
        self._taken = 0
        while self._order and self._taken < self._per_turn:
            client = self._order.popleft()
            queue = self._waiting[client]
            waiter = queue.popleft()
            if queue:
                self._order.append(client)
            else:
                del self._waiting[client]
            if not waiter.done():  # else its connection went away meanwhile
                waiter.set_result(None)
                self._taken += 1
        if self._waiting or self._taken:
            self._next = self._loop.call_soon(self._next_turn)
