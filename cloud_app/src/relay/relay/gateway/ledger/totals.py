"""The ledger's running totals and the statistics read from them: usage per day (requests, spend,
tokens, fallbacks, cache hits), tool-call outcomes per hour and served generations' latency and
throughput per time bucket, each kept in the same transaction as its ledger row
(`add_to_totals`), so that usage, budgets and the lanes' measurements read a few hundred rows
however long the ledger grows; the latency and throughput percentiles and the tool-call quality
the router ranks lanes by, and the usage the desktop shows."""

import math
import time

from relay.gateway.ledger.money import nanos_to_usd
from relay.storage.db import KeptReads

# The tables of this module.
SCHEMA = """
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
"""

USAGE_DAILY_DAYS = 30
PERFORMANCE_WINDOW_S = 5 * 60
# The measurements are read again after each row only for a user who asked for them this recently.
PERFORMANCE_ASKED_S = 60.0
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
HOUR_S = 3600


def day_text(epoch):
    return time.strftime("%Y-%m-%d", time.gmtime(epoch))


def add_to_totals(conn, user_id, epoch, model_id, status, cache_hit, latency_ms, output_tokens, tool_call):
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
                    add_to_totals(conn, user_id, row[0], row[1], "succeeded", False, row[2], row[3], None)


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


class Measurements:
    """The lanes' measurements the router reads (latency and throughput over the last five minutes,
    tool-call quality over 32 days) and a user's usage, read from the totals."""

    def __init__(self, db):
        self.db = db
        # The lanes' measurements read to rank them: read again only once they change.
        self.db.watch("router_performance_totals")
        self._performance = KeptReads(self.db, ("router_performance_totals",))
        self._performance_asked = {}  # user id -> when the measurements were last asked for (monotonic)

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
        first_day = day_text(int(time.time() if now is None else now) - (USAGE_DAILY_DAYS - 1) * 86400)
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
