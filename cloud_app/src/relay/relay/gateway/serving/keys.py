"""Gateway API keys: their records, how a key's secret is kept (its SHA-256 and its visible
prefix only; the secret is handed out once, in the creation answer), the creation body's checks,
the zero-data-retention groups of the lanes, the desktop's endpoints that list, create and revoke
keys with its session (v1/router/api-keys), and the check of the key a gateway request presents
(as an OpenAI bearer key or an Anthropic x-api-key). The gateway accepts keys only, never a
session token; the session endpoints never accept a key."""

import calendar
import collections
import datetime
import hashlib
import json
import secrets
import time
import unicodedata

from relay.core.errors import ApiError
from relay.core.fields import MAX_USD, field
from relay.core.ids import new_id
from relay.core.times import utc_now_text
from relay.gateway.ledger.limits import BUDGET_PERIODS, keys_spent_nanos, period_start_day
from relay.gateway.ledger.money import nanos_to_usd
from relay.storage.db import KeptReads
from relay.workers.filters import PatternRefused

# The tables of this module.
SCHEMA = """
CREATE TABLE IF NOT EXISTS gateway_api_keys (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    user_id TEXT NOT NULL,
    name TEXT NOT NULL,
    prefix TEXT NOT NULL,
    key_hash TEXT NOT NULL UNIQUE,
    limit_usd REAL,
    reset_interval TEXT NOT NULL,
    requests_per_minute INTEGER,
    tokens_per_minute INTEGER,
    allowed_models TEXT NOT NULL,
    allowed_providers TEXT NOT NULL,
    content_filters TEXT NOT NULL,
    enforce_zdr TEXT NOT NULL,
    block_events INTEGER NOT NULL DEFAULT 0,
    redact_events INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    expires_at REAL,
    last_used_at REAL,
    revoked_at REAL
);
CREATE INDEX IF NOT EXISTS gateway_api_keys_owner ON gateway_api_keys(user_id, seq);
CREATE INDEX IF NOT EXISTS router_generations_by_key ON router_generations(api_key_id, created_epoch)
    WHERE api_key_id IS NOT NULL;
"""

# A key reads "ovk_" and 48 hex digits; a session token is 64 hex digits, so
# the two can never be mistaken for each other.
KEY_PREFIX = "ovk_"
VISIBLE_PREFIX_LENGTH = len(KEY_PREFIX) + 8
RESET_INTERVALS = BUDGET_PERIODS
ZDR_GROUPS = ("anthropic", "openai", "google", "xai", "other")
MAX_REQUESTS_PER_MINUTE = 1_000_000
MAX_TOKENS_PER_MINUTE = 1_000_000_000
MAX_CONTENT_FILTERS = 100
MAX_NAME_LENGTH = 200
LAST_USED_RESOLUTION_S = 1.0
# What changes with a key's use, not with the key: the kept keys are not read again for them.
KEY_USE_COLUMNS = ("last_used_at", "block_events", "redact_events")
MAX_EXPIRY_DAYS = 3650


def _hash(secret):
    return hashlib.sha256(secret.encode("utf-8")).hexdigest()


def guardrail_group(model):
    """The zero-data-retention group of a lane, from its provider and id."""
    text = ("%s/%s" % (model["provider"], model["id"])).lower()
    for group, marks in (("anthropic", ("anthropic", "claude")), ("openai", ("openai", "gpt", "o1", "o3")),
                         ("google", ("google", "gemini", "vertex")), ("xai", ("xai", "grok"))):
        if any(mark in text for mark in marks):
            return group
    return "other"


# --- key creation checks ---------------------------------------------------------

def _positive_int(body, key, maximum, label):
    value = field(body, key, int, required=False)
    if value is not None and not 1 <= value <= maximum:
        raise ApiError(400, "%s must be a positive integer up to %s or left blank." % (label, format(maximum, ",")))
    return value


