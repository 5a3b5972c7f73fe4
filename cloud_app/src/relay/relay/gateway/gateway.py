"""Gateway API keys and the small gateway they open.

The desktop lists, creates and revokes keys with its session (v1/router/api-keys).
A key's secret is handed out once, in the creation answer; the relay keeps
only its SHA-256 and its visible prefix. Outside programs then present the key
(as an OpenAI bearer key or an Anthropic x-api-key) to the gateway: the model
list, chat completions, messages (and their token count), responses and
complete. The gateway accepts keys only, never a session token; the session
endpoints never accept a key.

Every gateway request is checked against its key, in this order: status and
expiry, requests and tokens per minute over a rolling 60-second window, the
content filters (block refuses the request, redact rewrites the text; the
matched text is never stored; a filter that runs out of time refuses it too), the model and provider allowlists and the
zero-data-retention groups (which narrow the lanes), then the key's spend limit
for its reset interval and the account budgets before each attempt, where the
request holds its worst-case cost until it settles (`ledger`). A request
that asks for it may be answered from the response cache (`cache`) after
the filters and before any lane, and X-OpenRouter-Metadata adds the route,
attempts, candidates and guardrail stages to a JSON answer.

Requests are forwarded to the user's provider lanes (or the offline demo
lane) through the router, translated between the client's protocol and the
lane's (`translate`); `stream: true` answers with the client protocol's
own event stream; errors come in the client protocol's own envelope. Each
request is written to the router's ledger with the key's id, which is where
each key's spend comes from.
"""

import calendar
import datetime
import hashlib
import json
import math
import secrets
import time
import unicodedata

