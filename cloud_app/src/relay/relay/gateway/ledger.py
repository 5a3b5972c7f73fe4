"""The router's ledger: one row per gateway generation (served, failed or
blocked; never a prompt or an output), the usage figures and lane
measurements drawn from it, and the hard spend budgets checked against it.

Money is kept in whole nano-dollars (10^-9 USD), so sums over any number of
rows are exact; dollars appear only at the edge, in the JSON answers.

Other endpoint families write generations through `record_generation` and,
before an upstream attempt, either ask `check_budgets` or, to serve the
request, hold its worst-case cost with `Ledger.reserve`: the hold is checked
and taken in one transaction and counts against the budgets and the key's
spend limit until the generation that settles it is written, so requests in
flight at the same time cannot together pass a budget, nor a key's limit by
more than one request's worst case (a key lets a request in while what is
spent and held is below its limit). A lane that reports
more than the worst case raises the hold to what it reported at once
(`Hold.at_least`): only the requests in flight can overrun a limit, each by
no more than its own overrun.

Holds live in memory; what outlives the relay is the request's mark in
router_in_flight (`write_in_flight`), committed to disk while its lane is
asked and before its answer goes, and removed with its ledger row. A mark
left there at a start is a request the relay died serving (its answer may
have gone, its lane may have billed it): it becomes a ledger row at its
worst case, marked interrupted (`settle_interrupted`), so that a crash
cannot take a key past its limit.
"""

import datetime
import itertools
import json
import math
import threading
import time

from relay.core.errors import ApiError
from relay.core.fields import MAX_USD, field
from relay.core.ids import new_id
from relay.core.times import utc_now_text
from relay.storage.db import KeptReads

# The tables of this module.
SCHEMA = """
CREATE TABLE IF NOT EXISTS router_generations (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    user_id TEXT NOT NULL,
    project_id TEXT,
    api_key_id TEXT,
    route_decision_id TEXT NOT NULL,
    task TEXT NOT NULL,
    model_id TEXT,
    provider TEXT,
    status TEXT NOT NULL,
    input_tokens INTEGER NOT NULL,
    output_tokens INTEGER NOT NULL,
    cost_nanos INTEGER NOT NULL,
    latency_ms INTEGER NOT NULL,
    fell_back INTEGER NOT NULL,
    cache_hit INTEGER NOT NULL,
    zero_completion_insured INTEGER NOT NULL,
    service_tier TEXT NOT NULL,
    attempts TEXT NOT NULL,
    error_code TEXT,
    tool_call TEXT,
    request_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    created_epoch INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS router_generations_newest ON router_generations(user_id, seq);
CREATE INDEX IF NOT EXISTS router_generations_recent ON router_generations(user_id, created_epoch);
CREATE INDEX IF NOT EXISTS router_generations_tools ON router_generations(user_id, created_epoch)
    WHERE tool_call IS NOT NULL;
-- Per user, UTC day, project ('' for none) and lane ('' for none): kept in the
-- same transaction as each ledger row, so usage and budget spend read a few
-- hundred rows at most however long the ledger grows.
CREATE TABLE IF NOT EXISTS router_usage_daily (
    user_id TEXT NOT NULL,
    day TEXT NOT NULL,
    project_key TEXT NOT NULL,
    model_key TEXT NOT NULL,
    provider_key TEXT NOT NULL,
    service_tier TEXT NOT NULL,
    requests INTEGER NOT NULL,
    succeeded INTEGER NOT NULL,
    failed INTEGER NOT NULL,
    cost_nanos INTEGER NOT NULL,
    input_tokens INTEGER NOT NULL,
    output_tokens INTEGER NOT NULL,
    fallbacks INTEGER NOT NULL,
    cache_hits INTEGER NOT NULL,
    insured INTEGER NOT NULL,
    latency_sum INTEGER NOT NULL,
    PRIMARY KEY (user_id, day, project_key, model_key, provider_key, service_tier)
);
-- Tool calls per user, hour (seconds since the epoch // 3600), lane and
-- outcome, kept in the same transaction as each ledger row: tool-call quality
-- reads the hours of its window and the rows of one partial hour.
CREATE TABLE IF NOT EXISTS router_tool_calls_hourly (
    user_id TEXT NOT NULL,
    hour INTEGER NOT NULL,
    model_id TEXT NOT NULL,
    tool_call TEXT NOT NULL,
    calls INTEGER NOT NULL,
    PRIMARY KEY (user_id, hour, model_id, tool_call)
);
-- Served generations per user, time bucket, lane and measurement (0 latency in
-- milliseconds, 1 output tokens per second), counted by bins of about 5%
-- (PERFORMANCE_BIN_RATIO) with the lowest and highest value seen in each, and
-- kept in the same transaction as each ledger row. Every generation is counted
-- in a bucket of each span (1, 10 and 60 seconds), so the five-minute window,
-- which starts at any second, is read as at most nine seconds, five tens and
-- the minutes after them: the same few hundred rows however many generations
-- it holds. Buckets older than the window are dropped as new ones are written.
CREATE TABLE IF NOT EXISTS router_performance_totals (
    user_id TEXT NOT NULL,
    span INTEGER NOT NULL,
    start INTEGER NOT NULL,
    model_id TEXT NOT NULL,
    measure INTEGER NOT NULL,
    bin INTEGER NOT NULL,
    samples INTEGER NOT NULL,
    low REAL NOT NULL,
    high REAL NOT NULL,
    PRIMARY KEY (user_id, span, start, model_id, measure, bin)
) WITHOUT ROWID;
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
CREATE TABLE IF NOT EXISTS router_budgets (
    user_id TEXT NOT NULL,
    project_key TEXT NOT NULL,
    period TEXT NOT NULL,
    limit_usd REAL NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (user_id, project_key, period)
);
"""

