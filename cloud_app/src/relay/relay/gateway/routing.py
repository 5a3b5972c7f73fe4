"""Model router: the lane catalog (two command-line subscription lanes, the
API lanes handed over in ROUTER_MODELS_JSON and, when TESK_RELAY_DEMO_LANE is
"1", one offline demo lane), the stored routing policy, route previews,
provider health and the completion with its fallbacks and budget checks.

A completion is forwarded to the chosen lane (relay_upstream, in the lane's
protocol through relay_translate), falling back to the next lane when one
fails before its answer began; the offline demo lane answers without leaving
the machine. Every completion request that passes its checks is written to
the ledger (relay_ledger) with the lane's own figures, failed and blocked
ones included.
"""

import asyncio
import functools
import json
import math
import time
from urllib.parse import urlsplit

from relay.gateway import ledger as relay_ledger
from relay.gateway import providers as relay_providers
from relay.gateway import translate as relay_translate
from relay.gateway import translate_answers as relay_translate_answers
from relay.gateway import upstream as relay_upstream
from relay.capture.activity import cli_agent_state
from relay.core import (MAX_LATENCY_MS, MAX_USD, STREAMED, ApiError, StreamingAnswer, field, new_id, off_loop,
                        utc_now_text)
from relay.presets import preset_models
from relay.gateway.ledger import lane_cost_nanos, nanos_to_usd, record_generation
from relay.storage.db import KeptReads

# The tables of this module.
SCHEMA = """
CREATE TABLE IF NOT EXISTS provider_health (
    provider TEXT PRIMARY KEY,
    health REAL NOT NULL,
    samples INTEGER NOT NULL,
    updated_at TEXT NOT NULL
);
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


PREVIEW_CHANNELS = ("cli", "api", "any")
STRATEGIES = ("balanced", "quality", "cost", "latency")
PROVIDER_SORTS = ("price", "latency", "throughput")
SORT_PARTITIONS = ("model", "none")
MAX_FALLBACKS = 5
# Weights of quality, price and latency in a lane's score, per strategy.
STRATEGY_WEIGHTS = {
    "balanced": (0.5, 0.25, 0.25),
    "quality": (0.8, 0.1, 0.1),
    "cost": (0.2, 0.7, 0.1),
    "latency": (0.2, 0.1, 0.7),
}
# Tasks that only lanes with a matching capability can serve.
TASK_CAPABILITIES = {"vision": "vision", "transcribe": "audio"}
HEALTH_WEIGHT = 0.2  # weight of the newest outcome in a provider's moving average
# Output tokens assumed in a lane's cost estimate when a request sets no limit.
DEFAULT_OUTPUT_ESTIMATE = 1024
# Input tokens assumed for an image before a lane counts them.
IMAGE_TOKEN_ESTIMATE = 1000
# Tokens a lane may add around each message of the input (role markers and separators), beyond
# the bytes of its text; chat formats use three or four.
MESSAGE_FRAME_TOKENS = 8

DEFAULT_POLICY = {
    "strategy": "balanced",
    "fallback_enabled": True,
    "max_fallbacks": 2,
    "allowed_providers": [],
}

# The two subscription lanes, run by the desktop in a terminal.
CLI_LANES = (
    {
        "agent": "claude",
        "model": {
            "id": "claude-subscription", "routing_model": "claude-code", "service_tier": "default",
            "endpoint_slug": "claude-cli", "provider": "anthropic-subscription", "display_name": "Claude Code",
            "capabilities": ["code", "reason", "tools"], "context_window": 200000, "latency_ms": 3000,
            "input_cost_per_million": 0.0, "output_cost_per_million": 0.0, "quality": 90, "channel": "cli",
        },
    },
    {
        "agent": "codex",
        "model": {
            "id": "codex-subscription", "routing_model": "codex", "service_tier": "default",
            "endpoint_slug": "codex-cli", "provider": "openai-subscription", "display_name": "Codex",
            "capabilities": ["code", "reason", "tools"], "context_window": 200000, "latency_ms": 3000,
            "input_cost_per_million": 0.0, "output_cost_per_million": 0.0, "quality": 90, "channel": "cli",
        },
    },
)

# The opt-in offline lane: nothing leaves the machine, so it needs no
# credential and keeps no data. Its prices are nominal, so that spend,
# budgets and the ledger can be tried without a provider account.
DEMO_LANE = {
    "id": "offline-demo", "routing_model": "offline-demo", "service_tier": "default", "provider": "orvanta-offline",
    "display_name": "Offline demo", "capabilities": ["chat", "code", "reason", "tools", "structured_output"],
    "context_window": 32000, "latency_ms": 150, "input_cost_per_million": 0.25, "output_cost_per_million": 1.25,
    "quality": 60, "protocol": "offline", "endpoint": "", "endpoint_slug": "offline", "api_key_env": "",
    "upstream_model": "offline-demo-1", "data_policy": "zdr",
    "supported_parameters": ["max_output_tokens", "tools", "response_format"], "available": True, "offline": True,
}


def _endpoint_slug(lane):
    if lane.get("endpoint_slug"):
        return lane["endpoint_slug"]
    return _endpoint_host(lane["endpoint"]) or lane["provider"]


@functools.lru_cache(maxsize=256)
def _endpoint_host(endpoint):
    """An endpoint's host: every request lists the lanes, whose endpoints do not change."""
    return urlsplit(endpoint).hostname


def _policy_record(row):
    if row is None:
        return dict(DEFAULT_POLICY, allowed_providers=[])
    policy = {"strategy": row["strategy"], "fallback_enabled": bool(row["fallback_enabled"]),
              "max_fallbacks": row["max_fallbacks"], "allowed_providers": json.loads(row["allowed_providers"])}
    if row["max_cost_per_request"] is not None:
        policy["max_cost_per_request"] = row["max_cost_per_request"]
    return policy


# --- tool calls -------------------------------------------------------------------

_JSON_TYPES = {"string": str, "integer": int, "number": (int, float), "boolean": bool, "object": dict,
               "array": list}
