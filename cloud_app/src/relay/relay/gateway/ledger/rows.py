"""The ledger's rows: one per gateway generation (served, failed or blocked; never a prompt or an
output), each written with its share of the running totals (`totals`). A request's row
takes the place of its mark in flight and settles its hold (`spend`)."""

import json
import time
from dataclasses import dataclass, field

from relay.core.ids import new_id
from relay.core.times import utc_now_text
from relay.gateway.ledger.money import nanos_to_usd
from relay.gateway.ledger.totals import add_to_totals, day_text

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
"""


@dataclass
class GenerationRow:
    """One ledger row's values (never a prompt or an output). `attempts` are `ProviderAttempt` dicts;
    `tool_call` is None for a request without tools, "valid", or the category of the schema
    failure. A streamed answer names its generation before it ends: `generation_id` (else a new
    one). `at` is when it counts (now when None). A request's row is known by its task, route
    decision, request id and input tokens before it ends; `status` is set once it does."""
    user_id: str
    task: str
    route_decision_id: str
    request_id: str
    status: str | None = None
    model_id: str | None = None
    provider: str | None = None
    project_id: str | None = None
    api_key_id: str | None = None
    input_tokens: int = 0
    output_tokens: int = 0
    cost_nanos: int = 0
    latency_ms: int = 0
    fell_back: bool = False
    cache_hit: bool = False
    zero_completion_insured: bool = False
    service_tier: str = "default"
    attempts: list = field(default_factory=list)
    error_code: str | None = None
    tool_call: str | None = None
    at: float | None = None
    generation_id: str | None = None


def record_generation(db, row, *, settles=None, also=None, later=False, after=None):
    """Writes one ledger row (a `GenerationRow`, and its share of the daily usage) and returns it
    as the `RouterGeneration` record. `settles` is the request's `Hold`: released in the same
    transaction, so its real cost replaces its worst case with no moment in which neither
    counts. `also`, a function of the connection, writes what else changes with the row in the
    same transaction. `later`: the row is written off the caller's path (Database.write_later);
    after(record) runs once it is written."""
    if row.status is None:
        raise ValueError("a ledger row needs its status")
    epoch = int(time.time() if row.at is None else row.at)
    created_at = utc_now_text(epoch)
    generation_id = row.generation_id or new_id("gen_")
    attempts = [dict(a) for a in row.attempts]
    succeeded = row.status == "succeeded"
    input_tokens, output_tokens, cost_nanos, latency_ms = (int(row.input_tokens), int(row.output_tokens),
                                                           int(row.cost_nanos), int(row.latency_ms))
    fell_back, cache_hit, insured = bool(row.fell_back), bool(row.cache_hit), bool(row.zero_completion_insured)

    def write(conn):
        conn.execute(
            "INSERT INTO router_generations (id, user_id, project_id, api_key_id, route_decision_id, task, model_id, "
            "provider, status, input_tokens, output_tokens, cost_nanos, latency_ms, fell_back, cache_hit, "
            "zero_completion_insured, service_tier, attempts, error_code, tool_call, request_id, created_at, "
            "created_epoch) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (generation_id, row.user_id, row.project_id, row.api_key_id, row.route_decision_id, row.task,
             row.model_id, row.provider, row.status, input_tokens, output_tokens, cost_nanos, latency_ms,
             int(fell_back), int(cache_hit), int(insured), row.service_tier,
             json.dumps(attempts, separators=(",", ":")), row.error_code, row.tool_call, row.request_id, created_at,
             epoch))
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
            (row.user_id, day_text(epoch), row.project_id or "", row.model_id or "", row.provider or "",
             row.service_tier, int(succeeded), int(not succeeded), cost_nanos, input_tokens, output_tokens,
             int(fell_back and succeeded), int(cache_hit), int(insured), latency_ms))
        # The request is no longer in flight: its row is this one.
        conn.execute("DELETE FROM router_in_flight WHERE generation_id = ?", (generation_id,))
        if also is not None:
            also(conn)
        if settles is not None:
            settles.release()
        add_to_totals(conn, row.user_id, epoch, row.model_id, row.status, cache_hit, latency_ms, output_tokens,
                      row.tool_call)
    record = {
        "id": generation_id, "project_id": row.project_id, "route_decision_id": row.route_decision_id,
        "task": row.task, "model_id": row.model_id, "provider": row.provider, "status": row.status,
        "input_tokens": input_tokens, "output_tokens": output_tokens, "cost_usd": nanos_to_usd(cost_nanos),
        "latency_ms": latency_ms, "fell_back": fell_back, "cache_hit": cache_hit,
        "zero_completion_insured": insured, "service_tier": row.service_tier, "attempts": attempts,
        "error_code": row.error_code, "request_id": row.request_id, "created_at": created_at,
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