NANOS_PER_USD = 1_000_000_000
BUDGET_PERIODS = ("daily", "weekly", "monthly", "lifetime")
GENERATIONS_DEFAULT_LIMIT = 50
GENERATIONS_MAX_LIMIT = 500
USAGE_DAILY_DAYS = 30
PERFORMANCE_WINDOW_S = 5 * 60
# The measurements are read again after each row only for a user who asked for them this recently.
PERFORMANCE_ASKED_S = 60.0
# How long a read of the ledger waits at most for the rows of answers already given.
ROWS_WAIT_S = 5
TOOL_QUALITY_WINDOW_S = 32 * 24 * 3600
# Performance totals: bucket spans in seconds, and the ratio of a bin's upper
# bound to its lower one (a percentile read from the totals is within it of
# the exact one, and exact where the values of its bin are all equal).
PERFORMANCE_SPANS = (1, 10, 60)
PERFORMANCE_BIN_RATIO = 1.05
PERFORMANCE_LATENCY, PERFORMANCE_THROUGHPUT = 0, 1
# The bin of a throughput of zero (an answer without output tokens).
PERFORMANCE_ZERO_BIN = -(2 ** 31)
TOOL_CALL_VALID = "valid"
# A request in flight when the relay died, as its ledger row names it.
INTERRUPTED_STATUS = "interrupted"
INTERRUPTED_ERROR = "relay_interrupted"
HOUR_S = 3600


def usd_to_nanos(usd):
    return int(round(usd * NANOS_PER_USD))


def nanos_to_usd(nanos):
    return nanos / NANOS_PER_USD


def usd_text(nanos):
    """An amount as a user reads it: to its last significant digit (the ledger counts nano-dollars), with
    at least the cents: "$0.000001", "$0.40", "$12.00"."""
    whole, fraction = divmod(abs(int(nanos)), NANOS_PER_USD)
    digits = ("%09d" % fraction).rstrip("0").ljust(2, "0")
    return "%s$%d.%s" % ("-" if nanos < 0 else "", whole, digits)


def spend_refusal(what, limit_nanos, spent_nanos, estimated_nanos):
    """Why an attempt is refused by a spend limit or budget (`what`, e.g. "this key's lifetime spend limit"):
    because it is used up, or because the most the attempt may cost is more than what is left of it."""
    if spent_nanos >= limit_nanos:
        return "%s of %s is reached: %s spent or held by requests in flight" % (
            what, usd_text(limit_nanos), usd_text(spent_nanos))
    return "this request may cost up to %s, more than the %s left of %s of %s (%s spent or held by requests " \
           "in flight)" % (usd_text(estimated_nanos), usd_text(limit_nanos - spent_nanos), what,
                           usd_text(limit_nanos), usd_text(spent_nanos))