_SAMPLE_VALUES = {"string": "", "integer": 0, "number": 0, "boolean": False, "object": {}, "array": []}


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


def _read_tools(body):
    tools = field(body, "tools", list, required=False)
    if tools is None:
        return None
    for index, tool in enumerate(tools):
        function = tool.get("function") if isinstance(tool, dict) else None
        if (not isinstance(function, dict) or not isinstance(function.get("name"), str)
                or not isinstance(function.get("parameters", {}), dict)):
            raise ApiError(400, "field 'tools[%d]' must be a function tool with a name" % index)
    return tools


class RouteRequest:
    """What a lane is chosen for: the preview's description or a completion."""

    def __init__(self, task, input_tokens, output_tokens, channel="any", tools=None, latency_budget_ms=None,
                 max_cost_usd=None, sort=None, preferred_max_latency=None, preferred_min_throughput=None,
                 clamp_output=False, capabilities=()):
        self.task = task
        self.capabilities = capabilities  # what the request's content needs beyond its task
        self.input_tokens = input_tokens
        # A request forwarded to a lane has its output limit clamped to the
        # lane's room: only its input must fit a lane's context window.
        self.clamp_output = clamp_output
        self.output_tokens = output_tokens if output_tokens is not None else DEFAULT_OUTPUT_ESTIMATE
        self.channel = channel
        self.tools = tools
        self.latency_budget_ms = latency_budget_ms
        self.max_cost_usd = max_cost_usd
        self.sort = sort
        self.preferred_max_latency = preferred_max_latency
        self.preferred_min_throughput = preferred_min_throughput

    def required_capabilities(self):
        required = list(self.capabilities)
        if self.tools:
            required.append("tools")
        if self.task in TASK_CAPABILITIES:
            required.append(TASK_CAPABILITIES[self.task])
        return required


def _reorder_within_models(candidates, key):
    """Sorts lanes that serve the same routing model among themselves by `key`,
    each group keeping the places its lanes held."""
    groups = {}
    for index, candidate in enumerate(candidates):
        groups.setdefault(candidate["model"]["routing_model"], []).append(index)
    result = list(candidates)
    for places in groups.values():
        members = sorted((candidates[i] for i in places), key=key)
        for place, member in zip(places, members):
            result[place] = member
    return result


def _money(nanos):
    return "$%.4f" % nanos_to_usd(nanos)


