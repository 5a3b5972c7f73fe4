"""The spend limits a request is held against: the hard spend budgets of an account or a project
per period, and a gateway key's spend limit over its reset interval; and the holds of the
requests in flight.

Before an upstream attempt a request either asks `check_budgets` or, to serve it, holds its
worst-case cost with `SpendLimits.reserve`: the hold is checked and taken in one transaction
and counts against the budgets and the key's spend limit until the generation that settles it
is written, so requests in flight at the same time cannot together pass a budget, nor a key's
limit by more than one request's worst case (a key lets a request in while what is spent and
held is below its limit). A lane that reports more than the worst case raises the hold to what
it reported at once (`Hold.at_least`): only the requests in flight can overrun a limit, each by
no more than its own overrun. Holds live in memory; what outlives the relay is the request's
mark in flight (`ledger_rows`)."""

import datetime
import itertools
import threading
import time

from relay.gateway.money import usd_text, usd_to_nanos
from relay.storage.db import KeptReads

# The tables of this module.
SCHEMA = """
CREATE TABLE IF NOT EXISTS router_budgets (
    user_id TEXT NOT NULL,
    project_key TEXT NOT NULL,
    period TEXT NOT NULL,
    limit_usd REAL NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (user_id, project_key, period)
);
"""

BUDGET_PERIODS = ("daily", "weekly", "monthly", "lifetime")


def spend_refusal(what, limit_nanos, spent_nanos, estimated_nanos):
    """Why an attempt is refused by a spend limit or budget (`what`, e.g. "this key's lifetime spend limit"):
    because it is used up, or because the most the attempt may cost is more than what is left of it."""
    if spent_nanos >= limit_nanos:
        return "%s of %s is reached: %s spent or held by requests in flight" % (
            what, usd_text(limit_nanos), usd_text(spent_nanos))
    return "this request may cost up to %s, more than the %s left of %s of %s (%s spent or held by requests " \
           "in flight)" % (usd_text(estimated_nanos), usd_text(limit_nanos - spent_nanos), what,
                           usd_text(limit_nanos), usd_text(spent_nanos))


def period_start_day(period, now=None):
    """First UTC day counted by a budget period (None: every day)."""
    today = datetime.datetime.fromtimestamp(time.time() if now is None else now, datetime.timezone.utc).date()
    if period == "daily":
        start = today
    elif period == "weekly":  # ISO week: Monday to Sunday
        start = today - datetime.timedelta(days=today.isoweekday() - 1)
    elif period == "monthly":
        start = today.replace(day=1)
    else:
        return None
    return start.isoformat()


class BudgetBlock:
    """The first budget that an attempt would overrun."""

    error_code = "budget_exceeded"

    def __init__(self, project_id, period, limit_usd, spent_nanos, estimated_nanos):
        self.project_id = project_id
        self.period = period
        self.limit_usd = limit_usd
        self.spent_nanos = spent_nanos
        self.estimated_nanos = estimated_nanos

    @property
    def message(self):
        owner = "project" if self.project_id else "account"
        return "hard spend budget: " + spend_refusal("the %s %s budget" % (self.period, owner),
                                                     usd_to_nanos(self.limit_usd), self.spent_nanos,
                                                     self.estimated_nanos)


def spent_by_period(conn, user_id, project_key, now=None):
    """Spend in nano-dollars of each period for one budget owner: the account
    (project_key None: every project) or one project."""
    starts = {period: period_start_day(period, now) for period in BUDGET_PERIODS}
    sql = ("SELECT COALESCE(SUM(CASE WHEN day >= ? THEN cost_nanos END), 0), "
           "COALESCE(SUM(CASE WHEN day >= ? THEN cost_nanos END), 0), "
           "COALESCE(SUM(CASE WHEN day >= ? THEN cost_nanos END), 0), "
           "COALESCE(SUM(cost_nanos), 0) FROM router_usage_daily WHERE user_id = ?")
    params = [starts["daily"], starts["weekly"], starts["monthly"], user_id]
    if project_key is not None:
        sql += " AND project_key = ?"
        params.append(project_key)
    row = conn.execute(sql, params).fetchone()
    return dict(zip(BUDGET_PERIODS, (int(v) for v in row)))