def lane_cost_nanos(input_cost_per_million, output_cost_per_million, input_tokens, output_tokens):
    """Price of a request on a lane: per million tokens is one nano-dollar per
    token per thousandth of a dollar, so the product is exact for prices with
    up to three decimals."""
    return int(round(input_tokens * input_cost_per_million * 1000 + output_tokens * output_cost_per_million * 1000))


def _day_text(epoch):
    return time.strftime("%Y-%m-%d", time.gmtime(epoch))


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


# --- writing ------------------------------------------------------------------

def record_generation(db, user_id, *, task, status, route_decision_id, request_id, model_id=None, provider=None,
                      project_id=None, api_key_id=None, input_tokens=0, output_tokens=0, cost_nanos=0,
                      latency_ms=0, fell_back=False, cache_hit=False, zero_completion_insured=False,
                      service_tier="default", attempts=(), error_code=None, tool_call=None, at=None,
                      generation_id=None, settles=None, also=None, later=False, after=None):
    """Writes one ledger row (and its share of the daily usage) and returns it
    as the `RouterGeneration` record. `attempts` are `ProviderAttempt` dicts;
    `tool_call` is None for a request without tools, "valid", or the category
    of the schema failure. No prompt or output is ever passed here. A
    streamed answer names its generation before it ends: `generation_id`.
    `settles` is the request's `Hold`: released in the same transaction, so
    its real cost replaces its worst case with no moment in which neither
    counts. `also`, a function of the connection, writes what else changes
    with the row in the same transaction. `later`: the row is written off the
    caller's path (Database.write_later); after(record) runs once it is written."""
    epoch = int(time.time() if at is None else at)
    created_at = utc_now_text(epoch)
    generation_id = generation_id or new_id("gen_")
    attempts = [dict(a) for a in attempts]
    succeeded = status == "succeeded"

    def write(conn):
        conn.execute(
            "INSERT INTO router_generations (id, user_id, project_id, api_key_id, route_decision_id, task, model_id, "
            "provider, status, input_tokens, output_tokens, cost_nanos, latency_ms, fell_back, cache_hit, "
            "zero_completion_insured, service_tier, attempts, error_code, tool_call, request_id, created_at, "
            "created_epoch) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (generation_id, user_id, project_id, api_key_id, route_decision_id, task, model_id, provider, status,
             int(input_tokens), int(output_tokens), int(cost_nanos), int(latency_ms), int(bool(fell_back)),
             int(bool(cache_hit)), int(bool(zero_completion_insured)), service_tier,
             json.dumps(attempts, separators=(",", ":")), error_code, tool_call, request_id, created_at, epoch))
        conn.execute(
            "INSERT INTO router_usage_daily (user_id, day, project_key, model_key, provider_key, service_tier, "
            "requests, succeeded, failed, cost_nanos, input_tokens, output_tokens, fallbacks, cache_hits, insured, "
            "latency_sum) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT(user_id, day, project_key, model_key, provider_key, service_tier) DO UPDATE SET "
            "requests = requests + 1, succeeded = succeeded + excluded.succeeded, failed = failed + excluded.failed, "
            "cost_nanos = cost_nanos + excluded.cost_nanos, input_tokens = input_tokens + excluded.input_tokens, "
            "output_tokens = output_tokens + excluded.output_tokens, fallbacks = fallbacks + excluded.fallbacks, "
            "cache_hits = cache_hits + excluded.cache_hits, insured = insured + excluded.insured, "
            "latency_sum = latency_sum + excluded.latency_sum",
            (user_id, _day_text(epoch), project_id or "", model_id or "", provider or "", service_tier,
             int(succeeded), int(not succeeded), int(cost_nanos), int(input_tokens), int(output_tokens),
             int(bool(fell_back) and succeeded), int(bool(cache_hit)), int(bool(zero_completion_insured)),
             int(latency_ms)))
        # The request is no longer in flight: its row is this one.
        conn.execute("DELETE FROM router_in_flight WHERE generation_id = ?", (generation_id,))
        if also is not None:
            also(conn)
        if settles is not None:
            settles.release()
        _add_to_totals(conn, user_id, epoch, model_id, status, cache_hit, latency_ms, output_tokens, tool_call)
    record = {
        "id": generation_id, "project_id": project_id, "route_decision_id": route_decision_id, "task": task,
        "model_id": model_id, "provider": provider, "status": status, "input_tokens": int(input_tokens),
        "output_tokens": int(output_tokens), "cost_usd": nanos_to_usd(int(cost_nanos)), "latency_ms": int(latency_ms),
        "fell_back": bool(fell_back), "cache_hit": bool(cache_hit),
        "zero_completion_insured": bool(zero_completion_insured), "service_tier": service_tier,
        "attempts": attempts, "error_code": error_code, "request_id": request_id, "created_at": created_at,
    }
    if not later:
        with db.transaction() as conn:
            write(conn)
        if after is not None:
            after(record)
        return record

    def written():
        # Also when the write failed: no hold outlives its request.
        if settles is not None:
            settles.release()
        if after is not None:
            after(record)
    db.write_later(write, written)
    return record