class Routing:
    def __init__(self, app):
        self.app = app
        self.db = app.db
        self.ledger = app.ledger
        self.lanes = list(app.config.api_lanes)
        if getattr(app.config, "demo_lane", False) and all(l["id"] != DEMO_LANE["id"] for l in self.lanes):
            self.lanes.append(dict(DEMO_LANE))
        self.failing_lanes = set(getattr(app.config, "failing_lanes", ()))
        # The lanes do not change while the relay runs: found by id, and the largest context window,
        # without going through them for every request.
        self._lanes_by_id = {lane["id"]: lane for lane in self.lanes}
        self._largest_window = max((lane["context_window"] for lane in self.lanes), default=None)
        # Policies and lane health, read again only once they change: every request ranks lanes with them.
        self.db.watch("router_policies")
        self.db.watch("provider_health", ignore=("samples", "updated_at"))
        self._policies = KeptReads(self.db, ("router_policies",))
        self._health = KeptReads(self.db, ("provider_health",))
        self._api_records = None  # (each lane's readiness, the catalog records made with it)

    # -- lanes -------------------------------------------------------------------

    @staticmethod
    def _credential_present(lane):
        if lane.get("offline"):
            return True
        return relay_providers.credential(lane) is not None

    def _api_lane_ready(self, lane):
        return lane["available"] and self._credential_present(lane)

    def models(self):
        """Every lane as a catalog record, command-line lanes first."""
        models = []
        for cli in CLI_LANES:
            installed, authenticated = cli_agent_state(cli["agent"])
            models.append(dict(cli["model"], available=installed and authenticated))
        return models + self.api_models()

    def api_models(self):
        """The API lanes as catalog records (without looking for the command-line agents). The records
        are made again only when a lane's readiness changes: every gateway request lists them, so they
        are shared between callers, read only."""
        ready = tuple(self._api_lane_ready(lane) for lane in self.lanes)
        kept = self._api_records
        if kept is None or kept[0] != ready:
            records = tuple({
                "id": lane["id"], "routing_model": lane["routing_model"], "service_tier": lane["service_tier"],
                "endpoint_slug": _endpoint_slug(lane), "provider": lane["provider"],
                "display_name": lane["display_name"], "capabilities": list(lane["capabilities"]),
                "context_window": lane["context_window"], "latency_ms": lane["latency_ms"],
                "input_cost_per_million": lane["input_cost_per_million"],
                "output_cost_per_million": lane["output_cost_per_million"], "quality": lane["quality"],
                "channel": "api", "available": available,
            } for lane, available in zip(self.lanes, ready))
            self._api_records = kept = (ready, records)
        return list(kept[1])

    def provider_health(self, models):
        health = {model["provider"]: 1.0 for model in models}
        health.update(self._health.get(None, lambda: {row["provider"]: float(row["health"]) for row in
                                                      self.db.query("SELECT provider, health FROM provider_health")}))
        return health

    def _update_health(self, provider, success):
        with self.db.transaction() as conn:
            return self._write_health(conn, provider, success)

    def _note_lane_failure(self, provider):
        """A failed attempt lowers its lane's health, written off the request's path."""
        self.db.write_later(lambda conn: self._write_health(conn, provider, False))

    @staticmethod
    def _write_health(conn, provider, success):
        """Moves the provider's health by HEALTH_WEIGHT towards the outcome (from 1.0 for one not seen
        before), in one statement: it is written with every served request's row."""
        keep, outcome = 1.0 - HEALTH_WEIGHT, HEALTH_WEIGHT * (1.0 if success else 0.0)
        return conn.execute(
            "INSERT INTO provider_health (provider, health, samples, updated_at) VALUES (?, ?, 1, ?) "
            "ON CONFLICT(provider) DO UPDATE SET health = ? * health + ?, samples = samples + 1, "
            "updated_at = excluded.updated_at RETURNING health",
            (provider, keep * 1.0 + outcome, utc_now_text(), keep, outcome)).fetchall()[0][0]

    # -- policy ----------------------------------------------------------------------

    def policy_for(self, user_id):
        return _policy_record(self._policies.get(user_id, lambda: self.db.query_one(
            "SELECT * FROM router_policies WHERE user_id = ?", (user_id,))))

    def save_policy(self, request):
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

    # -- choosing lanes -----------------------------------------------------------

    def plan(self, user_id, route, models=None, explain=True, scored=True):
        """Ranks the lanes for `route` under the user's policy. Returns
        (policy, ranked candidates, rejections, health); the candidates carry
        their model record, estimated cost, measurements, their score unless
        nobody is shown it (not `scored`) and there is only one lane to rank,
        and, with `explain`, the reasons shown for them."""
        policy = self.policy_for(user_id)
        models = self.models() if models is None else models
        # A lone lane is ranked without its measurements; where nobody sees its score, they are not read.
        weighed = scored or explain or len(models) != 1 or route.latency_budget_ms is not None
        health = self.provider_health(models) if weighed else {}
        performance = self.ledger.model_performance(user_id) if weighed else {}
        quality = self.ledger.tool_call_quality(user_id) if route.tools and weighed else {}
        required = route.required_capabilities()
        allowed = set(policy["allowed_providers"])
        cap = policy.get("max_cost_per_request")
        needed_tokens = route.input_tokens + (1 if route.clamp_output else route.output_tokens)

        eligible, rejected = [], []
        for model in models:
            measured = performance.get(model["id"])
            latency = (measured["latency_ms"]["p50"] if measured else None) or float(model["latency_ms"])
            throughput = measured["throughput_tps"]["p50"] if measured else None
            cost = lane_cost_nanos(model["input_cost_per_million"], model["output_cost_per_million"],
                                   route.input_tokens, route.output_tokens)
            missing = [cap_name for cap_name in required if cap_name not in model["capabilities"]]
            reason = None
            if route.channel != "any" and model["channel"] != route.channel:
                reason = "on the %s channel; this request asks for %s lanes" % (model["channel"], route.channel)
            elif not model["available"]:
                reason = ("command-line agent is not installed or not signed in" if model["channel"] == "cli"
                          else "lane is unavailable or has no credential")
            # The allowlist governs the providers the relay calls; the command-line
            # lanes run on the user's own subscriptions in a terminal.
            elif model["channel"] == "api" and allowed and model["provider"] not in allowed:
                reason = "provider %s is not in the policy's allowed providers" % model["provider"]
            elif missing:
                reason = "lacks the capabilit%s %s" % ("y" if len(missing) == 1 else "ies", ", ".join(missing))
            elif needed_tokens > model["context_window"]:
                reason = "needs %d tokens; the context window holds %d" % (needed_tokens, model["context_window"])
            elif route.latency_budget_ms is not None and latency > route.latency_budget_ms:
                reason = "latency %d ms is above the %d ms budget" % (round(latency), route.latency_budget_ms)
            elif cap is not None and cost > relay_ledger.usd_to_nanos(cap):
                reason = "estimated cost %s is above the policy's per-request cap $%.4f" % (_money(cost), cap)
            elif route.max_cost_usd is not None and cost > relay_ledger.usd_to_nanos(route.max_cost_usd):
                reason = ("estimated cost %s is above the request's cost limit $%.4f"
                          % (_money(cost), route.max_cost_usd))
            if reason:
                rejected.append({"model_id": model["id"], "reason": reason})
                continue
            tool = quality.get(model["id"])
            eligible.append({"model": model, "cost_nanos": cost, "latency": latency, "throughput": throughput,
                             "tool_score": tool["routing_score"] if tool else 0.5,
                             "health": health.get(model["provider"], 1.0)})

        ranked = self._rank(eligible, policy["strategy"]) if weighed else eligible
        if route.tools and not (route.sort and route.sort["by"] == "price"):
            ranked = _reorder_within_models(ranked, lambda c: (-c["tool_score"], -(c["throughput"] or 0.0)))
        if route.sort:
            key = {"price": lambda c: c["cost_nanos"],
                   "latency": lambda c: c["latency"],
                   "throughput": lambda c: -(c["throughput"] or 0.0)}[route.sort["by"]]
            if route.sort["partition"] == "none":
                ranked = sorted(ranked, key=key)
            else:
                ranked = _reorder_within_models(ranked, key)
        if route.preferred_max_latency is not None or route.preferred_min_throughput is not None:
            ranked = sorted(ranked, key=lambda c: not self._meets_preferences(c, route))

        if explain:
            for candidate in ranked:
                candidate["reasons"] = self._reasons(candidate, policy, route)
        return policy, ranked, rejected, health

    @staticmethod
    def _rank(eligible, strategy):
        if not eligible:
            return []
        w_quality, w_cost, w_latency = STRATEGY_WEIGHTS.get(strategy, STRATEGY_WEIGHTS["balanced"])
        cheapest = min(c["cost_nanos"] for c in eligible)
        fastest = max(1.0, min(c["latency"] for c in eligible))
        for c in eligible:
            price = 1.0 if c["cost_nanos"] <= cheapest else cheapest / c["cost_nanos"]
            speed = fastest / max(1.0, c["latency"])
            value = w_quality * c["model"]["quality"] / 100.0 + w_cost * price + w_latency * speed
            c["score"] = round(100.0 * c["health"] * value, 4)
        return sorted(eligible, key=lambda c: (-c["score"], c["cost_nanos"], c["latency"], c["model"]["id"]))

    @staticmethod
    def _meets_preferences(candidate, route):
        if route.preferred_max_latency is not None and candidate["latency"] > route.preferred_max_latency * 1000:
            return False
        if route.preferred_min_throughput is not None and (
                candidate["throughput"] is None or candidate["throughput"] < route.preferred_min_throughput):
            return False
        return True

    def _reasons(self, candidate, policy, route):
        reasons = ["%s strategy" % policy["strategy"], "quality %d" % candidate["model"]["quality"],
                   "provider health %.2f" % candidate["health"], "estimated %s" % _money(candidate["cost_nanos"]),
                   "p50 latency %d ms" % round(candidate["latency"])]
        if candidate["throughput"] is not None:
            reasons.append("p50 %.1f tok/s" % candidate["throughput"])
        if route.tools:
            reasons.append("tool-call score %.2f" % candidate["tool_score"])
        if route.sort:
            reasons.append("sorted by %s (partition %s)" % (route.sort["by"], route.sort["partition"]))
        if route.preferred_max_latency is not None or route.preferred_min_throughput is not None:
            reasons.append("meets the soft preferences" if self._meets_preferences(candidate, route)
                           else "misses a soft preference")
        return reasons

    @staticmethod
    def _split(policy, ranked, rejected):
        """Primary and fallbacks as the policy allows; lanes left over are
        reported with the reason they were not chosen."""
        allowed = policy["max_fallbacks"] if policy["fallback_enabled"] else 0
        chosen = ranked[:1 + allowed]
        for candidate in ranked[1 + allowed:]:
            reason = ("ready, but the policy turns fallbacks off" if not policy["fallback_enabled"]
                      else "ready, but the policy allows %d fallback(s)" % allowed)
            rejected.append({"model_id": candidate["model"]["id"], "reason": reason})
        return chosen

    @staticmethod
    def _candidate_record(candidate):
        return {"model": candidate["model"], "score": candidate["score"],
                "estimated_cost_usd": nanos_to_usd(candidate["cost_nanos"]), "reasons": candidate["reasons"]}

    # -- endpoints -------------------------------------------------------------

    def catalog(self, request):
        self.ledger.rows_written()
        user_id = request.user["id"]
        models = self.models()
        adapters = [{
            "model_id": lane["id"], "routing_model": lane["routing_model"], "service_tier": lane["service_tier"],
            "endpoint_slug": _endpoint_slug(lane), "protocol": lane["protocol"], "data_policy": lane["data_policy"],
            "supported_parameters": list(lane["supported_parameters"]), "ready": self._credential_present(lane),
        } for lane in self.lanes]
        return {
            "models": models,
            "policy": self.policy_for(user_id),
            "provider_health": self.provider_health(models),
            "model_performance": self.ledger.model_performance(user_id),
            "tool_call_quality": self.ledger.tool_call_quality(user_id),
            "adapters": adapters,
        }

    def preview(self, request):
        body = request.json()
        task = field(body, "task", str)
        input_tokens = field(body, "input_tokens", int)
        output_tokens = field(body, "estimated_output_tokens", int)
        if input_tokens < 0 or output_tokens < 0:
            raise ApiError(400, "token estimates must not be negative")
        channel = field(body, "channel", str)
        if channel not in PREVIEW_CHANNELS:
            raise ApiError(400, "field 'channel' must be cli, api or any")
        latency_budget = field(body, "latency_budget_ms", int, required=False)
        if latency_budget is not None and latency_budget < 0:
            raise ApiError(400, "field 'latency_budget_ms' must not be negative")
        max_cost = field(body, "max_cost_usd", float, required=False)
        if max_cost is not None and max_cost < 0:
            raise ApiError(400, "field 'max_cost_usd' must not be negative")
        provider = field(body, "provider", dict, required=False) or {}
        sort = field(provider, "sort", dict, required=False)
        if sort is not None:
            sort = {"by": field(sort, "by", str), "partition": field(sort, "partition", str)}
            if sort["by"] not in PROVIDER_SORTS:
                raise ApiError(400, "field 'provider.sort.by' must be price, latency or throughput")
            if sort["partition"] not in SORT_PARTITIONS:
                raise ApiError(400, "field 'provider.sort.partition' must be model or none")
        preferences = {}
        for key in ("preferred_max_latency", "preferred_min_throughput"):
            preferences[key] = field(provider, key, float, required=False)
            if preferences[key] is not None and preferences[key] < 0:
                raise ApiError(400, "field 'provider.%s' must not be negative" % key)
        route = RouteRequest(task, input_tokens, output_tokens, channel, _read_tools(body), latency_budget,
                             max_cost, sort, **preferences)

        policy, ranked, rejected, _ = self.plan(request.user["id"], route)
        if not ranked:
            detail = "; ".join("%s: %s" % (r["model_id"], r["reason"]) for r in rejected) or "no lanes on this channel"
            raise ApiError(503, "no execution lane is available for this request (%s)" % detail)
        chosen = self._split(policy, ranked, rejected)
        primary = chosen[0]
        return {
            "id": new_id("rd_"),
            "created_at": utc_now_text(),
            "task": task,
            "required_capabilities": route.required_capabilities(),
            "primary": self._candidate_record(primary),
            "fallbacks": [self._candidate_record(c) for c in chosen[1:]],
            "rejected": rejected,
            "routed_because": "%s scored highest under the %s strategy among %d eligible lane(s) on channel '%s'"
                              % (primary["model"]["id"], policy["strategy"], len(ranked), channel),
        }

    def check_input_fits(self, input_tokens):
        """Refuses an input larger than every lane's context window: no lane could ever take it,
        which is the client's error, not an outage."""
        largest = self._largest_window
        if largest is not None and input_tokens > largest:
            raise ApiError(413, "the input is too large: about %d tokens, and the largest context window of "
                                "this relay's lanes holds %d" % (input_tokens, largest))

    def record_health(self, request):
        body = request.json()
        provider = field(body, "provider", str)
        success = field(body, "success", bool)
        field(body, "latency_ms", int, minimum=0, maximum=MAX_LATENCY_MS)
        if not provider:
            raise ApiError(400, "field 'provider' must not be empty")
        return {"provider": provider, "health": self._update_health(provider, success)}

    def lane(self, lane_id):
        return self._lanes_by_id[lane_id]

    async def complete(self, request):
        conv, trail, policy, ranked, chosen = await off_loop(self._complete_plan, request)
        user_id = trail.user_id
        # A configurable wait lets cancellation be exercised; a client that
        # gives up meanwhile gets nothing more.
        deadline = trail.started + self.app.config.complete_delay_ms / 1000.0
        while time.monotonic() < deadline:
            await asyncio.sleep(min(0.05, max(0.0, deadline - time.monotonic())))
            if request.peer_closed():
                record_generation(self.db, user_id, status="cancelled", error_code="client_closed",
                                  latency_ms=int((time.monotonic() - trail.started) * 1000), settles=trail.hold,
                                  later=True, **trail.row)
                return STREAMED

        conv.stream = False
        served = await self.forward(conv, chosen, trail, trail.row["input_tokens"])
        routed_because = ("%s scored highest under the %s strategy among %d eligible API lane(s)"
                          % (chosen[0]["model"]["id"], policy["strategy"], len(ranked)))
        if served.position:
            routed_because += "; served by fallback %d after %d failed attempt(s)" % (served.position,
                                                                                    served.position)
        classifiers = self.app.classifiers
        collected, generation = self.collect(
            served, conv, trail, after=lambda written: classifiers.after_completion(user_id, written, served.lane))
        await self.db.written(durable=True)  # the answer tells of its ledger row: the row goes first
        return self.complete_answer(request, served, collected, generation, routed_because)

    def _complete_plan(self, request):
        """The checks and the plan of a completion, before any lane: (conv, trail, policy, ranked, chosen)."""
        started = time.monotonic()
        body = request.json()
        conv = relay_translate.read_complete(body)
        project_id = field(body, "project_id", str, required=False)
        preset = field(body, "preset", str, required=False)
        user_id = request.user["id"]
        input_tokens = estimate_tokens(conv)
        self.check_input_fits(input_tokens)
        trail = Trail(self.db, user_id, started, {
            "task": conv.task, "project_id": project_id, "input_tokens": input_tokens,
            "route_decision_id": new_id("rd_"), "request_id": request.request_id})

        if project_id is not None and self.db.query_one(
                "SELECT 1 FROM projects WHERE id = ? AND user_id = ?", (project_id, user_id)) is None:
            trail.row["project_id"] = None  # not the caller's: kept out of every project's figures
            trail.fail("failed", "unknown_project", 404, "unknown project")
        preset_order = []
        if preset is not None:
            try:
                resolved = self.app.presets.resolve(preset, user_id)
            except ApiError as err:
                trail.fail("failed", "unknown_preset", err.status, err.message)
            # The preset's designated version supplies what the request leaves out.
            if not conv.system and resolved["system_prompt"]:
                conv.system.append({"text": resolved["system_prompt"]})
            preset_order = [] if conv.model and conv.model != "auto" else preset_models(resolved)
        if not self.lanes:
            trail.fail("failed", "no_lane", 503,
                       "no API model lane is configured on this relay (ROUTER_MODELS_JSON is empty)")
        lanes = self.lanes
        if conv.model and conv.model != "auto":
            lanes = [lane for lane in lanes if conv.model in (lane["id"], lane["routing_model"])]
            if not lanes:
                trail.fail("failed", "unknown_model", 404, "unknown model '%s'" % conv.model)
        if preset_order:
            lanes = [lane for lane in lanes if lane["id"] in preset_order or lane["routing_model"] in preset_order]
            if not lanes:
                trail.fail("failed", "unknown_model", 404, "no lane serves the preset's models")
        lane_ids = {lane["id"] for lane in lanes}
        models = [m for m in self.models() if m["id"] in lane_ids]
        if not any(m["available"] for m in models):
            trail.fail("failed", "no_lane", 503,
                       "no API model lane is available: every lane is switched off or has no credential")

        route = RouteRequest(conv.task, input_tokens, conv.max_tokens, "api", body.get("tools"), clamp_output=True)
        policy, ranked, rejected, _ = self.plan(user_id, route, models)
        if not ranked:
            detail = "; ".join("%s: %s" % (r["model_id"], r["reason"]) for r in rejected)
            trail.fail("failed", "no_lane", 503, "no API model lane fits this request (%s)" % detail)
        chosen = self._split(policy, ranked, rejected)
        if preset_order:
            # The preset's fallback chain decides the order of attempts.
            chosen.sort(key=lambda c: min(preset_order.index(k) for k in (c["model"]["id"], c["model"].get(
                "routing_model")) if k in preset_order))
        self.hold_first(conv, chosen, trail, input_tokens)
        return conv, trail, policy, ranked, chosen

    def stream_answer(self, request, served, conv, trail, writer):
        """The lane's answer passed on as the client's event stream while the
        lane produces it, on the loop. A lane that fails now ends the stream
        with the protocol's error event; a client that goes away ends the
        upstream request. Either way the ledger gets what was used, once."""
        collected = relay_translate_answers.Collector()
        for event in served.first:
            collected.add(event)
        self._count_reported(served, trail, collected)
        if collected.usage and collected.usage[0]:
            writer.meta["input_tokens"] = collected.usage[0]

        ended = []

        def end(status, error_code=None):
            if ended:
                return
            ended.append(status)
            # The row is queued before the lane sees its request end.
            self.settle(served, conv, trail, collected, status, error_code)
            served.close()

        # What the lane said up to its first content goes with the answer's head.
        first = writer.start()
        for event in served.first:
            first += writer.event(event)

        async def chunks():
            try:
                async for event in served.rest:
                    collected.add(event)
                    if event[0] == "usage":
                        self._count_reported(served, trail, collected)
                    data = writer.event(event)
                    if data:
                        yield data
                if request.peer_closed():
                    end("cancelled", "client_closed")
                    return
                data = writer.finish(collected, used_tokens(collected, trail.row["input_tokens"]))
                end("succeeded")
                yield data
            except relay_upstream.UpstreamError as err:
                if request.peer_closed():
                    end("cancelled", "client_closed")
                    return
                end("failed", err.code)
                yield writer.error(err.status, err.message, err.code)
            finally:
                # Cancelled (the client went away) or closed before it began.
                end("cancelled", "client_closed")

        return StreamingAnswer(200, [("Content-Type", "text/event-stream"), ("Cache-Control", "no-cache")],
                               _Chunks(chunks(), lambda: end("cancelled", "client_closed")), first=first)

    @staticmethod
    def complete_answer(request, served, collected, generation, routed_because):
        """The relay's own completion record."""
        lane = served.lane
        answer = {
            "id": generation["id"],
            "output": collected.text(),
            "model": lane["id"],
            "provider": lane["provider"],
            "upstream_model": lane["upstream_model"],
            "finish_reason": collected.finish_stop(),
            "usage": {"input_tokens": generation["input_tokens"], "output_tokens": generation["output_tokens"],
                      "cost_usd": generation["cost_usd"]},
            "latency_ms": generation["latency_ms"],
            "fell_back": generation["fell_back"],
            "attempts": generation["attempts"],
            "route_decision_id": generation["route_decision_id"],
            "routed_because": routed_because,
            "request_id": request.request_id,
        }
        calls = collected.tool_calls()
        if calls:
            answer["tool_calls"] = [{"id": c["id"], "name": c["name"], "arguments": c["arguments"]} for c in calls]
        return answer

    # -- forwarding ------------------------------------------------------------------

    async def forward(self, conv, chosen, trail, input_tokens):
        """Tries the chosen lanes in order until one answers: each attempt
        first holds its worst-case cost against the key's spend limit
        (`trail.key_limit`) and the budgets, in place of what an earlier
        attempt held; a lane that fails before anything reached the client
        (refused, timed out, 429, 5xx) hands over to the next. Returns the
        lane's answer, opened: for a stream, read up to its first content. The
        hold is settled with the ledger row (`settle`, `Trail.fail`). Runs on
        the loop, after `hold_first`, which every plan ends with: the hold and
        the first attempt's share are taken there, with the checks; each later
        attempt's on a handler thread."""
        try:
            return await self._forward(conv, chosen, trail, input_tokens)
        except BaseException:
            # Refused or failed: the ledger row written on the way out has settled it already.
            trail.hold.release()
            raise

    def hold_first(self, conv, chosen, trail, input_tokens):
        """On the handler thread that made the plan: the first attempt's hold, which
        `forward` then takes as it is instead of handing it to a thread once more."""
        trail.hold = self.ledger.hold(trail.user_id, trail.row.get("project_id"), trail.row.get("api_key_id"))
        worst = [_worst_case(self, conv, c["model"], input_tokens) for c in chosen]
        trail.worst_nanos = max(worst)
        trail.first_block = self.ledger.reserve(trail.hold, worst[0], trail.key_limit)

    async def _forward(self, conv, chosen, trail, input_tokens):
        insured = False
        for position, candidate in enumerate(chosen):
            model = candidate["model"]
            lane = self.lane(model["id"])
            if position == 0:
                block = trail.first_block
            else:
                block = await off_loop(self.ledger.reserve, trail.hold, _worst_case(self, conv, model, input_tokens),
                                       trail.key_limit)
            if block is not None:
                trail.attempts.append({"provider": model["provider"], "model_id": model["id"], "status": "blocked",
                                       "error_code": block.error_code, "latency_ms": 0})
                trail.fail("blocked", block.error_code, 402, block.message, zero_completion_insured=insured)
            attempt_started = time.monotonic()
            if lane["id"] in self.failing_lanes:
                # The upstream accepted the request and then failed: insurance
                # keeps the error-finished response out of the spend.
                insured = True
                self._note_lane_failure(model["provider"])
                trail.attempts.append({"provider": model["provider"], "model_id": model["id"], "status": "failed",
                                       "error_code": "upstream_unavailable",
                                       "latency_ms": int((time.monotonic() - attempt_started) * 1000)})
                continue
            served = Served(lane, model, position, attempt_started, insured)
            try:
                await served.open(conv, input_tokens)
            except relay_upstream.UpstreamError as err:
                if err.retryable:  # a refusal of the request itself says nothing of the lane's health
                    self._note_lane_failure(model["provider"])
                attempt = {"provider": model["provider"], "model_id": model["id"], "status": "failed",
                           "error_code": err.code, "latency_ms": int((time.monotonic() - attempt_started) * 1000)}
                if err.upstream_status is not None:
                    attempt["upstream_status"] = err.upstream_status
                trail.attempts.append(attempt)
                trail.last_error = err
                trail.reasons[model["id"]] = err.message
                # The lane took the request and failed it: nothing of it counts as spend.
                insured = insured or (err.upstream_status or 0) >= 500
                if err.retryable:
                    continue
                trail.fail("failed", err.code, err.upstream_status or err.status, err.message,
                           zero_completion_insured=insured)
            # The lane's success is written with the request's ledger row (`settle`).
            return served
        detail = "; ".join("%s: %s" % (a["model_id"], trail.reasons.get(a["model_id"], a["error_code"]))
                           for a in trail.attempts)
        error = trail.last_error
        if error is not None and all(a.get("upstream_status") == 429 for a in trail.attempts):
            # Every lane is rate limited: the client may come back when the lane says.
            trail.fail("failed", error.code, 429, "every lane is rate limited (%s)" % detail,
                       headers=[("Retry-After", error.retry_after)] if error.retry_after else (),
                       zero_completion_insured=insured)
        status = 504 if error is not None and all(
            a["error_code"] == "upstream_timeout" for a in trail.attempts) else 502
        trail.fail("failed", trail.attempts[-1]["error_code"], status, "every lane failed (%s)" % detail,
                   zero_completion_insured=insured)

    def collect(self, served, conv, trail, after=None, later=None):
        """Takes a whole (non-streamed) answer and writes it to the ledger."""
        collected = relay_translate_answers.Collector()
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
        lane, model = served.lane, served.model
        attempt = {"provider": model["provider"], "model_id": model["id"], "status": "succeeded",
                   "latency_ms": int((time.monotonic() - served.started) * 1000),
                   "upstream_id": collected.id or new_id("up_")}
        if status != "succeeded":
            attempt.update(status="failed", error_code=error_code)
        trail.attempts.append(attempt)
        input_tokens, output_tokens = used_tokens(collected, trail.row["input_tokens"])
        cost = lane_cost_nanos(model["input_cost_per_million"], model["output_cost_per_million"],
                               input_tokens, output_tokens)
        # Zero-completion insurance: an empty answer, or one the lane broke off,
        # is not recorded as spend. A client that leaves pays for what it used.
        insured = served.insured or status == "failed" or (status == "succeeded" and not collected.parts)
        if status == "failed" or (status == "succeeded" and not collected.parts):
            cost = 0
        trail.hold.at_least(cost)
        row = dict(trail.row, input_tokens=input_tokens)
        trail.recorded = True

        def written(record):
            # The lanes' measurements have changed: read again here, off the next request's path.
            self.ledger.refresh_performance(trail.user_id)
            if after is not None:
                after(record)
        latency_ms = int((time.monotonic() - trail.started) * 1000)

        def record():
            return record_generation(
                self.db, trail.user_id, status=status, error_code=error_code, model_id=model["id"],
                provider=model["provider"], output_tokens=output_tokens, cost_nanos=cost, latency_ms=latency_ms,
                fell_back=served.position > 0, zero_completion_insured=insured, service_tier=model["service_tier"],
                attempts=trail.attempts, tool_call=tool_call_category(conv, collected),
                generation_id=trail.generation_id, settles=trail.hold,
                also=lambda conn: self._settled(conn, model["provider"], trail, input_tokens + output_tokens),
                later=True, after=written, at=at, **row)
        at = time.time()
        if later is None:
            return record()
        later(record)
        return {"id": trail.generation_id, "input_tokens": input_tokens, "output_tokens": output_tokens}

    @staticmethod
    def _count_reported(served, trail, collected):
        """What the lane has reported so far counts against the limits at once where it passes
        what the request holds."""
        if collected.usage:
            model = served.model
            trail.hold.at_least(lane_cost_nanos(model["input_cost_per_million"], model["output_cost_per_million"],
                                                collected.usage[0] or 0, collected.usage[1] or 0))

    def _settled(self, conn, provider, trail, used_tokens):
        """What changes with a served request's ledger row: its lane's success, and what its caller settles."""
        self._write_health(conn, provider, True)
        if trail.also is not None:
            trail.also(conn, used_tokens)


