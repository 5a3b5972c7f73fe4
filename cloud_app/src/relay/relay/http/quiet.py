"""When the server gives freed memory back to the system: a moment after the last request, and
after the last request with a large body has ended, however many small ones come after."""

import _thread

from relay.http.handler_pool import WORKER_IDLE_S

# After this long without a new request the server reports itself quiet
# (the relay then gives freed memory back to the system), and once more when
# the handler threads beyond the spare ones have ended and freed theirs. The
# same marks count from the end of the last request with a body larger than
# body_room.SMALL_BODY_BYTES too, whatever small requests keep coming: the memory a large
# upload took goes back within seconds under any traffic.
QUIET_AFTER_S = 1.0
_QUIET_MARKS = (QUIET_AFTER_S, WORKER_IDLE_S + QUIET_AFTER_S)
# Marks this close together give memory back once.
GIVE_BACK_APART_S = 0.5


class GiveBack:
    """Calls `on_quiet` (which gives freed memory back) at the marks after the last request began
    and after the last request with a large body ended."""

    def __init__(self, on_quiet):
        self._on_quiet = on_quiet
        self._quiet = _Marks(self._give_back)
        self._after_large = _Marks(self._give_back)
        self._given_back_at = float("-inf")
        self._loop = None

    def request_began(self, loop):
        self._loop = loop
        self._quiet.note(loop)

    def large_body_ended(self, loop):
        self._loop = loop
        self._after_large.note(loop)

    def _give_back(self):
        """Off the loop (with a large heap it can take a while): freed memory goes back to the
        system; once only when both kinds of marks fall at the same moment."""
        now = self._loop.time()
        if now - self._given_back_at < GIVE_BACK_APART_S:
            return
        self._given_back_at = now
        _thread.start_new_thread(self._give_back_now, ())

    def _give_back_now(self):
        self._on_quiet()


class _Marks:
    """Calls `action` on the loop once at each of `_QUIET_MARKS` after the last note(); a note
    before the last mark starts them over."""

    def __init__(self, action):
        self._action = action
        self._loop = None
        self._last = 0.0
        self._timer = None
        self._stage = 0

    def note(self, loop):
        self._loop = loop
        self._last = loop.time()
        if self._timer is not None and self._stage == 0:
            return  # the first mark's timer looks at the time again
        if self._timer is not None:
            self._timer.cancel()
        self._stage = 0
        self._timer = loop.call_later(_QUIET_MARKS[0], self._check)

    def _check(self):
        left = self._last + _QUIET_MARKS[self._stage] - self._loop.time()
        if left <= 0:
            self._action()
            self._stage += 1
            if self._stage == len(_QUIET_MARKS):
                self._timer = None
                return
            left = self._last + _QUIET_MARKS[self._stage] - self._loop.time()
        self._timer = self._loop.call_later(max(0.0, left), self._check)