class KeyLimitBlock:
    """A gateway key's spend limit that an attempt would overrun."""

    error_code = "key_limit_exceeded"

    def __init__(self, key_limit, spent_nanos, estimated_nanos):
        self.key_limit = key_limit
        self.spent_nanos = spent_nanos
        self.estimated_nanos = estimated_nanos

    @property
    def message(self):
        return spend_refusal("this key's %s spend limit" % self.key_limit.interval,
                             usd_to_nanos(self.key_limit.limit_usd), self.spent_nanos, self.estimated_nanos)


class KeyLimit:
    """A gateway key's spend limit over its reset interval (`since_epoch`
    None: its whole life)."""

    def __init__(self, key_id, limit_usd, interval, since_epoch):
        self.key_id = key_id
        self.limit_usd = limit_usd
        self.interval = interval
        self.since_epoch = since_epoch


def key_spent_nanos(conn, key_id, since_epoch=None):
    """What a gateway key's generations cost since `since_epoch` (None: ever)."""
    sql = "SELECT COALESCE(SUM(cost_nanos), 0) FROM router_generations WHERE api_key_id = ?"
    params = [key_id]
    if since_epoch is not None:
        sql += " AND created_epoch >= ?"
        params.append(since_epoch)
    return int(conn.execute(sql, params).fetchone()[0])


class Hold:
    """The worst-case cost one request in flight holds against its owner's
    budgets and its key's spend limit. It is released when the generation
    that settles it is written (`record_generation(settles=...)`), or by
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


def _budget_block(conn, user_id, project_id, estimated_nanos, now=None, held=()):
    """The first budget (account budgets first, then the project's) whose
    spend, plus what `held` holds, plus `estimated_nanos` would go over its
    limit; None when there is none."""
    keys = ("", project_id) if project_id else ("",)
    rows = conn.execute(
        "SELECT project_key, period, limit_usd FROM router_budgets WHERE user_id = ? AND project_key IN (%s)"
        % ",".join("?" * len(keys)), (user_id,) + keys).fetchall()
    if not rows:
        return None
    spent_cache = {}
    for row in sorted(rows, key=lambda r: (r["project_key"] != "", BUDGET_PERIODS.index(r["period"]))):
        key = row["project_key"]
        if key not in spent_cache:
            spent_cache[key] = spent_by_period(conn, user_id, key or None, now)
        spent = spent_cache[key][row["period"]] + sum(h.nanos for h in held if not key or h.project_key == key)
        if spent + estimated_nanos > usd_to_nanos(row["limit_usd"]):
            return BudgetBlock(key or None, row["period"], row["limit_usd"], spent, estimated_nanos)
    return None


def check_budgets(db, user_id, project_id, estimated_nanos, now=None):
    """Before an upstream attempt: the first budget (account budgets first,
    then the project's) whose spend plus the attempt's worst-case cost would
    go over its limit, or None when the attempt may go ahead. It holds
    nothing: a request that is then served holds its cost with
    `SpendLimits.reserve` instead."""
    return _budget_block(db.conn(), user_id, project_id, estimated_nanos, now)


class SpendLimits:
    """The holds of the requests in flight and the checks that take them."""

    def __init__(self, db):
        self.db = db
        self.holds = Holds()
        # Asked before every request is admitted: read again only once they change.
        self.db.watch("router_budgets")
        self._budgeted = KeptReads(self.db, ("router_budgets",))

    def hold(self, user_id, project_id=None, api_key_id=None):
        """A request's hold, holding nothing yet."""
        return Hold(self.holds, user_id, project_id, api_key_id)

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
            block = _budget_block(conn, hold.user_id, hold.project_key or None, estimated_nanos, held=held)
            if block is not None:
                return block
            self.holds.put(hold, estimated_nanos)
        return None