class _Chunks:
    """A stream's pieces; closing it ends the stream even when it never started."""

    def __init__(self, generator, on_close):
        self.generator = generator
        self.on_close = on_close

    def __aiter__(self):
        return self

    def __anext__(self):
        return self.generator.__anext__()

    async def aclose(self):
        await self.generator.aclose()
        self.on_close()


def _input_texts(conv):
    """What a request's input is made of besides its images: its texts, the arguments of its tool
    calls and its tool definitions."""
    yield from conv.texts()
    yield from (p.get("arguments", "") for m in conv.messages for p in m["parts"])
    yield from (json.dumps(t["parameters"]) + t["name"] + t["description"] for t in conv.tools)


def _worst_case(routing, conv, model, input_tokens):
    """The most an attempt on a lane can bill, which its hold holds: not a guess, so that a lane
    that counts more tokens than the relay expects cannot take a limit past what the requests in
    flight hold."""
    lane = routing.lane(model["id"])
    return lane_cost_nanos(model["input_cost_per_million"], model["output_cost_per_million"],
                           worst_case_input_tokens(conv), worst_case_output_tokens(conv, lane, input_tokens))


def estimate_tokens(conv):
    """A request's input tokens before a lane counts them: four characters a
    token, and a nominal count per image."""
    size = sum(len(text) for text in _input_texts(conv)) + IMAGE_TOKEN_ESTIMATE * 4 * len(conv.image_places())
    return max(1, math.ceil(size / 4))


