"""Each user's stored routing policy: the ranking strategy, the per-request cost cap, the
fallbacks allowed and the providers the relay may call."""

import json

from relay.core.errors import ApiError
from relay.core.fields import MAX_USD, field
from relay.core.times import utc_now_text
from relay.storage.db import KeptReads

SCHEMA = """
CREATE TABLE IF NOT EXISTS router_policies (
    user_id TEXT PRIMARY KEY,
    strategy TEXT NOT NULL,
    max_cost_per_request REAL,
    fallback_enabled INTEGER NOT NULL,
    max_fallbacks INTEGER NOT NULL,
    allowed_providers TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
"""

STRATEGIES = ("balanced", "quality", "cost", "latency")
MAX_FALLBACKS = 5

DEFAULT_POLICY = {
    "strategy": "balanced",
    "fallback_enabled": True,
    "max_fallbacks": 2,
    "allowed_providers": [],
}


def _policy_record(row):
    if row is None:
        return dict(DEFAULT_POLICY, allowed_providers=[])
    policy = {"strategy": row["strategy"], "fallback_enabled": bool(row["fallback_enabled"]),
              "max_fallbacks": row["max_fallbacks"], "allowed_providers": json.loads(row["allowed_providers"])}
    if row["max_cost_per_request"] is not None:
        policy["max_cost_per_request"] = row["max_cost_per_request"]
    return policy


class Policies:
    def __init__(self, db):
        self.db = db
        # Read again only once they change: every request ranks lanes with its user's policy.
        self.db.watch("router_policies")
        self._kept = KeptReads(self.db, ("router_policies",))

    def policy_for(self, user_id):
        return _policy_record(self._kept.get(user_id, lambda: self.db.query_one(
            "SELECT * FROM router_policies WHERE user_id = ?", (user_id,))))

    def save(self, request):
        body = request.json()
        strategy = field(body, "strategy", str)
        if strategy not in STRATEGIES:
            raise ApiError(400, "field 'strategy' must be balanced, quality, cost or latency")
        cap = field(body, "max_cost_per_request", float, required=False, minimum=0, maximum=MAX_USD)
        fallback_enabled = field(body, "fallback_enabled", bool)
        max_fallbacks = field(body, "max_fallbacks", int)
        if not 0 <= max_fallbacks <= MAX_FALLBACKS:
            raise ApiError(400, "field 'max_fallbacks' must be from 0 to %d" % MAX_FALLBACKS)
        allowed = field(body, "allowed_providers", "list_of_str")
        if any(not name.strip() for name in allowed):
            raise ApiError(400, "field 'allowed_providers' must not hold empty names")
        allowed = list(dict.fromkeys(allowed))
        user_id = request.user["id"]
        with self.db.transaction() as conn:
            conn.execute(
                "INSERT INTO router_policies (user_id, strategy, max_cost_per_request, fallback_enabled, "
                "max_fallbacks, allowed_providers, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(user_id) DO UPDATE SET strategy = excluded.strategy, "
                "max_cost_per_request = excluded.max_cost_per_request, fallback_enabled = excluded.fallback_enabled, "
                "max_fallbacks = excluded.max_fallbacks, allowed_providers = excluded.allowed_providers, "
                "updated_at = excluded.updated_at",
                (user_id, strategy, cap, int(fallback_enabled), max_fallbacks, json.dumps(allowed), utc_now_text()))
        return self.policy_for(user_id)
