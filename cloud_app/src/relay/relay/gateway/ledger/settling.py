"""Settling a request: its ledger row with the serving lane's own figures (tokens from its usage,
cost from its prices), the hold it kept against the spend limits settled with the row, and the
lane's success; or, when no lane served it, the row of its failure."""

import json
import time
from dataclasses import replace

from relay.core.ids import new_id
from relay.gateway.ledger.money import lane_cost_nanos
from relay.gateway.ledger.rows import GenerationRow, record_generation
from relay.gateway.protocols import translate, translate_answers
from relay.gateway.routing.estimates import used_tokens

_JSON_TYPES = {"string": str, "integer": int, "number": (int, float), "boolean": bool, "object": dict,
               "array": list}


def validate_tool_arguments(arguments, schema):
    """"valid", or the category of the first way `arguments` breaks the tool's
    parameter schema (top-level properties only)."""
    if not isinstance(arguments, dict):
        return "not_an_object"
    properties = schema.get("properties") or {}
    for name in schema.get("required") or []:
        if name not in arguments:
            return "missing_required"
    for name, value in arguments.items():
        spec = properties.get(name)
        if spec is None:
            if schema.get("additionalProperties") is False:
                return "unknown_property"
            continue
        expected = _JSON_TYPES.get(spec.get("type")) if isinstance(spec, dict) else None
        if expected is not None and (not isinstance(value, expected)
                                     or (isinstance(value, bool) and spec.get("type") != "boolean")):
            return "wrong_type"
    return "valid"


def tool_call_category(conv, collected):
    """For a request with tools: whether the lane's first tool call fits its schema."""
    if not conv.tools:
        return None
    calls = collected.tool_calls()
    if not calls:
        return None
    try:
        arguments = json.loads(calls[0]["arguments"] or "{}")
    except ValueError:
        return "not_an_object"
    return validate_tool_arguments(arguments, conv.tool_schema(calls[0]["name"]) or {})


class Trail:
    """One request's ledger row in the making (`row`, a `GenerationRow` holding what the request
    is known by before it ends): its attempts, and how it ends when no lane serves it."""

    def __init__(self, db, started, row: GenerationRow):
        self.db = db
        self.started = started
        self.row = row
        self.attempts = []
        self.last_error = None
        self.reasons = {}  # lane id -> what its failure said (credentials masked)
        self.generation_id = new_id("gen_")
        self.key_limit = None  # a gateway key's spend limit (limits.KeyLimit)
        self.hold = None       # what the request holds against its limits while in flight
        self.first_block = None  # the first attempt's block, checked with the plan (`Spending.hold_first`)
        self.worst_nanos = 0  # the most any of its attempts can bill (`Spending.hold_first`)
        # The caller's own writes that go with the ledger row: also(conn, tokens used), 0 when not served.
        self.also = None
        self.recorded = False  # its ledger row is written, or queued to be

    @property
    def user_id(self):
        return self.row.user_id

    def ended(self, status, **values):
        """The request's ledger row as it ends: its own values, and `values`."""
        return replace(self.row, status=status, attempts=self.attempts, generation_id=self.generation_id,
                       latency_ms=int((time.monotonic() - self.started) * 1000), **values)

    def fail(self, status, error_code, http_status, message, headers=(), param=None, **extra):
        self.record_failure(status, error_code, **extra)
        error = translate.gateway_error(http_status, message, code=error_code, param=param, headers=headers)
        error.recorded = True  # its ledger row is written
        raise error

    def record_failure(self, status, error_code, **extra):
        """Writes the row of a request that no lane served."""
        self.recorded = True
        record_generation(self.db, self.ended(status, error_code=error_code, **extra), settles=self.hold,
                          also=self.also and (lambda conn: self.also(conn, 0)), later=True)


class Settling:
    def __init__(self, db, ledger, health):
        self.db = db
        self.ledger = ledger
        self.health = health

    def collect(self, served, conv, trail, after=None, later=None):
        """Takes a whole (non-streamed) answer and writes it to the ledger."""
        collected = translate_answers.Collector()
        for event in served.first:
            collected.add(event)
        return collected, self.settle(served, conv, trail, collected, after=after, later=later)

    def settle(self, served, conv, trail, collected, status="succeeded", error_code=None, after=None, later=None):
        """Writes the request's ledger row with the lane's own figures: tokens
        from its usage (estimated only where it gave none), cost from the
        lane's prices. The row, the hold's settlement and the lane's health
        are written off the answer's path; after(row) runs once they are.
        With `later` (Request.after_answer) the row is only queued once the
        answer is on its way, and what is returned holds only its id and
        tokens; its figures are those of now either way."""
        model = served.model
        attempt = {"provider": model["provider"], "model_id": model["id"], "status": "succeeded",
                   "latency_ms": int((time.monotonic() - served.started) * 1000),
                   "upstream_id": collected.id or new_id("up_")}
        if status != "succeeded":
            attempt.update(status="failed", error_code=error_code)
        trail.attempts.append(attempt)
        input_tokens, output_tokens = used_tokens(collected, trail.row.input_tokens)
        cost = lane_cost_nanos(model["input_cost_per_million"], model["output_cost_per_million"],
                               input_tokens, output_tokens)
        # Zero-completion insurance: an empty answer, or one the lane broke off,
        # is not recorded as spend. A client that leaves pays for what it used.
        insured = served.insured or status == "failed" or (status == "succeeded" and not collected.parts)
        if status == "failed" or (status == "succeeded" and not collected.parts):
            cost = 0
        # Its row is written after the answer: the limits count its cost, not its worst case, meanwhile.
        trail.hold.settle_at(cost)
        trail.recorded = True

        def written(record):
            # The lanes' measurements have changed: read again here, off the next request's path.
            self.ledger.measurements.refresh_performance(trail.user_id)
            if after is not None:
                after(record)
        row = trail.ended(status, error_code=error_code, model_id=model["id"], provider=model["provider"],
                          input_tokens=input_tokens, output_tokens=output_tokens, cost_nanos=cost,
                          fell_back=served.position > 0, zero_completion_insured=insured,
                          service_tier=model["service_tier"], tool_call=tool_call_category(conv, collected),
                          at=time.time())

        def record():
            return record_generation(
                self.db, row, settles=trail.hold, later=True, after=written,
                also=lambda conn: self._settled(conn, model["provider"], trail, input_tokens + output_tokens))
        if later is None:
            return record()
        later(record)
        return {"id": trail.generation_id, "input_tokens": input_tokens, "output_tokens": output_tokens}

    @staticmethod
    def count_reported(served, trail, collected):
        """What the lane has reported so far counts against the limits at once where it passes
        what the request holds."""
        if collected.usage:
            model = served.model
            trail.hold.at_least(lane_cost_nanos(model["input_cost_per_million"], model["output_cost_per_million"],
                                                collected.usage[0] or 0, collected.usage[1] or 0))

    def _settled(self, conn, provider, trail, tokens):
        """What changes with a served request's ledger row: its lane's success, and what its caller settles."""
        self.health.write(conn, provider, True)
        if trail.also is not None:
            trail.also(conn, tokens)