def worst_case_input_tokens(conv):
    """The most input tokens a lane can count for a request: no token is shorter than a byte, so
    the UTF-8 length of its texts, with each message's framing and the nominal count per image."""
    size = sum(len(text.encode("utf-8", "surrogatepass")) for text in _input_texts(conv))
    return size + MESSAGE_FRAME_TOKENS * (len(conv.messages) + 1) + IMAGE_TOKEN_ESTIMATE * len(conv.image_places())


def lane_output_limit(conv, lane, input_tokens):
    """The output tokens a request is reckoned to use on a lane: the
    client's limit (or the default estimate) clamped to the lane's room."""
    return min(conv.max_tokens or DEFAULT_OUTPUT_ESTIMATE, relay_translate.lane_room(lane, input_tokens))


def worst_case_output_tokens(conv, lane, input_tokens):
    """The most output tokens a lane can give a request: the limit sent with it, else all the room
    the lane has after the input; the offline lane keeps to its own limit."""
    if lane.get("offline"):
        return lane_output_limit(conv, lane, input_tokens)
    sent = relay_translate.sent_output_limit(conv, lane, input_tokens)
    return sent if sent is not None else relay_translate.lane_room(lane, input_tokens)


def used_tokens(collected, estimated_input):
    """(input, output) tokens of an answer: the lane's usage, estimates where it gave none."""
    produced = collected.text() + "".join(c["arguments"] for c in collected.tool_calls())
    estimated_output = math.ceil(len(produced) / 4)
    usage = collected.usage or (0, 0)
    return usage[0] or estimated_input, usage[1] or estimated_output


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
    """One request's ledger row in the making: its attempts, and how it ends
    when no lane serves it."""

    def __init__(self, db, user_id, started, row):
        self.db = db
        self.user_id = user_id
        self.started = started
        self.row = row
        self.attempts = []
        self.last_error = None
        self.reasons = {}  # lane id -> what its failure said (credentials masked)
        self.generation_id = new_id("gen_")
        self.key_limit = None  # a gateway key's spend limit (relay_ledger.KeyLimit)
        self.hold = None       # what the request holds against its limits while in flight
        self.first_block = None  # the first attempt's block, checked with the plan (`Routing.hold_first`)
        self.worst_nanos = 0  # the most any of its attempts can bill (`Routing.hold_first`)
        # The caller's own writes that go with the ledger row: also(conn, tokens used), 0 when not served.
        self.also = None
        self.recorded = False  # its ledger row is written, or queued to be

    def fail(self, status, error_code, http_status, message, headers=(), param=None, **extra):
        self.record_failure(status, error_code, **extra)
        error = relay_translate.gateway_error(http_status, message, code=error_code, param=param, headers=headers)
        error.recorded = True  # its ledger row is written
        raise error

    def record_failure(self, status, error_code, **extra):
        """Writes the row of a request that no lane served."""
        self.recorded = True
        record_generation(self.db, self.user_id, status=status, error_code=error_code, attempts=self.attempts,
                          latency_ms=int((time.monotonic() - self.started) * 1000), generation_id=self.generation_id,
                          settles=self.hold, also=self.also and (lambda conn: self.also(conn, 0)), later=True,
                          **self.row, **extra)


