"""The router's ledger as the desktop and the router read it: the generations, the usage, the
budgets (read and saved) and the lanes' measurements. Its rows are `rows`, its running
totals and statistics `totals`, its budgets and key limits `limits`, the holds and marks
of the requests in flight `spend`, its amounts `money`."""

import json

from relay.core.errors import ApiError
from relay.core.fields import MAX_USD, field
from relay.core.times import utc_now_text
from relay.gateway.ledger import limits, rows, spend, totals
from relay.gateway.ledger.limits import BUDGET_PERIODS, spent_by_period
from relay.gateway.ledger.money import nanos_to_usd
from relay.gateway.ledger.spend import Spending, settle_interrupted
from relay.gateway.ledger.totals import Measurements, count_totals_recorded_before_they_were_kept

# The tables of the ledger's modules.
SCHEMA = rows.SCHEMA + totals.SCHEMA + limits.SCHEMA + spend.SCHEMA

GENERATIONS_DEFAULT_LIMIT = 50
GENERATIONS_MAX_LIMIT = 500
# How long a read of the ledger waits at most for the rows of answers already given.
ROWS_WAIT_S = 5


class Ledger:
    """The ledger's endpoints and what the router reads of it."""

    def __init__(self, app):
        self.app = app
        self.db = app.db
        count_totals_recorded_before_they_were_kept(self.db)
        settle_interrupted(self.db)
        self.spending = Spending(self.db)
        self.measurements = Measurements(self.db)

    def rows_written(self):
        """Waits (ROWS_WAIT_S at most) until the rows of the answers already given are written:
        rows are written after their answer, and a caller reading the ledger after one expects
        to find its row."""
        self.db.finish_writes(ROWS_WAIT_S)

    # -- reads used by the router ------------------------------------------------

    def model_performance(self, user_id, now=None):
        return self.measurements.model_performance(user_id, now)

    def tool_call_quality(self, user_id, now=None):
        return self.measurements.tool_call_quality(user_id, now)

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

    def usage(self, request):
        self.rows_written()
        return self.measurements.usage_for(request.user["id"])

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
                spent[key] = spent_by_period(conn, user_id, key or None)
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
        return self._budget_record(row, spent_by_period(self.db.conn(), user_id, project_id)[period])


def register(router, ledger):
    router.add("GET", "v1/router/generations", ledger.generations)
    router.add("GET", "v1/router/usage", ledger.usage)
    router.add("GET", "v1/router/budgets", ledger.budgets)
    router.add("POST", "v1/router/budgets", ledger.save_budget)
