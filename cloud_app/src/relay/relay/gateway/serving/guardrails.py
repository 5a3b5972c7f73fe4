"""A key's guardrails on a request, before any lane: its rolling rate limits (requests and tokens
per minute over a 60-second window, a request counted at its worst case on admission and settled
at what it used) and its content filters (block refuses the request, redact rewrites the text;
the matched text is never stored; a filter that runs out of time refuses it too)."""

import math
import time

from relay.core.errors import ApiError
from relay.gateway.protocols import translate
from relay.workers.filters import FilterClock, FilterTimedOut, PatternRefused

# The tables of this module.
SCHEMA = """
-- The requests admitted in the last minute, per key, for the rolling rate limits.
CREATE TABLE IF NOT EXISTS gateway_key_requests (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    key_id TEXT NOT NULL,
    at REAL NOT NULL,
    tokens INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS gateway_key_requests_window ON gateway_key_requests(key_id, at);
"""

RATE_WINDOW_S = 60.0


class Guardrails:
    """The gateway's part that puts a request through its key's rate limits and content filters.
    Handed the store, the compiled filter patterns and the ledger (whose queued rows settle what
    the requests before counted)."""

    def __init__(self, db, patterns, ledger):
        self.db = db
        self.patterns = patterns
        self.ledger = ledger

    def admit(self, key, tokens):
        """Counts the request against the key's rolling rate limits (`tokens` its worst case, None without
        a token limit), or refuses it: its `Admission`, to be settled at the tokens it used."""
        return Admission(self, self._admitted(key, tokens))

    def _admitted(self, key, tokens):
        """The request's place in the key's window; None for a key without rate limits (a key's limits
        never change), which has no window to keep."""
        rpm, tpm = key["requests_per_minute"], key["tokens_per_minute"]
        if rpm is None and tpm is None:
            return None
        if tpm is not None:
            # A request answered a moment ago settles its tokens with its ledger row, written after
            # its answer: counted at its worst case still, it would refuse what fits what is left.
            self.ledger.rows_written()
        now = time.time()
        with self.db.transaction() as conn:
            conn.execute("DELETE FROM gateway_key_requests WHERE key_id = ? AND at <= ?",
                         (key["id"], now - RATE_WINDOW_S))
            count, used = conn.execute(
                "SELECT COUNT(*), COALESCE(SUM(tokens), 0) FROM gateway_key_requests WHERE key_id = ?",
                (key["id"],)).fetchone()
            # The requests in flight count at their worst case: a request is let in while the window
            # has room, so the minute's tokens stay within the limit plus one request's worst case
            # (and a request larger than the limit can still be served on its own).
            if (rpm is not None and count >= rpm) or (tpm is not None and used >= tpm):
                oldest = conn.execute("SELECT MIN(at) FROM gateway_key_requests WHERE key_id = ?",
                                      (key["id"],)).fetchone()[0]
                wait = max(1, math.ceil((oldest or now) + RATE_WINDOW_S - now))
                message = ("rate limit reached: this key allows %d requests per minute" % rpm
                           if rpm is not None and count >= rpm
                           else "rate limit reached: this key allows %d tokens per minute" % tpm)
                raise translate.gateway_error(429, message, code="rate_limit_exceeded",
                                              headers=[("Retry-After", str(wait))])
            cursor = conn.execute("INSERT INTO gateway_key_requests (key_id, at, tokens) VALUES (?, ?, ?)",
                                  (key["id"], now, tokens or 0))
            return cursor.lastrowid

    def _count_event(self, key_id, kind):
        column = "block_events" if kind == "block" else "redact_events"
        with self.db.transaction() as conn:
            conn.execute("UPDATE gateway_api_keys SET %s = %s + 1 WHERE id = ?" % (column, column), (key_id,))

    def apply_filters(self, key, gateway_request):
        filters = key["content_filters"]
        if not filters:
            return []
        texts = list(gateway_request.texts)
        compiled = self.patterns.compile_all(f["pattern"] for f in filters)

        def usable(f):
            pattern = compiled[f["pattern"]]
            if isinstance(pattern, PatternRefused):  # stored before it would have been refused
                raise pattern
            return pattern
        clock = FilterClock()
        current = None
        try:
            for f in filters:
                current = f
                pattern = usable(f)
                if f["action"] == "block":
                    if any(clock.search(pattern, text) for text in texts):
                        self._count_event(key["id"], "block")
                        # Only the filter's name is told; the matched text is kept nowhere.
                        raise ApiError(403, "request blocked by the content filter '%s'" % f["name"])
            redacted_by = []
            for f in filters:
                if f["action"] != "redact":
                    continue
                current = f
                pattern = usable(f)
                replacement = "[REDACTED:%s]" % f["name"]
                rewritten = [clock.sub(pattern, replacement, text) for text in texts]
                if rewritten != texts:
                    redacted_by.append(f["name"])
                    texts = rewritten
        except (FilterTimedOut, PatternRefused) as exc:
            # A filter that cannot say whether the text matches is taken to match: the text
            # is neither let through unchecked nor forwarded unredacted.
            self._count_event(key["id"], "block")
            why = ("it ran out of time on this request" if isinstance(exc, FilterTimedOut)
                   else "its pattern cannot be used")
            raise ApiError(403, "request blocked by the content filter '%s': %s, which counts as a match"
                           % (current["name"], why))
        if redacted_by:
            self._count_event(key["id"], "redact")
            gateway_request.rewrite(texts)
        return redacted_by

    def settle_tokens(self, admitted, tokens, conn):
        """The tokens an admitted request really used (none when it was refused)."""
        conn.execute("UPDATE gateway_key_requests SET tokens = ? WHERE seq = ?", (tokens, admitted))


class Admission:
    """A request counted against its key's rate limits, settled once at the
    tokens it used: with its ledger row when it has one, else by itself."""

    def __init__(self, guardrails, admitted):
        self.guardrails = guardrails
        self.admitted = admitted
        self.trail = None
        self.settled = False

    def with_row(self, conn, tokens):
        """In the ledger row's transaction."""
        if self.admitted is not None:
            self.guardrails.settle_tokens(self.admitted, tokens, conn)

    def settle(self, tokens):
        if self.admitted is None or self.settled or (self.trail is not None and self.trail.recorded):
            return
        self.settled = True
        self.guardrails.db.write_later(lambda conn: self.guardrails.settle_tokens(self.admitted, tokens, conn))