class Served:
    """A lane's answer, opened: `first` holds the events read so far (all of
    them unless streaming), `rest` the ones still to come, `call` the upstream
    request (None for the offline lane)."""

    def __init__(self, lane, model, position, started, insured):
        self.lane = lane
        self.model = model
        self.position = position
        self.started = started
        self.insured = insured
        self.call = None
        self.first = []
        self.rest = _no_events()
        self.structured = None  # a StructuredAnswer when structured output travels as a tool call

    async def open(self, conv, input_tokens):
        lane = self.lane
        if lane.get("offline"):
            events = offline_events(lane, conv, input_tokens)
        else:
            key = relay_providers.credential(lane)
            if key is None:
                raise relay_upstream.UpstreamError(502, "lane '%s' has no usable credential" % lane["id"],
                                                   code="no_credential")
            body = relay_translate.lane_request(conv, lane, input_tokens)
            if relay_translate.structured_schema(conv, lane) is not None:
                self.structured = relay_translate_answers.StructuredAnswer()
            self.call = relay_upstream.UpstreamCall(
                lane, key, body,
                accept="text/event-stream" if conv.stream else "application/json")
            await self.call.open()
            if not conv.stream or self.call.content_type.startswith("application/json"):
                # A lane may answer a stream request with one JSON answer: it is passed on as a stream.
                self.first = self._told(relay_translate_answers.answer_events(
                    lane["protocol"], await self.call.read_json()))
                return
            events = self._lane_events()
        if not conv.stream:
            self.first = [event async for event in events]
            return
        # Up to the first content: until then another lane can still take over.
        try:
            async for event in events:
                self.first.append(event)
                if event[0] in ("text", "tool_start", "stop"):
                    break
        except relay_upstream.UpstreamError:
            self.close()
            raise
        self.rest = events

    def _told(self, events):
        """The lane's events as the client is told them."""
        return self.structured.all(events) if self.structured is not None else events

    async def _lane_events(self):
        reader = relay_translate_answers.LaneStream(self.lane["protocol"])
        call = self.call
        async for name, data in call.events():
            try:
                events = list(reader.feed(name, data))
            except relay_translate_answers.LaneStreamError as exc:
                raise call.error(502, "%s reported an error in its stream: %s" % (self.lane["provider"], exc),
                                 code="upstream_stream_error")
            for event in self._told(events):
                yield event
            if reader.done:
                call.finish()
                return
        if self.call is not None:
            raise call.error(502, "%s ended its stream before its final event" % self.lane["provider"],
                             code="upstream_stream_error")

    def close(self):
        call, self.call = self.call, None
        if call is not None:
            call.close()