def read_key_body(body, patterns):
    """The creation body, checked in the same order as the desktop's form and
    then further (patterns, lengths, the values the form only offers)."""
    name = field(body, "name", str).strip()
    if not name:
        raise ApiError(400, "A key needs a name.")
    if len(name) > MAX_NAME_LENGTH:
        raise ApiError(400, "A key name is at most %d characters." % MAX_NAME_LENGTH)
    limit = field(body, "limit_usd", float, required=False, maximum=MAX_USD)
    if limit is not None and not limit > 0:
        raise ApiError(400, "Spend limit must be a positive number or left blank.")
    reset_interval = field(body, "reset_interval", str)
    if reset_interval not in RESET_INTERVALS:
        raise ApiError(400, "field 'reset_interval' must be daily, weekly, monthly or lifetime")
    rpm = _positive_int(body, "requests_per_minute", MAX_REQUESTS_PER_MINUTE, "Requests per minute")
    tpm = _positive_int(body, "tokens_per_minute", MAX_TOKENS_PER_MINUTE, "Tokens per minute")
    raw_filters = field(body, "content_filters", list)
    if len(raw_filters) > MAX_CONTENT_FILTERS:
        raise ApiError(400, "A key holds at most %d content filters." % MAX_CONTENT_FILTERS)
    filters = []
    for index, entry in enumerate(raw_filters):
        if not isinstance(entry, dict):
            raise ApiError(400, "field 'content_filters[%d]' must be an object" % index)
        filters.append({"name": field(entry, "name", str).strip(), "pattern": field(entry, "pattern", str),
                        "action": field(entry, "action", str)})
    if any(not f["name"] or not f["pattern"] for f in filters):
        raise ApiError(400, "Every content filter needs a name and regex pattern.")
    names = [unicodedata.normalize("NFC", f["name"]) for f in filters]
    if len(set(names)) != len(names):
        raise ApiError(400, "Content filter names must be unique.")
    # Checked in a process of their own, within bounds: nothing here pays for a costly pattern
    # (it compiles at the key's first request).
    checked = patterns.check_all(f["pattern"] for f in filters)
    for f in filters:
        answer = checked[f["pattern"]]
        if f["action"] not in ("block", "redact"):
            raise ApiError(400, "content filter '%s': the action must be block or redact" % f["name"])
        if isinstance(answer, PatternRefused):
            raise ApiError(400, "content filter '%s': %s" % (f["name"], answer))
    allowed_models = field(body, "allowed_models", "list_of_str", required=False) or []
    allowed_providers = field(body, "allowed_providers", "list_of_str", required=False) or []
    if any(not v.strip() for v in allowed_models + allowed_providers):
        raise ApiError(400, "allowlists must not hold empty names")
    zdr = [group for group in ZDR_GROUPS if field(body, "enforce_zdr_" + group, bool, required=False)]
    expires_in_days = field(body, "expires_in_days", int, required=False)
    if expires_in_days is not None and not 1 <= expires_in_days <= MAX_EXPIRY_DAYS:
        raise ApiError(400, "field 'expires_in_days' must be from 1 to %d" % MAX_EXPIRY_DAYS)
    return {
        "name": name, "limit_usd": limit, "reset_interval": reset_interval, "requests_per_minute": rpm,
        "tokens_per_minute": tpm, "content_filters": filters, "allowed_models": sorted(set(allowed_models)),
        "allowed_providers": sorted(set(allowed_providers)), "enforce_zdr": zdr, "expires_in_days": expires_in_days,
    }


def interval_start_epoch(interval, now):
    day = period_start_day(interval, now)
    if day is None:
        return None
    return calendar.timegm(datetime.date.fromisoformat(day).timetuple())


