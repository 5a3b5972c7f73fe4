"""The spend limits a request is checked against: the hard spend budgets of an account or a
project per period, and a gateway key's spend limit over its reset interval. A request either
asks `check_budgets`, which holds nothing, or, to be served, holds its worst-case cost under
these checks (`spend`).

Money is counted in nano-dollars (`money`)."""

import datetime
import time

from relay.gateway.ledger.money import usd_text, usd_to_nanos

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

# Keys whose spend one statement sums at most (a statement takes a bounded number of parameters).
KEYS_PER_STATEMENT = 500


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
    return keys_spent_nanos(conn, [key_id], since_epoch).get(key_id, 0)


def keys_spent_nanos(conn, key_ids, since_epoch=None):
    """key id -> what its generations cost since `since_epoch` (None: ever), for those of the keys
    of `key_ids` that have any: one statement for up to KEYS_PER_STATEMENT keys."""
    spent = {}
    for at in range(0, len(key_ids), KEYS_PER_STATEMENT):
        chosen = key_ids[at:at + KEYS_PER_STATEMENT]
        sql = ("SELECT api_key_id, SUM(cost_nanos) FROM router_generations WHERE api_key_id IN (%s)"
               % ",".join("?" * len(chosen)))
        params = list(chosen)
        if since_epoch is not None:
            sql += " AND created_epoch >= ?"
            params.append(since_epoch)
        for key_id, nanos in conn.execute(sql + " GROUP BY api_key_id", params).fetchall():
            spent[key_id] = int(nanos or 0)
    return spent


def budget_block(conn, user_id, project_id, estimated_nanos, now=None, held=()):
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
    `spend.Spending.reserve` instead."""
    return budget_block(db.conn(), user_id, project_id, estimated_nanos, now)
