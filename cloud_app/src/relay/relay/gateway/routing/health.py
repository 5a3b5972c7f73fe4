"""Each provider's health: a moving average of its lanes' outcomes that weighs every ranking.
A served request's success is written with its ledger row; a failed attempt is written off
the request's path."""

from relay.core.errors import ApiError
from relay.core.fields import MAX_LATENCY_MS, field
from relay.core.times import utc_now_text
from relay.storage.db import KeptReads

SCHEMA = """
CREATE TABLE IF NOT EXISTS provider_health (
    provider TEXT PRIMARY KEY,
    health REAL NOT NULL,
    samples INTEGER NOT NULL,
    updated_at TEXT NOT NULL
);
"""

HEALTH_WEIGHT = 0.2  # weight of the newest outcome in a provider's moving average


class Health:
    def __init__(self, db):
        self.db = db
        # Read again only once it changes: every request ranks lanes with it.
        self.db.watch("provider_health", ignore=("samples", "updated_at"))
        self._kept = KeptReads(self.db, ("provider_health",))

    def of(self, models):
        """Each provider's health by name, 1.0 for one not seen yet."""
        health = {model["provider"]: 1.0 for model in models}
        health.update(self._kept.get(None, lambda: {row["provider"]: float(row["health"]) for row in
                                                    self.db.query("SELECT provider, health FROM provider_health")}))
        return health

    def note_failure(self, provider):
        """A failed attempt lowers its lane's health, written off the request's path."""
        self.db.write_later(lambda conn: self.write(conn, provider, False))

    @staticmethod
    def write(conn, provider, success):
        """Moves the provider's health by HEALTH_WEIGHT towards the outcome (from 1.0 for one not seen
        before), in one statement: it is written with every served request's row."""
        keep, outcome = 1.0 - HEALTH_WEIGHT, HEALTH_WEIGHT * (1.0 if success else 0.0)
        conn.execute(
            "INSERT INTO provider_health (provider, health, samples, updated_at) VALUES (?, ?, 1, ?) "
            "ON CONFLICT(provider) DO UPDATE SET health = ? * health + ?, samples = samples + 1, "
            "updated_at = excluded.updated_at",
            (provider, keep * 1.0 + outcome, utc_now_text(), keep, outcome))

    def record(self, request):
        """An outcome the desktop reports of its agent runs."""
        body = request.json()
        provider = field(body, "provider", str)
        success = field(body, "success", bool)
        field(body, "latency_ms", int, minimum=0, maximum=MAX_LATENCY_MS)
        if not provider:
            raise ApiError(400, "field 'provider' must not be empty")
        with self.db.transaction() as conn:
            self.write(conn, provider, success)
            health = conn.execute("SELECT health FROM provider_health WHERE provider = ?", (provider,)).fetchone()[0]
        return {"provider": provider, "health": health}
