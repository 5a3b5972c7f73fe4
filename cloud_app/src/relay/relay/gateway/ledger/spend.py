"""How one request's spend moves from held to recorded.

1. Held: before each upstream attempt the request holds the most that attempt can bill (its worst
   case, `estimates.worst_case_nanos`) with `Spending.reserve` (the first attempt's along with the
   request's checks: `Spending.hold_first`), which checks the key's spend limit and the budgets
   (`limits`) against what is spent and what the other requests in flight hold, and takes the
   hold, in one transaction. The hold lives in memory (`Holds`) and counts
   against the limits from then on, so requests in flight at the same time cannot together pass
   a budget, nor a key's limit by more than one request's worst case. A lane that reports more
   than the worst case raises the hold to what it reported at once (`Hold.at_least`).
2. Marked: while its lane is asked, the request's mark in flight (`mark_in_flight`) is committed
   to disk with its worst case, before its answer goes: what outlives the relay.
3. Settled: once its answer is in, its cost is known (`settling.Settling.settle`) and its hold
   holds that in place of its worst case (`Hold.settle_at`) until its ledger row is written.
4. Recorded: its ledger row (`rows.record_generation(row, settles=hold)`) takes the mark's
   place and releases the hold in the same transaction, so that there is no moment in which
   neither counts. A request that ends without a row releases its hold (`Hold.release`).

A mark left in flight at a start is a request the relay died serving (its answer may have gone,
its lane may have billed it): it becomes a ledger row at its worst case, marked interrupted
(`settle_interrupted`), so that a crash cannot take a key past its limit."""

import itertools
import threading
import time

from relay.gateway.ledger.limits import KeyLimitBlock, budget_block, key_spent_nanos
from relay.gateway.ledger.money import usd_to_nanos
from relay.gateway.ledger.rows import GenerationRow, record_generation
from relay.storage.db import KeptReads

# The tables of this module.
SCHEMA = """
CREATE TABLE IF NOT EXISTS router_in_flight (
    generation_id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    project_id TEXT,
    api_key_id TEXT,
    route_decision_id TEXT NOT NULL,
    task TEXT NOT NULL,
    request_id TEXT NOT NULL,
    input_tokens INTEGER NOT NULL,
    worst_nanos INTEGER NOT NULL,
    created_epoch INTEGER NOT NULL
) WITHOUT ROWID;
"""

# A request in flight when the relay died, as its ledger row names it.
INTERRUPTED_STATUS = "interrupted"
INTERRUPTED_ERROR = "relay_interrupted"


class Hold:
    """The worst-case cost one request in flight holds against its owner's
    budgets and its key's spend limit. It is released when the generation
    that settles it is written (`record_generation(row, settles=...)`), or by
    `release()` on any way out that writes none; releasing twice is harmless."""

    def __init__(self, holds, user_id, project_id, api_key_id):
        self._holds = holds
        self.id = next(holds.ids)
        self.user_id = user_id
        self.project_key = project_id or ""
        self.api_key_id = api_key_id
        self.nanos = 0

    def release(self):
        self._holds.drop(self)

    def settle_at(self, nanos):
        """The request's cost is known: a hold that is still held holds that from now on, in place of
        its worst case, until the ledger row that settles it is written."""
        self._holds.set(self, nanos)

    def at_least(self, nanos):
        """Makes a hold that is still held hold at least `nanos`: a cost the lane has reported
        beyond the worst case counts against the limits from then on."""
        self._holds.raise_to(self, nanos)


class Holds:
    """The holds of the requests in flight. Kept in memory: they live no
    longer than the requests, so a relay that stops leaves none behind."""

    def __init__(self):
        self.ids = itertools.count(1)
        self._lock = threading.Lock()
        self._held = {}

    def put(self, hold, nanos):
        with self._lock:
            hold.nanos = nanos
            self._held[hold.id] = hold

    def drop(self, hold):
        with self._lock:
            self._held.pop(hold.id, None)

    def set(self, hold, nanos):
        with self._lock:
            if hold.id in self._held:
                hold.nanos = nanos

    def raise_to(self, hold, nanos):
        with self._lock:
            if hold.id in self._held:
                hold.nanos = max(hold.nanos, nanos)

    def others(self, hold, user_id):
        """The other holds of one user."""
        with self._lock:
            return [h for h in self._held.values() if h.user_id == user_id and h is not hold]