async def _no_events():
    return
    yield  # an asynchronous generator that yields nothing


async def offline_events(lane, conv, input_tokens):
    """The demo lane's answer as events: it calls the first tool offered
    (with a placeholder for each required property) unless the conversation
    has just given a tool result, and otherwise echoes the last turn, cut to
    the output limit. It takes the time a small hosted model would, so that
    its latency and throughput figures look like a lane's."""
    last = conv.messages[-1] if conv.messages else {"role": "user", "parts": []}
    said = " ".join(p.get("text", "") for p in last["parts"] if p["type"] in ("text", "tool_result"))
    summary = " ".join(said.split())
    if len(summary) > 400:
        summary = summary[:400] + "..."
    limit = lane_output_limit(conv, lane, input_tokens)
    yield ("id", new_id("up_"))
    seconds = lane["latency_ms"] / 1000.0 / 4
    if conv.tools and conv.tool_choice != "none" and last["role"] != "tool":
        tool = conv.tools[0]
        if isinstance(conv.tool_choice, dict):
            tool = next((t for t in conv.tools if t["name"] == conv.tool_choice["name"]), tool)
        properties = tool["parameters"].get("properties") or {}
        arguments = {}
        for name in tool["parameters"].get("required") or []:
            spec = properties.get(name)
            arguments[name] = _SAMPLE_VALUES.get(spec.get("type") if isinstance(spec, dict) else None, "")
        text = json.dumps(arguments)
        await asyncio.sleep(seconds)
        yield ("tool_start", 0, new_id("call_"), tool["name"])
        yield ("tool_args", 0, text)
        yield ("stop", "tool_calls")
    else:
        text = "Offline answer from %s for the task '%s' (%d characters of input): %s" % (
            lane["id"], conv.task, len(said), summary)
        cut = text[:limit * 4]
        words = cut.split(" ")
        pause = (seconds + len(cut) // 4 * 4 / 4000.0) / max(1, len(words))
        for index, word in enumerate(words):
            await asyncio.sleep(pause)
            yield ("text", word if index == 0 else " " + word)
        yield ("stop", "length" if len(cut) < len(text) else "stop")
    yield ("usage", input_tokens, max(1, math.ceil(len(text[:limit * 4]) / 4)))


def register(router, routing):
    router.add("GET", "v1/router/catalog", routing.catalog)
    router.add("POST", "v1/router/policy", routing.save_policy)
    router.add("POST", "v1/router/preview", routing.preview)
    router.add("POST", "v1/router/health", routing.record_health)
    router.add("POST", "v1/complete", routing.complete)
