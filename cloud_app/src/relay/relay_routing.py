"""Model router: the lane catalog (two command-line subscription lanes, the
API lanes handed over in ROUTER_MODELS_JSON and, when TESK_RELAY_DEMO_LANE is
"1", one offline demo lane), the stored routing policy, route previews,
provider health and the completion with its fallbacks and budget checks.

This relay never calls an upstream provider: a completion is a deterministic
answer built from its input, so that agent runs can be exercised offline.
Every completion request that passes its checks is written to the ledger
(relay_ledger), failed and blocked ones included.
"""

import json
import math
import time
from urllib.parse import urlsplit

import relay_ledger
import relay_providers
from relay_activity import cli_agent_state
from relay_core import MAX_LATENCY_MS, MAX_TOKENS, MAX_USD, STREAMED, ApiError, field, new_id, utc_now_text
from relay_presets import preset_models
from relay_ledger import check_budgets, lane_cost_nanos, nanos_to_usd, record_generation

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
    host = urlsplit(lane["endpoint"]).hostname
    return host or lane["provider"]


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


def _offline_tool_call(tool):
    """The offline lanes call the first tool with a placeholder for each
    required property; the call is then checked like any lane's."""
    parameters = tool["function"].get("parameters") or {}
    properties = parameters.get("properties") or {}
    arguments = {}
    for name in parameters.get("required") or []:
        spec = properties.get(name)
        kind = spec.get("type") if isinstance(spec, dict) else None
        arguments[name] = _SAMPLE_VALUES.get(kind, "")
    return validate_tool_arguments(arguments, parameters)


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
                 max_cost_usd=None, sort=None, preferred_max_latency=None, preferred_min_throughput=None):
        self.task = task
        self.input_tokens = input_tokens
        self.output_tokens = output_tokens
        self.channel = channel
        self.tools = tools
        self.latency_budget_ms = latency_budget_ms
        self.max_cost_usd = max_cost_usd
        self.sort = sort
        self.preferred_max_latency = preferred_max_latency
        self.preferred_min_throughput = preferred_min_throughput

    def required_capabilities(self):
        required = []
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
        for lane in self.lanes:
            models.append({
                "id": lane["id"], "routing_model": lane["routing_model"], "service_tier": lane["service_tier"],
                "endpoint_slug": _endpoint_slug(lane), "provider": lane["provider"],
                "display_name": lane["display_name"], "capabilities": list(lane["capabilities"]),
                "context_window": lane["context_window"], "latency_ms": lane["latency_ms"],
                "input_cost_per_million": lane["input_cost_per_million"],
                "output_cost_per_million": lane["output_cost_per_million"], "quality": lane["quality"],
                "channel": "api", "available": self._api_lane_ready(lane),
            })
        return models

    def provider_health(self, models):
        health = {model["provider"]: 1.0 for model in models}
        for row in self.db.query("SELECT provider, health FROM provider_health"):
            health[row["provider"]] = float(row["health"])
        return health

    def _update_health(self, provider, success):
        with self.db.transaction() as conn:
            row = conn.execute("SELECT health FROM provider_health WHERE provider = ?", (provider,)).fetchone()
            previous = 1.0 if row is None else float(row["health"])
            health = (1.0 - HEALTH_WEIGHT) * previous + HEALTH_WEIGHT * (1.0 if success else 0.0)
            conn.execute(
                "INSERT INTO provider_health (provider, health, samples, updated_at) VALUES (?, ?, 1, ?) "
                "ON CONFLICT(provider) DO UPDATE SET health = excluded.health, samples = samples + 1, "
                "updated_at = excluded.updated_at", (provider, health, utc_now_text()))
        return health

    # -- policy ----------------------------------------------------------------------

    def policy_for(self, user_id):
        return _policy_record(self.db.query_one("SELECT * FROM router_policies WHERE user_id = ?", (user_id,)))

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

    def plan(self, user_id, route, models=None):
        """Ranks the lanes for `route` under the user's policy. Returns
        (policy, ranked candidates, rejections, health); the candidates carry
        their model record, score, estimated cost, reasons and measurements."""
        policy = self.policy_for(user_id)
        models = self.models() if models is None else models
        health = self.provider_health(models)
        performance = self.ledger.model_performance(user_id)
        quality = self.ledger.tool_call_quality(user_id) if route.tools else {}
        required = route.required_capabilities()
        allowed = set(policy["allowed_providers"])
        cap = policy.get("max_cost_per_request")
        needed_tokens = route.input_tokens + route.output_tokens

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

        ranked = self._rank(eligible, policy["strategy"])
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
        windows = [lane["context_window"] for lane in self.lanes]
        if windows and input_tokens > max(windows):
            raise ApiError(413, "the input is too large: about %d tokens, and the largest context window of "
                                "this relay's lanes holds %d" % (input_tokens, max(windows)))

    def record_health(self, request):
        body = request.json()
        provider = field(body, "provider", str)
        success = field(body, "success", bool)
        field(body, "latency_ms", int, minimum=0, maximum=MAX_LATENCY_MS)
        if not provider:
            raise ApiError(400, "field 'provider' must not be empty")
        return {"provider": provider, "health": self._update_health(provider, success)}

    def complete(self, request):
        started = time.monotonic()
        body = request.json()
        task = field(body, "task", str)
        text = field(body, "input", str)
        instructions = field(body, "instructions", str, required=False) or ""
        project_id = field(body, "project_id", str, required=False)
        model_name = field(body, "model", str, required=False)
        preset = field(body, "preset", str, required=False)
        max_output_tokens = field(body, "max_output_tokens", int, minimum=1, maximum=MAX_TOKENS)
        tools = _read_tools(body)
        user_id = request.user["id"]
        input_tokens = max(1, math.ceil(len(instructions + text) / 4))
        self.check_input_fits(input_tokens)
        ledger_row = {"task": task, "project_id": project_id, "input_tokens": input_tokens,
                      "route_decision_id": new_id("rd_"), "request_id": request.request_id}
        attempts = []

        def fail(status, error_code, http_status, message, **extra):
            record_generation(self.db, user_id, status=status, error_code=error_code, attempts=attempts,
                              latency_ms=int((time.monotonic() - started) * 1000), **ledger_row, **extra)
            raise ApiError(http_status, message)

        if project_id is not None and self.db.query_one(
                "SELECT 1 FROM projects WHERE id = ? AND user_id = ?", (project_id, user_id)) is None:
            ledger_row["project_id"] = None  # not the caller's: kept out of every project's figures
            fail("failed", "unknown_project", 404, "unknown project")
        preset_order = []
        if preset is not None:
            try:
                resolved = self.app.presets.resolve(preset, user_id)
            except ApiError as err:
                fail("failed", "unknown_preset", err.status, err.message)
            # The preset's designated version supplies what the request leaves out.
            instructions = instructions or resolved["system_prompt"]
            preset_order = [] if model_name and model_name != "auto" else preset_models(resolved)
        if not self.lanes:
            fail("failed", "no_lane", 503,
                 "no API model lane is configured on this relay (ROUTER_MODELS_JSON is empty)")
        lanes = self.lanes
        if model_name and model_name != "auto":
            lanes = [lane for lane in lanes if model_name in (lane["id"], lane["routing_model"])]
            if not lanes:
                fail("failed", "unknown_model", 404, "unknown model '%s'" % model_name)
        if preset_order:
            lanes = [lane for lane in lanes if lane["id"] in preset_order or lane["routing_model"] in preset_order]
            if not lanes:
                fail("failed", "unknown_model", 404, "no lane serves the preset's models")
        lane_ids = {lane["id"] for lane in lanes}
        models = [m for m in self.models() if m["id"] in lane_ids]
        if not any(m["available"] for m in models):
            fail("failed", "no_lane", 503,
                 "no API model lane is available: every lane is switched off or has no credential")

        route = RouteRequest(task, input_tokens, max_output_tokens, "api", tools)
        policy, ranked, rejected, _ = self.plan(user_id, route, models)
        if not ranked:
            detail = "; ".join("%s: %s" % (r["model_id"], r["reason"]) for r in rejected)
            fail("failed", "no_lane", 503, "no API model lane fits this request (%s)" % detail)
        chosen = self._split(policy, ranked, rejected)
        if preset_order:
            # The preset's fallback chain decides the order of attempts.
            chosen.sort(key=lambda c: min(preset_order.index(k) for k in (c["model"]["id"], c["model"].get(
                "routing_model")) if k in preset_order))

        # A configurable wait lets cancellation be exercised; a client that
        # gives up meanwhile gets nothing more.
        deadline = started + self.app.config.complete_delay_ms / 1000.0
        while time.monotonic() < deadline:
            time.sleep(min(0.05, max(0.0, deadline - time.monotonic())))
            if request.peer_closed():
                record_generation(self.db, user_id, status="cancelled", error_code="client_closed",
                                  latency_ms=int((time.monotonic() - started) * 1000), **ledger_row)
                return STREAMED

        insured = False
        for position, candidate in enumerate(chosen):
            model = candidate["model"]
            lane = next(l for l in self.lanes if l["id"] == model["id"])
            worst_case = lane_cost_nanos(model["input_cost_per_million"], model["output_cost_per_million"],
                                         input_tokens, max_output_tokens)
            block = check_budgets(self.db, user_id, project_id, worst_case)
            if block is not None:
                attempts.append({"provider": model["provider"], "model_id": model["id"], "status": "blocked",
                                 "error_code": "budget_exceeded", "latency_ms": 0})
                fail("blocked", "budget_exceeded", 402, block.message, zero_completion_insured=insured)
            attempt_started = time.monotonic()
            if lane["id"] in self.failing_lanes:
                # The upstream accepted the request and then failed: insurance
                # keeps the error-finished response out of the spend.
                insured = True
                self._update_health(model["provider"], False)
                attempts.append({"provider": model["provider"], "model_id": model["id"], "status": "failed",
                                 "error_code": "upstream_unavailable",
                                 "latency_ms": int((time.monotonic() - attempt_started) * 1000)})
                continue
            answer = self._offline_answer(lane, task, text, max_output_tokens)
            tool_call = _offline_tool_call(tools[0]) if tools else None
            attempt_latency = int((time.monotonic() - attempt_started) * 1000)
            self._update_health(model["provider"], True)
            upstream_id = new_id("up_")
            attempts.append({"provider": model["provider"], "model_id": model["id"], "status": "succeeded",
                             "latency_ms": attempt_latency, "upstream_id": upstream_id})
            output_tokens = max(1, math.ceil(len(answer) / 4))
            cost = lane_cost_nanos(model["input_cost_per_million"], model["output_cost_per_million"],
                                   input_tokens, output_tokens)
            latency_ms = int((time.monotonic() - started) * 1000)
            routed_because = ("%s scored highest under the %s strategy among %d eligible API lane(s)"
                              % (chosen[0]["model"]["id"], policy["strategy"], len(ranked)))
            if position:
                routed_because += "; served by fallback %d after %d failed attempt(s)" % (position, position)
            generation = record_generation(
                self.db, user_id, status="succeeded", model_id=model["id"], provider=model["provider"],
                output_tokens=output_tokens, cost_nanos=cost, latency_ms=latency_ms, fell_back=position > 0,
                zero_completion_insured=insured, service_tier=model["service_tier"], attempts=attempts,
                tool_call=tool_call, **ledger_row)
            self.app.classifiers.after_completion(user_id, generation, lane)
            return {
                "id": generation["id"],
                "output": answer,
                "model": lane["id"],
                "provider": lane["provider"],
                "upstream_model": lane["upstream_model"],
                "finish_reason": "stop",
                "usage": {"input_tokens": input_tokens, "output_tokens": output_tokens,
                          "cost_usd": nanos_to_usd(cost)},
                "latency_ms": latency_ms,
                "fell_back": position > 0,
                "attempts": attempts,
                "route_decision_id": ledger_row["route_decision_id"],
                "routed_because": routed_because,
                "request_id": request.request_id,
            }
        detail = "; ".join("%s: %s" % (a["model_id"], a["error_code"]) for a in attempts)
        fail("failed", attempts[-1]["error_code"], 502, "every lane failed (%s)" % detail,
             zero_completion_insured=insured)

    def _offline_answer(self, lane, task, text, max_output_tokens):
        summary = " ".join(text.split())
        if len(summary) > 400:
            summary = summary[:400] + "..."
        output = "Offline answer from %s for the task '%s' (%d characters of input): %s" % (
            lane["id"], task, len(text), summary)
        output = output[:max_output_tokens * 4]
        if lane.get("offline"):
            # The demo lane takes the time a small hosted model would, so its
            # latency and throughput figures look like a lane's.
            time.sleep((lane["latency_ms"] + len(output) // 4 * 4) / 1000.0 / 4)
        return output


def register(router, routing):
    router.add("GET", "v1/router/catalog", routing.catalog)
    router.add("POST", "v1/router/policy", routing.save_policy)
    router.add("POST", "v1/router/preview", routing.preview)
    router.add("POST", "v1/router/health", routing.record_health)
    router.add("POST", "v1/complete", routing.complete)