class Spending:
    """The holds of the requests in flight, and the checks under which they are taken."""

    def __init__(self, db):
        self.db = db
        self.holds = Holds()
        # Asked before every request is admitted: read again only once they change.
        self.db.watch("router_budgets")
        self._budgeted = KeptReads(self.db, ("router_budgets",))

    def hold(self, user_id, project_id=None, api_key_id=None):
        """A request's hold, holding nothing yet."""
        return Hold(self.holds, user_id, project_id, api_key_id)

    def hold_first(self, trail, worst):
        """A planned request's hold (`trail.hold`), and its first attempt's share taken under the
        checks (`trail.first_block` the block that refuses it, or None): `worst` holds the most each
        of its attempts can bill, in order; the most of them is what its mark in flight holds."""
        trail.hold = self.hold(trail.user_id, trail.row.project_id, trail.row.api_key_id)
        trail.worst_nanos = max(worst)
        trail.first_block = self.reserve(trail.hold, worst[0], trail.key_limit)

    def has_budgets(self, user_id, project_id=None):
        """Whether a request of the user (in the project) has budgets to hold against. A read only."""
        return self._budgeted.get((user_id, project_id or ""), lambda: self.db.query_one(
            "SELECT 1 FROM router_budgets WHERE user_id = ? AND project_key IN ('', ?) LIMIT 1",
            (user_id, project_id or "")) is not None)

    def reserve(self, hold, estimated_nanos, key_limit=None):
        """Before an upstream attempt: checks the key's spend limit (a
        `KeyLimit`: what is spent and what the other requests in flight hold
        must be below it) and then the budgets against what is spent, what the
        other requests in flight hold and `estimated_nanos`, and when all pass makes
        the hold hold `estimated_nanos` (in place of what it held for an
        earlier attempt), in one transaction. Returns the block that refuses
        the attempt (the hold then keeps what it held), or None."""
        if key_limit is None and not self.has_budgets(hold.user_id, hold.project_key or None):
            # No limit to hold against: no write lock to queue for.
            self.holds.put(hold, estimated_nanos)
            return None
        with self.db.transaction() as conn:
            held = self.holds.others(hold, hold.user_id)
            if key_limit is not None:
                spent = key_spent_nanos(conn, key_limit.key_id, key_limit.since_epoch) + sum(
                    h.nanos for h in held if h.api_key_id == key_limit.key_id)
                # Let in while what is spent and held is below the limit, as the tokens per minute
                # are: the worst case of an agent that sets no output limit is the lane's whole room,
                # hundreds of times what it costs, and would refuse it a small limit altogether. The
                # overrun stays within one request's worst case.
                if spent >= usd_to_nanos(key_limit.limit_usd):
                    return KeyLimitBlock(key_limit, spent, estimated_nanos)
            block = budget_block(conn, hold.user_id, hold.project_key or None, estimated_nanos, held=held)
            if block is not None:
                return block
            self.holds.put(hold, estimated_nanos)
        return None


def write_in_flight(conn, generation_id, row, worst_nanos):
    """Marks a request in flight, with the most it can cost: `row` is its ledger row as it is known
    before it ends (a `GenerationRow`: its user, task, project, key, route decision, request id and
    input tokens). A request whose ledger row
    is written already (the mark's commit came after it) is left unmarked."""
    conn.execute(
        "INSERT INTO router_in_flight (generation_id, user_id, project_id, api_key_id, route_decision_id, task, "
        "request_id, input_tokens, worst_nanos, created_epoch) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ? "
        "WHERE NOT EXISTS (SELECT 1 FROM router_generations WHERE id = ?)",
        (generation_id, row.user_id, row.project_id, row.api_key_id, row.route_decision_id, row.task,
         row.request_id, int(row.input_tokens), int(worst_nanos), int(time.time()), generation_id))


def settle_interrupted(db):
    """At a start: every request the relay died serving gets its ledger row, at its worst case,
    in the period it was admitted in. Returns how many there were."""
    rows = db.query("SELECT * FROM router_in_flight ORDER BY created_epoch")
    for row in rows:
        if db.query_one("SELECT 1 FROM router_generations WHERE id = ?", (row["generation_id"],)) is not None:
            with db.transaction() as conn:  # its row was written: only the mark is left
                conn.execute("DELETE FROM router_in_flight WHERE generation_id = ?", (row["generation_id"],))
            continue
        record_generation(db, GenerationRow(
            row["user_id"], task=row["task"], status=INTERRUPTED_STATUS, error_code=INTERRUPTED_ERROR,
            route_decision_id=row["route_decision_id"], request_id=row["request_id"], project_id=row["project_id"],
            api_key_id=row["api_key_id"], input_tokens=row["input_tokens"], cost_nanos=row["worst_nanos"],
            generation_id=row["generation_id"], at=row["created_epoch"]))
    return len(rows)


def mark_in_flight(db, trail):
    """The commit of the request's mark in flight at its worst case, under way; None when its
    first attempt is refused already (then no lane sees it)."""
    if trail.first_block is not None:
        return None
    return db.write_durable(
        lambda conn: write_in_flight(conn, trail.generation_id, trail.row, trail.worst_nanos))