class Keys:
    """The gateway's part that keeps its keys: their records, the desktop's endpoints for them, and
    the check of a presented key. Handed the store, the compiled filter patterns (a new key's are
    checked with them) and the ledger (whose queued rows a key's spend waits for)."""

    def __init__(self, db, patterns, ledger):
        self.db = db
        self.patterns = patterns
        self.ledger = ledger
        # Keys as requests present them, read again only once a key changes (its use counters aside).
        self.db.watch("gateway_api_keys", ignore=KEY_USE_COLUMNS)
        self._kept = KeptReads(self.db, ("gateway_api_keys",))
        self._last_used = {}  # key id -> when its last use was last written

    # -- key records --------------------------------------------------------------

    def _spent_nanos(self, rows, now):
        """key id -> (what it spent in its present interval, what it spent ever), for the keys of
        `rows`: one sum of the ledger for them all and one for each start of an interval among those
        that spent anything, where two sums a key would make a list of a few hundred keys hundreds
        of statements."""
        conn = self.db.conn()
        ids = [row["id"] for row in rows]
        ever = keys_spent_nanos(conn, ids)
        starts = collections.defaultdict(list)
        for row in rows:
            if ever.get(row["id"]):
                starts[interval_start_epoch(row["reset_interval"], now)].append(row["id"])
        spent = {}
        for start, chosen in starts.items():
            spent.update(keys_spent_nanos(conn, chosen, start) if start is not None
                         else {key_id: ever[key_id] for key_id in chosen})
        return {key_id: (spent.get(key_id, 0), ever.get(key_id, 0)) for key_id in ids}

    @staticmethod
    def _status(row, now):
        if row["revoked_at"] is not None:
            return "revoked"
        if row["expires_at"] is not None and row["expires_at"] <= now:
            return "expired"
        return "active"

    def _record(self, row, now, spend):
        """The key as the desktop lists it; `spend` is what _spent_nanos gives for it."""
        spent, lifetime = spend
        zdr = set(json.loads(row["enforce_zdr"]))
        record = {
            "id": row["id"], "name": row["name"], "prefix": row["prefix"], "limit_usd": row["limit_usd"],
            "reset_interval": row["reset_interval"], "requests_per_minute": row["requests_per_minute"],
            "tokens_per_minute": row["tokens_per_minute"], "spent_usd": nanos_to_usd(spent),
            "lifetime_spent_usd": nanos_to_usd(lifetime),
            "remaining_usd": (max(0.0, row["limit_usd"] - nanos_to_usd(spent)) if row["limit_usd"] is not None
                              else None),
            "allowed_models": json.loads(row["allowed_models"]),
            "allowed_providers": json.loads(row["allowed_providers"]),
            "content_filters": json.loads(row["content_filters"]),
            "guardrail_events": {"block": row["block_events"], "redact": row["redact_events"]},
            "created_at": row["created_at"], "expires_at": row["expires_at"], "last_used_at": row["last_used_at"],
            "status": self._status(row, now),
        }
        for group in ZDR_GROUPS:
            record["enforce_zdr_" + group] = group in zdr
        return record

    # -- desktop endpoints (session) ------------------------------------------------

    def list_keys(self, request):
        self.ledger.rows_written()
        rows = self.db.query("SELECT * FROM gateway_api_keys WHERE user_id = ? ORDER BY seq DESC",
                             (request.user["id"],))
        now = time.time()
        spent = self._spent_nanos(rows, now)
        return [self._record(row, now, spent[row["id"]]) for row in rows]

    def create_key(self, request):
        values = read_key_body(request.json(), self.patterns)
        secret = KEY_PREFIX + secrets.token_hex(24)
        key_id = new_id("gk_")
        now = time.time()
        expires_at = None
        if values["expires_in_days"] is not None:
            expires_at = float(int(now) + values["expires_in_days"] * 86400)
        # The row is made before the write lock is taken: its filters may be a few hundred kilobytes
        # of text to encode, which every other writer would wait for.
        columns = (key_id, request.user["id"], values["name"], secret[:VISIBLE_PREFIX_LENGTH], _hash(secret),
                   values["limit_usd"], values["reset_interval"], values["requests_per_minute"],
                   values["tokens_per_minute"], json.dumps(values["allowed_models"]),
                   json.dumps(values["allowed_providers"]), json.dumps(values["content_filters"]),
                   json.dumps(values["enforce_zdr"]), utc_now_text(now), expires_at)
        with self.db.transaction() as conn:
            conn.execute(
                "INSERT INTO gateway_api_keys (id, user_id, name, prefix, key_hash, limit_usd, reset_interval, "
                "requests_per_minute, tokens_per_minute, allowed_models, allowed_providers, content_filters, "
                "enforce_zdr, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                columns)
        # Read back once the lock is given up: the row's defaults come from the table.
        row = self.db.query_one("SELECT * FROM gateway_api_keys WHERE id = ?", (key_id,))
        # Nothing spent yet: no request could present the key before this answer.
        record = self._record(row, now, (0, 0))
        # The one time the secret leaves the relay; the record is built in the
        # key's field order with `key` fourth.
        created = {}
        for name, value in record.items():
            created[name] = value
            if name == "prefix":
                created["key"] = secret
        return 201, created

    def revoke_key(self, request):
        key_id = request.params["key_id"]
        with self.db.transaction() as conn:
            row = conn.execute("SELECT revoked_at FROM gateway_api_keys WHERE id = ? AND user_id = ?",
                               (key_id, request.user["id"])).fetchone()
            if row is None:
                raise ApiError(404, "unknown API key")
            # Revoking twice changes nothing: the first revocation's time stays.
            if row["revoked_at"] is None:
                conn.execute("UPDATE gateway_api_keys SET revoked_at = ? WHERE id = ?", (time.time(), key_id))
        return 204, None

    # -- the gateway (keys only) ------------------------------------------------------

    @staticmethod
    def presented_key(request):
        headers = request.headers
        scheme, _, token = headers.get("Authorization", "").partition(" ")
        if scheme.lower() == "bearer" and token.strip():
            return token.strip()
        api_key = headers.get("x-api-key", "").strip()
        return api_key or None

    def authenticate_key(self, request):
        if request.key is not None:
            return request.key
        secret = self.presented_key(request)
        if not secret:
            raise ApiError(401, "missing API key")
        if not secret.startswith(KEY_PREFIX):
            raise ApiError(401, "invalid API key: the gateway accepts gateway API keys only")
        key_hash = _hash(secret)
        row = self._kept.get(key_hash, lambda: self._read_key(key_hash))
        if row is None:
            raise ApiError(401, "invalid API key")
        now = time.time()
        status = self._status(row, now)
        if status != "active":
            raise ApiError(401, "this API key is %s" % status)
        # Written at most once a second per key: a burst of requests would
        # otherwise queue one write each for a time no one reads that finely.
        # Off the request's path, like its ledger row.
        last_used = max(row["last_used_at"] or 0.0, self._last_used.get(row["id"], 0.0))
        if now - last_used >= LAST_USED_RESOLUTION_S:
            self._last_used[row["id"]] = now
            self.db.write_later(lambda conn: conn.execute("UPDATE gateway_api_keys SET last_used_at = ? WHERE id = ?",
                                                          (now, row["id"])))
        request.user = {"id": row["user_id"], "email": None}
        request.credential = "key " + row["id"]
        request.key = row
        return row

    def _read_key(self, key_hash):
        """A key's row with its lists parsed (shared between requests: read only), or None."""
        row = self.db.query_one("SELECT * FROM gateway_api_keys WHERE key_hash = ?", (key_hash,))
        if row is None:
            return None
        key = dict(row)
        for column in ("allowed_models", "allowed_providers", "content_filters", "enforce_zdr"):
            key[column] = json.loads(key[column])
        return key
