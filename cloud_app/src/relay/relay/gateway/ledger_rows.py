"""The ledger's rows: one per gateway generation (served, failed or blocked; never a prompt or an
output), each written with its share of the running totals (`ledger_totals`). A request's row
takes the place of its mark in flight and settles its hold (`spend`)."""

import json
import time

from relay.core.ids import new_id
from relay.core.times import utc_now_text
from relay.gateway.ledger_totals import add_to_totals, day_text
from relay.gateway.money import nanos_to_usd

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
            (user_id, day_text(epoch), project_id or "", model_id or "", provider or "", service_tier,
             int(succeeded), int(not succeeded), int(cost_nanos), int(input_tokens), int(output_tokens),
             int(bool(fell_back) and succeeded), int(bool(cache_hit)), int(bool(zero_completion_insured)),
             int(latency_ms)))
        # The request is no longer in flight: its row is this one.
        conn.execute("DELETE FROM router_in_flight WHERE generation_id = ?", (generation_id,))
        if also is not None:
            also(conn)
        if settles is not None:
            settles.release()
        add_to_totals(conn, user_id, epoch, model_id, status, cache_hit, latency_ms, output_tokens, tool_call)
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