from relay.core.answers import JsonAnswer
from relay.core.errors import ApiError, error_envelope
from relay.core.fields import MAX_USD, field
from relay.core.handler_threads import off_loop
from relay.core.ids import new_id
from relay.core.json_body import SMALL_BODY_BYTES
from relay.core.times import utc_now_text
from relay.gateway import translate, translate_answers
from relay.gateway.cache import CacheOptions, ResponseCache, entry_key
from relay.gateway.estimates import estimate_tokens, worst_case_input_tokens, worst_case_output_tokens
from relay.gateway.ledger_rows import record_generation, write_in_flight
from relay.gateway.limits import BUDGET_PERIODS, KeyLimit, key_spent_nanos, period_start_day
from relay.gateway.money import nanos_to_usd
from relay.gateway.ranking import RouteRequest, choose
from relay.gateway.settling import Trail
from relay.storage.db import KeptReads
from relay.workers.filters import CompiledPatterns, FilterClock, FilterTimedOut, PatternRefused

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
-- The requests admitted in the last minute, per key, for the rolling rate limits.
CREATE TABLE IF NOT EXISTS gateway_key_requests (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    key_id TEXT NOT NULL,
    at REAL NOT NULL,
    tokens INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS gateway_key_requests_window ON gateway_key_requests(key_id, at);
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
# The keys' lanes kept worked out, by key and model asked for; forgotten all at once when full.
ELIGIBLE_KEPT = 1024
RATE_WINDOW_S = 60.0
DEFAULT_MAX_OUTPUT_TOKENS = 1024
# Names the hosted tools (web_search, ...) a request offered that the lane which served it was sent without.
LEFT_OUT_TOOLS_HEADER = "X-OpenRouter-Tools-Left-Out"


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
    # Checked in a process of their own, within bounds: nothing here pays for a costly pattern,
    # and what compiles is kept for the key's first request.
    compiled = patterns.compile_all(f["pattern"] for f in filters)
    for f in filters:
        answer = compiled[f["pattern"]]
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


def _interval_start_epoch(interval, now):
    day = period_start_day(interval, now)
    if day is None:
        return None
    return calendar.timegm(datetime.date.fromisoformat(day).timetuple())


# --- request texts ----------------------------------------------------------------

class GatewayRequest:
    """What a gateway request asks for, whichever shape it came in: the
    conversation in neutral form, its texts (which the filters may rewrite),
    the model, the output limit."""

    def __init__(self, shape, conv):
        self.shape = shape
        self.conv = conv

    @classmethod
    def read(cls, shape, body):
        conv = translate.read_request(shape, body)
        if shape == "complete":
            conv.stream = False
        return cls(shape, conv)

    @property
    def model(self):
        return self.conv.model

    @property
    def task(self):
        return self.conv.task

    @property
    def max_output_tokens(self):
        """The client's limit, or what a request without one is assumed to use."""
        return self.conv.max_tokens or DEFAULT_MAX_OUTPUT_TOKENS

    @property
    def texts(self):
        return self.conv.texts()

    def rewrite(self, texts):
        self.conv.rewrite(texts)


def served_by(lane):
    """What a cached answer's ledger rows name as its lane."""
    return lane["id"], lane["provider"], lane["service_tier"]


def cached_answer(db, request, shape, trail, hit):
    """A stored answer given again: written to the ledger as a cache hit with
    no provider tokens, cost or attempts. (answer, generation)"""
    answer, (model_id, provider, service_tier) = hit
    row = dict(trail.row, input_tokens=0)
    generation = record_generation(
        db, trail.user_id, status="succeeded", model_id=model_id, provider=provider, service_tier=service_tier,
        cache_hit=True, latency_ms=int((time.monotonic() - trail.started) * 1000),
        generation_id=trail.generation_id, later=True, **row)
    answer["id"] = generation["id"]
    if shape == "complete":
        answer.update(attempts=[], fell_back=False, latency_ms=generation["latency_ms"],
                      route_decision_id=generation["route_decision_id"], request_id=request.request_id,
                      routed_because="answered from the response cache")
        answer["usage"]["cost_usd"] = 0.0
    return answer, generation


def candidates(ranked, chosen, rejected):
    """The lanes weighed for a request: the ranked ones (score, estimated
    cost, whether the policy let them be tried) and the rejected ones with
    their reason."""
    tried = {c["model"]["id"] for c in chosen}
    reasons = {r["model_id"]: r["reason"] for r in rejected}
    listed = []
    for c in ranked:
        entry = {"model_id": c["model"]["id"], "provider": c["model"]["provider"], "score": c["score"],
                 "estimated_cost_usd": nanos_to_usd(c["cost_nanos"]), "chosen": c["model"]["id"] in tried}
        if not entry["chosen"] and entry["model_id"] in reasons:
            entry["reason"] = reasons[entry["model_id"]]
        listed.append(entry)
    ranked_ids = {c["model"]["id"] for c in ranked}
    return listed + [{"model_id": r["model_id"], "chosen": False, "reason": r["reason"]} for r in rejected
                     if r["model_id"] not in ranked_ids]


def metadata(generation, route, candidate_list, stages):
    """What X-OpenRouter-Metadata adds to an answer: the route, the upstream
    attempts, the candidates and the guardrail stages; never a prompt or an
    output."""
    chosen_route = {"route_decision_id": generation["route_decision_id"], "generation_id": generation["id"],
                    "model_id": generation["model_id"], "provider": generation["provider"],
                    "service_tier": generation["service_tier"], "fell_back": generation["fell_back"],
                    "cache_hit": generation["cache_hit"]}
    chosen_route.update(route or {})
    return {"route": chosen_route, "attempts": generation["attempts"], "candidates": candidate_list,
            "guardrails": stages}


class Gateway:
    def __init__(self, app):
        self.app = app
        self.db = app.db
        self.cache = ResponseCache()
        self.patterns = CompiledPatterns()
        self.session_complete = None  # the router's own v1/complete, for session callers
        # Keys as requests present them, read again only once a key changes (its use counters aside).
        self.db.watch("gateway_api_keys", ignore=KEY_USE_COLUMNS)
        self._keys = KeptReads(self.db, ("gateway_api_keys",))
        self._last_used = {}  # key id -> when its last use was last written
        self._eligible = {}  # (key id, model asked for) -> (key record, lanes, eligible lanes, refusals)

    # -- key records --------------------------------------------------------------

    def _spent_nanos(self, key_id, since_epoch):
        return key_spent_nanos(self.db.conn(), key_id, since_epoch)

    @staticmethod
    def _status(row, now):
        if row["revoked_at"] is not None:
            return "revoked"
        if row["expires_at"] is not None and row["expires_at"] <= now:
            return "expired"
        return "active"

    def _record(self, row, now=None):
        now = time.time() if now is None else now
        spent = self._spent_nanos(row["id"], _interval_start_epoch(row["reset_interval"], now))
        lifetime = self._spent_nanos(row["id"], None)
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
        self.app.ledger.rows_written()
        rows = self.db.query("SELECT * FROM gateway_api_keys WHERE user_id = ? ORDER BY seq DESC",
                             (request.user["id"],))
        now = time.time()
        return [self._record(row, now) for row in rows]

    def create_key(self, request):
        values = read_key_body(request.json(), self.patterns)
        secret = KEY_PREFIX + secrets.token_hex(24)
        key_id = new_id("gk_")
        now = time.time()
        expires_at = None
        if values["expires_in_days"] is not None:
            expires_at = float(int(now) + values["expires_in_days"] * 86400)
        with self.db.transaction() as conn:
            conn.execute(
                "INSERT INTO gateway_api_keys (id, user_id, name, prefix, key_hash, limit_usd, reset_interval, "
                "requests_per_minute, tokens_per_minute, allowed_models, allowed_providers, content_filters, "
                "enforce_zdr, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                (key_id, request.user["id"], values["name"], secret[:VISIBLE_PREFIX_LENGTH], _hash(secret),
                 values["limit_usd"], values["reset_interval"], values["requests_per_minute"],
                 values["tokens_per_minute"], json.dumps(values["allowed_models"]),
                 json.dumps(values["allowed_providers"]), json.dumps(values["content_filters"]),
                 json.dumps(values["enforce_zdr"]), utc_now_text(now), expires_at))
            row = conn.execute("SELECT * FROM gateway_api_keys WHERE id = ?", (key_id,)).fetchone()
        record = self._record(row, now)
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
        secret = self.presented_key(request)
        if not secret:
            raise ApiError(401, "missing API key")
        if not secret.startswith(KEY_PREFIX):
            raise ApiError(401, "invalid API key: the gateway accepts gateway API keys only")
        key_hash = _hash(secret)
        row = self._keys.get(key_hash, lambda: self._read_key(key_hash))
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

    def _eligible_models(self, key, requested):
        """The ready API lanes this key may use for the requested model: (lanes, refusals), shared
        between requests (read only). Worked out again only when the key's record or the lanes'
        readiness changes: the kept key record is the same object until then."""
        lanes = self.app.routing.catalog.api_models()
        kept = self._eligible.get((key["id"], requested))
        if kept is not None and kept[0] is key and kept[1] == lanes:
            return kept[2], kept[3]
        models, refused = self._eligible_among(key, requested, lanes)
        if len(self._eligible) >= ELIGIBLE_KEPT:
            self._eligible.clear()
        self._eligible[(key["id"], requested)] = (key, lanes, models, refused)
        return models, refused

    def _eligible_among(self, key, requested, lanes):
        allowed_models = set(key["allowed_models"])
        allowed_providers = set(key["allowed_providers"])
        zdr = set(key["enforce_zdr"])
        policies = {lane["id"]: lane["data_policy"] for lane in self.app.routing.catalog.lanes}
        models, refused = [], []
        for model in lanes:
            if requested and requested != "auto" and requested not in (model["id"], model["routing_model"]):
                continue
            if allowed_models and not ({model["id"], model["routing_model"]} & allowed_models):
                refused.append("%s: not in the key's model allowlist" % model["id"])
            elif allowed_providers and not ({model["provider"], model["endpoint_slug"]} & allowed_providers):
                refused.append("%s: provider not in the key's allowlist" % model["id"])
            elif zdr and guardrail_group(model) in zdr and policies.get(model["id"]) != "zdr":
                refused.append("%s: the key requires zero data retention for %s lanes"
                               % (model["id"], guardrail_group(model)))
            else:
                models.append(model)
        return models, refused

    def _open_lanes(self, key, requested, trail=None):
        """The lanes open to this key for the model asked for, or the refusal: 404 for a model that is none
        of its lanes, 403 for lanes its guardrails close (written to the ledger with `trail`)."""
        models, refused = self._eligible_models(key, requested)
        if models:
            return models
        if refused:
            refusal = ("blocked", "guardrail", 403, "no lane is open to this key (%s)" % "; ".join(refused))
        else:
            refusal = ("failed", "unknown_model", 404, "unknown model '%s': the model is the id of one of this "
                       "key's lanes, as v1/models lists them" % requested)
        if trail is not None:
            trail.fail(*refusal)
        raise translate.gateway_error(*refusal[2:], code=refusal[1])

    def _worst_case_tokens(self, key, gateway_request, input_tokens):
        """The most tokens a request can be billed on any lane open to it (as its spend is held at its
        worst-case cost): at least a byte a token of its input, and all the output the lane may give."""
        conv = gateway_request.conv
        catalog = self.app.routing.catalog
        models, _ = self._eligible_models(key, conv.model)
        output = max((worst_case_output_tokens(conv, catalog.lane(m["id"]), input_tokens) for m in models),
                     default=gateway_request.max_output_tokens)
        return worst_case_input_tokens(conv) + output

    def _admit(self, key, tokens):
        """Counts the request against the key's rolling rate limits (`tokens` its worst case, None without
        a token limit), or refuses it; None for a key without rate limits (a key's limits never change),
        which has no window to keep."""
        rpm, tpm = key["requests_per_minute"], key["tokens_per_minute"]
        if rpm is None and tpm is None:
            return None
        if tpm is not None:
            # A request answered a moment ago settles its tokens with its ledger row, written after
            # its answer: counted at its worst case still, it would refuse what fits what is left.
            self.app.ledger.rows_written()
        now = time.time()
        with self.db.transaction() as conn:
            conn.execute("DELETE FROM gateway_key_requests WHERE key_id = ? AND at <= ?",
                         (key["id"], now - RATE_WINDOW_S))
            count, used = conn.execute(
                "SELECT COUNT(*), COALESCE(SUM(tokens), 0) FROM gateway_key_requests WHERE key_id = ?",
                (key["id"],)).fetchone()
            # The requests in flight count at their worst case: a request is let in while the window
            # has room, so the minute's tokens stay within the limit plus one request's worst case
            # (and a request larger than the limit can still be served on its own).
            if (rpm is not None and count >= rpm) or (tpm is not None and used >= tpm):
                oldest = conn.execute("SELECT MIN(at) FROM gateway_key_requests WHERE key_id = ?",
                                      (key["id"],)).fetchone()[0]
                wait = max(1, math.ceil((oldest or now) + RATE_WINDOW_S - now))
                message = ("rate limit reached: this key allows %d requests per minute" % rpm
                           if rpm is not None and count >= rpm
                           else "rate limit reached: this key allows %d tokens per minute" % tpm)
                raise translate.gateway_error(429, message, code="rate_limit_exceeded",
                                              headers=[("Retry-After", str(wait))])
            cursor = conn.execute("INSERT INTO gateway_key_requests (key_id, at, tokens) VALUES (?, ?, ?)",
                                  (key["id"], now, tokens or 0))
            return cursor.lastrowid

    def _count_event(self, key_id, kind):
        column = "block_events" if kind == "block" else "redact_events"
        with self.db.transaction() as conn:
            conn.execute("UPDATE gateway_api_keys SET %s = %s + 1 WHERE id = ?" % (column, column), (key_id,))

    def _apply_filters(self, key, gateway_request):
        filters = key["content_filters"]
        if not filters:
            return []
        texts = list(gateway_request.texts)
        compiled = self.patterns.compile_all(f["pattern"] for f in filters)

        def usable(f):
            pattern = compiled[f["pattern"]]
            if isinstance(pattern, PatternRefused):  # stored before it would have been refused
                raise pattern
            return pattern
        clock = FilterClock()
        current = None
        try:
            for f in filters:
                current = f
                pattern = usable(f)
                if f["action"] == "block":
                    if any(clock.search(pattern, text) for text in texts):
                        self._count_event(key["id"], "block")
                        # Only the filter's name is told; the matched text is kept nowhere.
                        raise ApiError(403, "request blocked by the content filter '%s'" % f["name"])
            redacted_by = []
            for f in filters:
                if f["action"] != "redact":
                    continue
                current = f
                pattern = usable(f)
                replacement = "[REDACTED:%s]" % f["name"]
                rewritten = [clock.sub(pattern, replacement, text) for text in texts]
                if rewritten != texts:
                    redacted_by.append(f["name"])
                    texts = rewritten
        except (FilterTimedOut, PatternRefused) as exc:
            # A filter that cannot say whether the text matches is taken to match: the text
            # is neither let through unchecked nor forwarded unredacted.
            self._count_event(key["id"], "block")
            why = ("it ran out of time on this request" if isinstance(exc, FilterTimedOut)
                   else "its pattern cannot be used")
            raise ApiError(403, "request blocked by the content filter '%s': %s, which counts as a match"
                           % (current["name"], why))
        if redacted_by:
            self._count_event(key["id"], "redact")
            gateway_request.rewrite(texts)
        return redacted_by

    def _settle(self, admitted, tokens, conn):
        """The tokens an admitted request really used (none when it was refused)."""
        conn.execute("UPDATE gateway_key_requests SET tokens = ? WHERE seq = ?", (tokens, admitted))

    async def serve(self, request, shape):
        """One gateway request in the client's protocol; its errors in that protocol's envelope.
        Its checks run on the loop when they only read what is kept in memory, else on a handler
        thread; its forwarding on the loop. As its lane is asked, it is marked in flight: the mark
        is committed to disk on the writing thread meanwhile, with the marks of the other requests
        of the moment, and its answer waits for it. Its ledger row is written on the writing thread
        after the answer has gone, and takes the mark's place (a relay that dies in between
        settles the mark at its next start). An answer given without a lane, or an error, waits
        for its row instead. Its hold counts against the limits until the row is in."""
        flight = key = None
        mark = None
        failed = refused_with_row = False
        try:
            key = self.authenticate_key(request)
            if self._checks_may_wait(request, key):
                flight, planned = await off_loop(self._checked, request, shape, key)
            else:
                flight, planned = self._checked(request, shape, key)
            if isinstance(planned, _Plan):
                mark = self._mark_in_flight(planned.trail)
                answer, used = await self._serve_planned(request, shape, planned)
            else:
                answer, used = planned
        except ApiError as err:
            failed = True
            if err.status == 400 and key is not None:
                self._record_refusal(request, key, flight, err)
                refused_with_row = True
            if flight is not None:
                flight.settle(0)
            answer = self.error_answer(shape, err, request)
        else:
            if used is not None:
                flight.settle(used)
        if mark is not None:
            await mark
        if refused_with_row or (flight is not None and (failed or mark is None)):
            # A cache hit, or a request refused on the way: its row (if it has one) is queued.
            await self.db.written()
        return answer

    def _mark_in_flight(self, trail):
        """The commit of the request's mark in flight at its worst case, under way; None when its
        first attempt is refused already (then no lane sees it)."""
        if trail.first_block is not None:
            return None
        return self.db.write_durable(
            lambda conn: write_in_flight(conn, trail.generation_id, trail.user_id, trail.row, trail.worst_nanos))

    def _record_refusal(self, request, key, flight, err):
        """A request refused as one that cannot be served as sent gets its ledger row, as one refused for
        its model or its spend does."""
        if getattr(err, "recorded", False):
            return
        trail = flight.trail if flight is not None else None
        code = getattr(err, "code", None) or "invalid_request"
        if trail is not None:
            if not trail.recorded:
                trail.record_failure("failed", code)
            return
        record_generation(self.db, key["user_id"], task="chat", status="failed", error_code=code,
                          route_decision_id=new_id("rd_"), request_id=request.request_id, api_key_id=key["id"],
                          later=True)

    def _checks_may_wait(self, request, key):
        """Whether a request's checks may wait, for the store's write lock (rate limits, a spend limit,
        budgets, a filter's count), a large body's parse or a content filter's time: those run on a
        handler thread. The others read only, briefly, and run on the loop, which spares the request
        two hand-overs between threads."""
        return (request.body_size() > SMALL_BODY_BYTES or key["requests_per_minute"] is not None
                or key["tokens_per_minute"] is not None or key["limit_usd"] is not None
                or bool(key["content_filters"]) or self.app.ledger.limits.has_budgets(key["user_id"]))

    def _checked(self, request, shape, key):
        """The rate limits, the filters, the cache and the plan of a request with its key: (flight,
        answer and tokens used, or the _Plan to forward)."""
        options = CacheOptions.read(request.headers)
        body = request.json()
        gateway_request = GatewayRequest.read(shape, body)
        input_tokens = estimate_tokens(gateway_request.conv)
        self.app.routing.catalog.check_input_fits(input_tokens)
        # Admitted with its worst case reserved, then settled at what it used.
        flight = _Flight(self, self._admit(key, None if key["tokens_per_minute"] is None else
                                           self._worst_case_tokens(key, gateway_request, input_tokens)))
        try:
            cache_key = entry_key("key:" + key["id"], shape, body) if options.enabled or options.clear else None
            return flight, self._serve_admitted(request, shape, key, gateway_request, input_tokens, options,
                                                cache_key, flight)
        except ApiError:
            flight.settle(0)
            raise

    @staticmethod
    def error_answer(shape, err, request):
        headers = list(getattr(err, "headers", None) or ())
        if shape == "complete":
            payload = error_envelope(err.message, request.request_id)
        else:
            payload = translate.error_payload(shape, err.status, err.message, request.request_id,
                                              getattr(err, "code", None), getattr(err, "param", None))
        return JsonAnswer(err.status, payload, headers)

    def _serve_admitted(self, request, shape, key, gateway_request, input_tokens, options, cache_key, flight):
        """(answer, tokens used) of a request answered without a lane, or the _Plan to forward it;
        the ledger row settles the flight's tokens when it has one."""
        started = time.monotonic()
        redacted_by = self._apply_filters(key, gateway_request)
        conv = gateway_request.conv
        user_id = key["user_id"]
        if redacted_by:  # the texts changed
            input_tokens = estimate_tokens(conv)
        trail = Trail(self.db, user_id, started, {
            "task": conv.task, "input_tokens": input_tokens, "api_key_id": key["id"],
            "route_decision_id": new_id("rd_"), "request_id": request.request_id})
        trail.also = flight.with_row
        flight.trail = trail
        # The guardrail stages the request passed, for the metadata: names and outcomes only.
        stages = [{"stage": "key", "outcome": "passed"}, {"stage": "rate_limits", "outcome": "passed"},
                  {"stage": "content_filters", "outcome": "redacted" if redacted_by else "passed",
                   "redacted_by": redacted_by}]

        # The cache keeps nothing for a key that enforces zero data retention, nor a stream.
        if options.clear:
            self.cache.drop(cache_key)
        cache_stage = {"stage": "cache", "outcome": "off"}
        if options.enabled:
            if key["enforce_zdr"]:
                cache_stage = {"stage": "cache", "outcome": "unavailable", "reason": "zero_data_retention"}
                options.enabled = False
            elif conv.stream:
                cache_stage = {"stage": "cache", "outcome": "bypassed", "reason": "stream"}
                options.enabled = False
        if options.enabled:
            hit = self.cache.get(cache_key)
            if hit is not None:
                stages.append({"stage": "cache", "outcome": "hit"})
                answer, generation = cached_answer(self.db, request, shape, trail, hit)
                if options.metadata:
                    answer["openrouter_metadata"] = metadata(generation, None, [], stages)
                return answer, 0
            cache_stage = {"stage": "cache", "outcome": "miss"}

        models, refused = self._eligible_models(key, conv.model)
        stages.append({"stage": "lane_guardrails", "outcome": "passed" if models else "blocked",
                       "refused": refused})
        self._open_lanes(key, conv.model, trail)
        routing = self.app.routing
        images = conv.image_places()
        route = RouteRequest(conv.task, input_tokens, conv.max_tokens, "api", conv.tools or None, clamp_output=True,
                             capabilities=["vision"] if images else [])
        # The gateway's answers never show the candidates' reasons; their scores only in the metadata.
        policy, ranked, rejected, _ = routing.ranking.plan(user_id, route, models, explain=False,
                                                           scored=options.metadata)
        if not ranked:
            detail = "; ".join("%s: %s" % (r["model_id"], r["reason"]) for r in rejected)
            if images and any("vision" in r["reason"] for r in rejected):
                trail.fail("failed", "unsupported_content", 400,
                           "%s: an image cannot be carried to a text-only lane (%s)" % (images[0], detail),
                           param=images[0])
            trail.fail("failed", "no_lane", 503, "no API model lane fits this request (%s)" % detail)
        chosen = choose(policy, ranked, rejected)
        if key["limit_usd"] is not None:
            trail.key_limit = KeyLimit(key["id"], key["limit_usd"], key["reset_interval"],
                                       _interval_start_epoch(key["reset_interval"], time.time()))
        routing.forwarding.hold_first(conv, chosen, trail, input_tokens)
        return _Plan(options=options, cache_key=cache_key, conv=conv, trail=trail, input_tokens=input_tokens,
                     stages=stages, cache_stage=cache_stage, policy=policy, ranked=ranked, rejected=rejected,
                     chosen=chosen)

    async def _serve_planned(self, request, shape, plan):
        """(answer, tokens used) from the lanes of the plan, on the loop; a stream settles its tokens itself
        when it ends (used None)."""
        options, cache_key, conv, trail, input_tokens = (plan.options, plan.cache_key, plan.conv, plan.trail,
                                                         plan.input_tokens)
        stages, cache_stage, policy, ranked, rejected, chosen = (plan.stages, plan.cache_stage, plan.policy,
                                                                 plan.ranked, plan.rejected, plan.chosen)
        routing = self.app.routing
        served = await routing.forwarding.forward(conv, chosen, trail, input_tokens)
        stages.append({"stage": "spend_limits", "outcome": "passed"})
        stages.append(cache_stage)
        # Hosted tools the lane cannot run were left out of what it was sent: the client is told which.
        left_out = translate.left_out_tools(conv, served.lane)
        if left_out:
            stages.append({"stage": "hosted_tools", "outcome": "left_out", "left_out": left_out})
        left_out_headers = [(LEFT_OUT_TOOLS_HEADER, ", ".join(left_out))] if left_out else []
        routed_because = "%s ranked first for this key among %d lane(s)" % (chosen[0]["model"]["id"], len(ranked))
        if conv.stream:
            writer = translate_answers.STREAM_WRITERS[shape](
                translate_answers.now_meta(trail.generation_id, served.lane["id"], input_tokens), conv)
            answer = routing.forwarding.stream_answer(request, served, conv, trail, writer)
            answer.headers.extend(left_out_headers)
            return answer, None
        # The ledger row waits for the answer to be written, unless the answer shows the row's figures.
        later = request.after_answer if shape != "complete" and not options.metadata else None
        collected, generation = routing.settling.collect(served, conv, trail, later=later)
        used = generation["input_tokens"] + generation["output_tokens"]
        if shape == "complete":
            answer = routing.complete_answer(request, served, collected, generation, routed_because)
        else:
            meta = translate_answers.now_meta(generation["id"], served.lane["id"])
            answer = translate_answers.client_answer(
                shape, meta, collected, (generation["input_tokens"], generation["output_tokens"]), conv)
        if options.enabled:
            self.cache.put(cache_key, answer, options.ttl_s, served_by(served.model))
            cache_stage["outcome"] = "stored"
        if options.metadata:
            route_record = {"routed_because": routed_because, "strategy": policy["strategy"]}
            answer["openrouter_metadata"] = metadata(generation, route_record,
                                                     candidates(ranked, chosen, rejected), stages)
        if left_out_headers:
            answer = JsonAnswer(200, answer, left_out_headers)
        return answer, used

    def models(self, request):
        """The key's lanes, in the shape of the asking library: Anthropic's
        sends an anthropic-version header."""
        anthropic = request.headers.get("anthropic-version") is not None
        try:
            key = self.authenticate_key(request)
        except ApiError as err:
            return self.error_answer("messages" if anthropic else "chat", err, request)
        models, _ = self._eligible_models(key, None)
        if anthropic:
            data = [{"type": "model", "id": m["id"], "display_name": m["display_name"],
                     "created_at": "1970-01-01T00:00:00Z"} for m in models]
            return {"data": data, "has_more": False, "first_id": data[0]["id"] if data else None,
                    "last_id": data[-1]["id"] if data else None}
        return {"object": "list", "data": [{"id": m["id"], "object": "model", "created": 0,
                                            "owned_by": m["provider"], "display_name": m["display_name"]}
                                           for m in models]}

    async def chat_completions(self, request):
        return await self.serve(request, "chat")

    async def messages(self, request):
        return await self.serve(request, "messages")

    async def responses(self, request):
        return await self.serve(request, "responses")

    def count_tokens(self, request):
        """v1/messages/count_tokens: the input tokens of a messages request as the gateway estimates them
        before a lane counts (the estimate it admits requests with). Nothing is forwarded or charged."""
        try:
            key = self.authenticate_key(request)
            conv = GatewayRequest.read("messages", request.json()).conv
            self._open_lanes(key, conv.model)
            return {"input_tokens": estimate_tokens(conv)}
        except ApiError as err:
            return self.error_answer("messages", err, request)

    async def complete(self, request):
        """v1/complete takes either credential: a gateway key is served as the
        gateway, anything else must be a session and goes to the router."""
        presented = self.presented_key(request)
        if presented and presented.startswith(KEY_PREFIX):
            return await self.serve(request, "complete")
        self.app.authenticate(request)
        try:
            answer = await self._session_complete_cached(request)
        except ApiError as err:
            answer = self.error_answer("complete", err, request)
        return answer

    async def _session_complete_cached(self, request):
        """The desktop's own completion, through the cache of its user when the request asks for it."""
        options = CacheOptions.read(request.headers)
        if not (options.enabled or options.clear):
            return await self.session_complete(request)
        cache_key, hit_answer = await off_loop(self._session_cache_lookup, request, options)
        if hit_answer is not None:
            return hit_answer
        answer = await self.session_complete(request)
        if options.enabled and isinstance(answer, dict):
            lane = self.app.routing.catalog.lane(answer["model"])
            self.cache.put(cache_key, answer, options.ttl_s, served_by(lane))
        return answer

    def _session_cache_lookup(self, request, options):
        """(the cache key of a session's completion, its stored answer given again or None)."""
        user_id = request.user["id"]
        body = request.json()
        cache_key = entry_key("user:" + user_id, "complete", body)
        if options.clear:
            self.cache.drop(cache_key)
        if options.enabled:
            hit = self.cache.get(cache_key)
            if hit is not None:
                trail = Trail(self.db, user_id, time.monotonic(), {
                    "task": field(body, "task", str), "project_id": field(body, "project_id", str, required=False),
                    "route_decision_id": new_id("rd_"), "request_id": request.request_id})
                return cache_key, cached_answer(self.db, request, "complete", trail, hit)[0]
        return cache_key, None