def write_in_flight(conn, generation_id, user_id, row, worst_nanos):
    """Marks a request in flight, with the most it can cost: `row` holds the ledger row's own
    task, project, key, route decision, request id and input tokens. A request whose ledger row
    is written already (the mark's commit came after it) is left unmarked."""
    conn.execute(
        "INSERT INTO router_in_flight (generation_id, user_id, project_id, api_key_id, route_decision_id, task, "
        "request_id, input_tokens, worst_nanos, created_epoch) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ? "
        "WHERE NOT EXISTS (SELECT 1 FROM router_generations WHERE id = ?)",
        (generation_id, user_id, row.get("project_id"), row.get("api_key_id"), row["route_decision_id"],
         row["task"], row["request_id"], int(row["input_tokens"]), int(worst_nanos), int(time.time()),
         generation_id))


def settle_interrupted(db):
    """At a start: every request the relay died serving gets its ledger row, at its worst case,
    in the period it was admitted in. Returns how many there were."""
    rows = db.query("SELECT * FROM router_in_flight ORDER BY created_epoch")
    for row in rows:
        if db.query_one("SELECT 1 FROM router_generations WHERE id = ?", (row["generation_id"],)) is not None:
            with db.transaction() as conn:  # its row was written: only the mark is left
                conn.execute("DELETE FROM router_in_flight WHERE generation_id = ?", (row["generation_id"],))
            continue
        record_generation(db, row["user_id"], task=row["task"], status=INTERRUPTED_STATUS,
                          error_code=INTERRUPTED_ERROR, route_decision_id=row["route_decision_id"],
                          request_id=row["request_id"], project_id=row["project_id"], api_key_id=row["api_key_id"],
                          input_tokens=row["input_tokens"], cost_nanos=row["worst_nanos"],
                          generation_id=row["generation_id"], at=row["created_epoch"])
    return len(rows)


