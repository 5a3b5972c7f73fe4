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