class _Plan:
    """A gateway request checked and planned, to be forwarded to its lanes."""

    def __init__(self, **parts):
        self.__dict__.update(parts)


class _Flight:
    """A request counted against its key's rate limits, settled once at the
    tokens it used: with its ledger row when it has one, else by itself."""

    def __init__(self, gateway, admitted):
        self.gateway = gateway
        self.admitted = admitted
        self.trail = None
        self.settled = False

    def with_row(self, conn, tokens):
        """In the ledger row's transaction."""
        if self.admitted is not None:
            self.gateway._settle(self.admitted, tokens, conn)

    def settle(self, tokens):
        if self.admitted is None or self.settled or (self.trail is not None and self.trail.recorded):
            return
        self.settled = True
        self.gateway.db.write_later(lambda conn: self.gateway._settle(self.admitted, tokens, conn))


def register(router, gateway):
    router.add("GET", "v1/router/api-keys", gateway.list_keys)
    router.add("POST", "v1/router/api-keys", gateway.create_key)
    router.add("DELETE", "v1/router/api-keys/{key_id}", gateway.revoke_key)
    # The gateway checks its own credential, a key; the session check does not apply.
    router.add("GET", "v1/models", gateway.models, auth=False)
    key = gateway.authenticate_key
    router.add("POST", "v1/chat/completions", gateway.chat_completions, auth=False, credentials=key)
    router.add("POST", "v1/messages", gateway.messages, auth=False, credentials=key)
    router.add("POST", "v1/messages/count_tokens", gateway.count_tokens, auth=False, credentials=key)
    router.add("POST", "v1/responses", gateway.responses, auth=False, credentials=key)
    # v1/complete is the router's (the desktop's API runs call it with their
    # session); the gateway takes it over so that a key is served there too.
    for route in router.routes:
        if route.method == "POST" and route.regex.pattern == "v1/complete":
            gateway.session_complete = route.handler
            route.handler = gateway.complete
            route.auth = False
            route.credentials = lambda request: (key(request) if (gateway.presented_key(request) or "").startswith(
                KEY_PREFIX) else gateway.app.authenticate(request))