def _add_to_totals(conn, user_id, epoch, model_id, status, cache_hit, latency_ms, output_tokens, tool_call):
    """Adds one ledger row to the running totals that the catalog's measurements read in place of the
    rows: tool-call outcomes per hour, and served generations' performance per time bucket."""
    if model_id is None:
        return
    if tool_call is not None:
        conn.execute(
            "INSERT INTO router_tool_calls_hourly (user_id, hour, model_id, tool_call, calls) VALUES (?, ?, ?, ?, 1) "
            "ON CONFLICT(user_id, hour, model_id, tool_call) DO UPDATE SET calls = calls + 1",
            (user_id, epoch // HOUR_S, model_id, tool_call))
    if status == "succeeded" and not cache_hit:
        values = []
        for measure, value in _performance_values(int(latency_ms), int(output_tokens)):
            bin_ = _performance_bin(value)
            for span in PERFORMANCE_SPANS:
                values += (user_id, span, epoch - epoch % span, model_id, measure, bin_, value, value)
        # One statement for all of them: each statement's step hands the interpreter lock over twice.
        conn.execute(_ADD_PERFORMANCE, values)
        # Buckets that no window reaching this generation reads any more: dropped once a second
        # per user (the generations of the same second would find nothing more to drop). A drop
        # rolled back with its transaction is made up for a second later; the reads never look
        # that far back anyway.
        before = epoch - PERFORMANCE_WINDOW_S - max(PERFORMANCE_SPANS)
        if _dropped_before.get(user_id, before - 1) < before:
            conn.execute(_DROP_PERFORMANCE, (user_id, before))
            if len(_dropped_before) >= _DROPPED_KEPT:
                _dropped_before.clear()
            _dropped_before[user_id] = before


# A served generation's measurements (each of _performance_values) in each span's bucket.
_ADD_PERFORMANCE = (
    "INSERT INTO router_performance_totals (user_id, span, start, model_id, measure, bin, samples, low, high) "
    "VALUES %s ON CONFLICT(user_id, span, start, model_id, measure, bin) DO UPDATE "
    "SET samples = samples + 1, low = MIN(low, excluded.low), high = MAX(high, excluded.high)"
    % ", ".join(["(?, ?, ?, ?, ?, ?, 1, ?, ?)"] * (2 * len(PERFORMANCE_SPANS))))
_DROP_PERFORMANCE = ("DELETE FROM router_performance_totals WHERE user_id = ? AND span IN (%s) AND start < ?"
                     % ",".join(str(span) for span in PERFORMANCE_SPANS))
# Per user, the start before which its buckets were last dropped; forgotten all at once when full.
_dropped_before = {}
_DROPPED_KEPT = 1024


def _performance_values(latency_ms, output_tokens):
    """A served generation's measurements: its latency and its output throughput."""
    latency = max(1, latency_ms)
    return ((PERFORMANCE_LATENCY, float(latency)), (PERFORMANCE_THROUGHPUT, output_tokens * 1000.0 / latency))


def _performance_bin(value):
    if value <= 0:
        return PERFORMANCE_ZERO_BIN
    return math.floor(math.log(value) / math.log(PERFORMANCE_BIN_RATIO))


def count_totals_recorded_before_they_were_kept(db, now=None):
    """A ledger written before its running totals existed gets them once, from
    its rows; from then on every recorded generation adds to them. Performance
    totals only matter for the window, so only its rows are counted."""
    since = int(time.time() if now is None else now) - PERFORMANCE_WINDOW_S
    with db.transaction() as conn:
        if conn.execute("SELECT 1 FROM router_tool_calls_hourly LIMIT 1").fetchone() is None:
            conn.execute(
                "INSERT INTO router_tool_calls_hourly (user_id, hour, model_id, tool_call, calls) "
                "SELECT user_id, created_epoch / ?, model_id, tool_call, COUNT(*) FROM router_generations "
                "WHERE tool_call IS NOT NULL AND model_id IS NOT NULL "
                "GROUP BY user_id, created_epoch / ?, model_id, tool_call", (HOUR_S, HOUR_S))
        if conn.execute("SELECT 1 FROM router_performance_totals LIMIT 1").fetchone() is None:
            users = [row[0] for row in conn.execute("SELECT DISTINCT user_id FROM router_generations")]
            for user_id in users:
                for row in conn.execute(
                        "SELECT created_epoch, model_id, latency_ms, output_tokens FROM router_generations "
                        "WHERE user_id = ? AND created_epoch >= ? AND status = 'succeeded' AND model_id IS NOT NULL "
                        "AND cache_hit = 0", (user_id, since)).fetchall():
                    _add_to_totals(conn, user_id, row[0], row[1], "succeeded", False, row[2], row[3], None)


# --- budgets --------------------------------------------------------------------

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


def _spent_by_period(conn, user_id, project_key, now=None):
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
            spent_cache[key] = _spent_by_period(conn, user_id, key or None, now)
        spent = spent_cache[key][row["period"]] + sum(h.nanos for h in held if not key or h.project_key == key)
        if spent + estimated_nanos > usd_to_nanos(row["limit_usd"]):
            return BudgetBlock(key or None, row["period"], row["limit_usd"], spent, estimated_nanos)
    return None


def check_budgets(db, user_id, project_id, estimated_nanos, now=None):
    """Before an upstream attempt: the first budget (account budgets first,
    then the project's) whose spend plus the attempt's worst-case cost would
    go over its limit, or None when the attempt may go ahead. It holds
    nothing: a request that is then served holds its cost with
    `Ledger.reserve` instead."""
    return _budget_block(db.conn(), user_id, project_id, estimated_nanos, now)


def _percentiles(bins):
    """Nearest-rank p50/p75/p90/p99 of the values counted in `bins`, a non-empty
    list of (bin, samples, lowest, highest). The value of a rank is read in its
    bin: exact where the bin holds one value, else placed between the bin's
    lowest and highest value by its rank in the bin."""
    bins = sorted(bins)
    count = sum(samples for _, samples, _, _ in bins)
    result = {}
    for name, fraction in (("p50", 0.5), ("p75", 0.75), ("p90", 0.9), ("p99", 0.99)):
        rank = max(1, math.ceil(fraction * count))
        below = 0
        for _, samples, low, high in bins:
            if rank <= below + samples:
                if low == high or samples == 1:
                    value = low
                else:
                    value = low + (high - low) * (rank - below - 1) / (samples - 1)
                result[name] = float(value)
                break
            below += samples
    return result


class Ledger:
    def __init__(self, app):
        self.app = app
        self.db = app.db
        self.holds = Holds()
        count_totals_recorded_before_they_were_kept(self.db)
        settle_interrupted(self.db)
        # Asked before every request is admitted, and the lanes' measurements read to rank them:
        # read again only once they change.
        self.db.watch("router_budgets")
        self.db.watch("router_performance_totals")
        self._budgeted = KeptReads(self.db, ("router_budgets",))
        self._performance = KeptReads(self.db, ("router_performance_totals",))
        self._performance_asked = {}  # user id -> when the measurements were last asked for (monotonic)

    def rows_written(self):
        """Waits (ROWS_WAIT_S at most) until the rows of the answers already given are written:
        rows are written after their answer, and a caller reading the ledger after one expects
        to find its row."""
        self.db.finish_writes(ROWS_WAIT_S)

    # -- holds of requests in flight -----------------------------------------------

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

    # -- reads used by the router ------------------------------------------------

    def model_performance(self, user_id, now=None):
        """Latency and output throughput percentiles per lane over the last five
        minutes of served generations, from the running totals (shared: read only)."""
        self._performance_asked[user_id] = time.monotonic()
        return self._kept_performance(user_id, now)

    def _kept_performance(self, user_id, now=None):
        since = int(time.time() if now is None else now) - PERFORMANCE_WINDOW_S
        return self._performance.get((user_id, since), lambda: self._read_performance(user_id, since))

    def refresh_performance(self, user_id):
        """After a served request's row is written: the measurements read again there, off the next
        request's path, for a user whose requests have read them lately (a request with one lane to
        choose from ranks it without them; their reading would only hold the loop up meanwhile)."""
        asked = self._performance_asked.get(user_id)
        if asked is not None and time.monotonic() - asked < PERFORMANCE_ASKED_S:
            self._kept_performance(user_id)

    def _read_performance(self, user_id, since):
        # Each span's buckets from where the window's part in them begins up to the first bucket
        # of the next longer span (seconds up to the next ten, tens up to the next minute), and
        # the longest span's buckets from there on.
        parts, params = [], []
        begin = since
        for index, span in enumerate(PERFORMANCE_SPANS):
            longer = PERFORMANCE_SPANS[index + 1] if index + 1 < len(PERFORMANCE_SPANS) else None
            sql = "SELECT * FROM router_performance_totals WHERE user_id = ? AND span = ? AND start >= ?"
            params += [user_id, span, begin]
            if longer is not None:
                begin = -(-since // longer) * longer
                sql += " AND start < ?"
                params.append(begin)
            parts.append(sql)
        rows = self.db.query(
            "SELECT model_id, measure, bin, SUM(samples), MIN(low), MAX(high) FROM (%s) GROUP BY model_id, measure, bin"
            % " UNION ALL ".join(parts), params)
        bins = {}
        for model_id, measure, bin_, samples, low, high in rows:
            bins.setdefault(model_id, ([], []))[measure].append((bin_, samples, low, high))
        return {
            model_id: {"sample_count": sum(entry[1] for entry in latencies), "window_seconds": PERFORMANCE_WINDOW_S,
                       "latency_ms": _percentiles(latencies), "throughput_tps": _percentiles(throughputs)}
            for model_id, (latencies, throughputs) in bins.items()
        }

    def tool_call_quality(self, user_id, now=None):
        """Schema validity of each lane's tool calls over the last 32 days."""
        since = int(time.time() if now is None else now) - TOOL_QUALITY_WINDOW_S
        # Whole hours from the totals; the rows of the hour the window starts in, from the ledger.
        first_whole_hour = -(-since // HOUR_S)
        rows = self.db.query(
            "SELECT model_id, tool_call, SUM(n) AS n FROM ("
            "SELECT model_id, tool_call, calls AS n FROM router_tool_calls_hourly WHERE user_id = ? AND hour >= ? "
            "UNION ALL SELECT model_id, tool_call, 1 FROM router_generations "
            "WHERE user_id = ? AND created_epoch >= ? AND created_epoch < ? AND tool_call IS NOT NULL "
            "AND model_id IS NOT NULL) GROUP BY model_id, tool_call",
            (user_id, first_whole_hour, user_id, since, first_whole_hour * HOUR_S))
        quality = {}
        for row in rows:
            entry = quality.setdefault(row["model_id"], {
                "sample_count": 0, "valid_count": 0, "invalid_count": 0, "valid_rate": None,
                "routing_score": 0.0, "error_categories": {}, "window_seconds": TOOL_QUALITY_WINDOW_S})
            entry["sample_count"] += row["n"]
            if row["tool_call"] == TOOL_CALL_VALID:
                entry["valid_count"] += row["n"]
            else:
                entry["invalid_count"] += row["n"]
                entry["error_categories"][row["tool_call"]] = row["n"]
        for entry in quality.values():
            entry["valid_rate"] = entry["valid_count"] / entry["sample_count"]
            # Laplace-smoothed, so a lane with two lucky calls does not outrank a long record.
            entry["routing_score"] = (entry["valid_count"] + 1) / (entry["sample_count"] + 2)
        return quality

    # -- endpoints -------------------------------------------------------------------

    def generations(self, request):
        self.rows_written()
        text = request.query_value("limit")
        limit = GENERATIONS_DEFAULT_LIMIT
        if text is not None:
            if not text.isdigit() or not text.isascii() or not 1 <= int(text) <= GENERATIONS_MAX_LIMIT:
                raise ApiError(400, "limit must be a whole number from 1 to %d" % GENERATIONS_MAX_LIMIT)
            limit = int(text)
        rows = self.db.query(
            "SELECT * FROM router_generations WHERE user_id = ? ORDER BY seq DESC LIMIT ?",
            (request.user["id"], limit))
        return [{
            "id": row["id"], "project_id": row["project_id"], "route_decision_id": row["route_decision_id"],
            "task": row["task"], "model_id": row["model_id"], "provider": row["provider"], "status": row["status"],
            "input_tokens": row["input_tokens"], "output_tokens": row["output_tokens"],
            "cost_usd": nanos_to_usd(row["cost_nanos"]), "latency_ms": row["latency_ms"],
            "fell_back": bool(row["fell_back"]), "cache_hit": bool(row["cache_hit"]),
            "zero_completion_insured": bool(row["zero_completion_insured"]), "service_tier": row["service_tier"],
            "attempts": json.loads(row["attempts"]), "error_code": row["error_code"],
            "request_id": row["request_id"], "created_at": row["created_at"],
        } for row in rows]

    def usage_for(self, user_id, now=None):
        conn = self.db.conn()
        totals = conn.execute(
            "SELECT COALESCE(SUM(requests), 0), COALESCE(SUM(succeeded), 0), COALESCE(SUM(failed), 0), "
            "COALESCE(SUM(cost_nanos), 0), COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
            "COALESCE(SUM(fallbacks), 0), COALESCE(SUM(cache_hits), 0), COALESCE(SUM(insured), 0) "
            "FROM router_usage_daily WHERE user_id = ?", (user_id,)).fetchone()
        requests, succeeded, failed, cost, input_tokens, output_tokens, fallbacks, cache_hits, insured = (
            int(v) for v in totals)
        by_model = [{
            "model_id": row[0], "provider": row[1], "service_tier": row[2], "requests": row[3],
            "spend": nanos_to_usd(row[4]), "average_latency_ms": row[5] / row[3] if row[3] else 0.0,
        } for row in conn.execute(
            "SELECT model_key, provider_key, service_tier, SUM(requests), SUM(cost_nanos), SUM(latency_sum) "
            "FROM router_usage_daily WHERE user_id = ? AND model_key != '' "
            "GROUP BY model_key, provider_key, service_tier ORDER BY SUM(requests) DESC, model_key",
            (user_id,))]
        first_day = _day_text(int(time.time() if now is None else now) - (USAGE_DAILY_DAYS - 1) * 86400)
        daily = [{"day": row[0], "requests": row[1], "spend": nanos_to_usd(row[2])} for row in conn.execute(
            "SELECT day, SUM(requests), SUM(cost_nanos) FROM router_usage_daily WHERE user_id = ? AND day >= ? "
            "GROUP BY day ORDER BY day", (user_id, first_day))]
        return {
            "requests": requests, "succeeded": succeeded, "failed": failed, "spend_usd": nanos_to_usd(cost),
            "input_tokens": input_tokens, "output_tokens": output_tokens, "fallbacks": fallbacks,
            "fallback_rate": fallbacks / requests if requests else 0.0, "cache_hits": cache_hits,
            "cache_hit_rate": cache_hits / requests if requests else 0.0, "insured_requests": insured,
            "by_model": by_model, "daily": daily,
        }

    def usage(self, request):
        self.rows_written()
        return self.usage_for(request.user["id"])

    def _budget_record(self, row, spent_nanos):
        limit = row["limit_usd"]
        spent = nanos_to_usd(spent_nanos)
        return {
            "project_id": row["project_key"] or None, "period": row["period"], "limit_usd": limit,
            "spent_usd": spent, "remaining_usd": max(0.0, limit - spent),
            "utilization": spent / limit if limit > 0 else 0.0, "updated_at": row["updated_at"],
        }

    def budgets_for(self, user_id):
        conn = self.db.conn()
        rows = conn.execute("SELECT * FROM router_budgets WHERE user_id = ?", (user_id,)).fetchall()
        rows.sort(key=lambda r: (r["project_key"] != "", r["project_key"], BUDGET_PERIODS.index(r["period"])))
        spent = {}
        records = []
        for row in rows:
            key = row["project_key"]
            if key not in spent:
                spent[key] = _spent_by_period(conn, user_id, key or None)
            records.append(self._budget_record(row, spent[key][row["period"]]))
        return records

    def budgets(self, request):
        self.rows_written()
        return self.budgets_for(request.user["id"])

    def save_budget(self, request):
        body = request.json()
        period = field(body, "period", str)
        if period not in BUDGET_PERIODS:
            raise ApiError(400, "field 'period' must be daily, weekly, monthly or lifetime")
        limit = field(body, "limit_usd", float, maximum=MAX_USD)
        if limit <= 0:
            raise ApiError(400, "field 'limit_usd' must be a positive number of dollars")
        project_id = field(body, "project_id", str, required=False)
        user_id = request.user["id"]
        if project_id is not None:
            owned = self.db.query_one("SELECT 1 FROM projects WHERE id = ? AND user_id = ?", (project_id, user_id))
            if owned is None:
                raise ApiError(404, "unknown project")
        now = utc_now_text()
        with self.db.transaction() as conn:
            conn.execute(
                "INSERT INTO router_budgets (user_id, project_key, period, limit_usd, updated_at) "
                "VALUES (?, ?, ?, ?, ?) ON CONFLICT(user_id, project_key, period) DO UPDATE SET "
                "limit_usd = excluded.limit_usd, updated_at = excluded.updated_at",
                (user_id, project_id or "", period, limit, now))
            row = conn.execute("SELECT * FROM router_budgets WHERE user_id = ? AND project_key = ? AND period = ?",
                               (user_id, project_id or "", period)).fetchone()
        return self._budget_record(row, _spent_by_period(self.db.conn(), user_id, project_id)[period])


def register(router, ledger):
    router.add("GET", "v1/router/generations", ledger.generations)
    router.add("GET", "v1/router/usage", ledger.usage)
    router.add("GET", "v1/router/budgets", ledger.budgets)
    router.add("POST", "v1/router/budgets", ledger.save_budget)
