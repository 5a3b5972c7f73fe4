"""Model router: the lane catalog (two command-line subscription lanes plus
the API lanes handed over in ROUTER_MODELS_JSON), route previews, provider
health and the offline completion.

This relay never calls an upstream provider: a completion is a deterministic
answer built from its input, so that agent runs can be exercised offline.
"""

import json
import math
import os
import sys
import time
from urllib.parse import urlsplit

import relay_providers
from relay_activity import cli_agent_state
from relay_core import STREAMED, ApiError, field, new_id, utc_now_text

# The tables of this module.
SCHEMA = """
CREATE TABLE IF NOT EXISTS provider_health (
    provider TEXT PRIMARY KEY,
    health REAL NOT NULL,
    samples INTEGER NOT NULL,
    updated_at TEXT NOT NULL
);
"""


GATEWAY_PROTOCOLS = ("openai_responses", "openai_chat", "anthropic_messages")
PREVIEW_CHANNELS = ("cli", "api", "any")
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

_LANE_FIELDS = (
    ("id", str), ("provider", str), ("display_name", str), ("capabilities", "list_of_str"),
    ("context_window", int), ("latency_ms", int), ("input_cost_per_million", float),
    ("output_cost_per_million", float), ("quality", int), ("protocol", str), ("endpoint", str),
    ("api_key_env", str), ("upstream_model", str), ("data_policy", str),
    ("supported_parameters", "list_of_str"), ("available", bool),
)


def parse_lanes(text):
    """API lanes from ROUTER_MODELS_JSON; unusable entries are skipped with a
    note on stderr (which never shows a value)."""
    if not text or not text.strip():
        return []
    try:
        entries = json.loads(text)
    except ValueError:
        sys.stderr.write("relay: ROUTER_MODELS_JSON is not valid JSON; no API lanes\n")
        return []
    if not isinstance(entries, list):
        sys.stderr.write("relay: ROUTER_MODELS_JSON is not a list; no API lanes\n")
        return []
    lanes, seen = [], set()
    for index, entry in enumerate(entries):
        try:
            if not isinstance(entry, dict):
                raise ApiError(400, "not an object")
            lane = {key: field(entry, key, kind) for key, kind in _LANE_FIELDS}
            lane["routing_model"] = field(entry, "routing_model", str, required=False) or lane["id"]
            lane["service_tier"] = field(entry, "service_tier", str, required=False) or "default"
            if lane["protocol"] not in GATEWAY_PROTOCOLS:
                raise ApiError(400, "unknown protocol")
            if lane["id"] in seen:
                raise ApiError(400, "duplicate id")
        except ApiError as err:
            sys.stderr.write("relay: skipping API lane %d of ROUTER_MODELS_JSON: %s\n" % (index, err.message))
            continue
        seen.add(lane["id"])
        lanes.append(lane)
    return lanes


def _endpoint_slug(lane):
    host = urlsplit(lane["endpoint"]).hostname
    return host or lane["provider"]


class Routing:
    def __init__(self, app):
        self.app = app
        self.db = app.db
        self.lanes = app.config.api_lanes

    # -- lanes -------------------------------------------------------------------

    @staticmethod
    def _credential_present(lane):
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

    @staticmethod
    def _estimated_cost(model, input_tokens, output_tokens):
        return (input_tokens * model["input_cost_per_million"]
                + output_tokens * model["output_cost_per_million"]) / 1_000_000.0

    def _rank(self, models, health, input_tokens, output_tokens):
        """Ready lanes, best first: quality weighted by provider health, then
        the cheaper, then the faster, then by id so that ties are stable."""
        scored = []
        for model in models:
            score = round(model["quality"] / 100.0 * health.get(model["provider"], 1.0), 6)
            cost = self._estimated_cost(model, input_tokens, output_tokens)
            scored.append({"model": model, "score": score, "estimated_cost_usd": cost})
        scored.sort(key=lambda c: (-c["score"], c["estimated_cost_usd"], c["model"]["latency_ms"], c["model"]["id"]))
        return scored

    # -- endpoints -------------------------------------------------------------

    def catalog(self, request):
        models = self.models()
        adapters = [{
            "model_id": lane["id"], "routing_model": lane["routing_model"], "service_tier": lane["service_tier"],
            "endpoint_slug": _endpoint_slug(lane), "protocol": lane["protocol"], "data_policy": lane["data_policy"],
            "supported_parameters": list(lane["supported_parameters"]), "ready": self._credential_present(lane),
        } for lane in self.lanes]
        return {
            "models": models,
            "policy": dict(DEFAULT_POLICY, allowed_providers=[]),
            "provider_health": self.provider_health(models),
            "model_performance": {},
            "tool_call_quality": {},
            "adapters": adapters,
        }

    def preview(self, request):
        body = request.json()
        task = field(body, "task", str)
        input_tokens = field(body, "input_tokens", int)
        output_tokens = field(body, "estimated_output_tokens", int)
        channel = field(body, "channel", str)
        if channel not in PREVIEW_CHANNELS:
            raise ApiError(400, "field 'channel' must be cli, api or any")
        latency_budget = field(body, "latency_budget_ms", int, required=False)
        max_cost = field(body, "max_cost_usd", float, required=False)
        field(body, "provider", dict, required=False)
        tools = field(body, "tools", list, required=False)
        required = ["tools"] if tools else []

        models = self.models()
        health = self.provider_health(models)
        ready, rejected = [], []
        for model in models:
            if channel != "any" and model["channel"] != channel:
                continue
            reason = None
            if not model["available"]:
                reason = ("command-line agent is not installed or not signed in" if model["channel"] == "cli"
                          else "lane is unavailable or has no credential")
            elif any(cap not in model["capabilities"] for cap in required):
                reason = "lane lacks a required capability"
            elif latency_budget is not None and model["latency_ms"] > latency_budget:
                reason = "typical latency is above the latency budget"
            elif max_cost is not None and self._estimated_cost(model, input_tokens, output_tokens) > max_cost:
                reason = "estimated cost is above the cost limit"
            if reason:
                rejected.append({"model_id": model["id"], "reason": reason})
            else:
                ready.append(model)
        if not ready:
            detail = "; ".join("%s: %s" % (r["model_id"], r["reason"]) for r in rejected) or "no lanes on this channel"
            raise ApiError(503, "no execution lane is available for this request (%s)" % detail)

        ranked = self._rank(ready, health, input_tokens, output_tokens)
        for candidate in ranked:
            candidate["reasons"] = ["quality %d" % candidate["model"]["quality"],
                                    "provider health %.2f" % health.get(candidate["model"]["provider"], 1.0)]
        policy = DEFAULT_POLICY
        fallbacks = ranked[1:1 + policy["max_fallbacks"]] if policy["fallback_enabled"] else []
        return {
            "id": new_id("rd_"),
            "created_at": utc_now_text(),
            "task": task,
            "required_capabilities": required,
            "primary": ranked[0],
            "fallbacks": fallbacks,
            "rejected": rejected,
            "routed_because": "highest quality weighted by provider health among %d ready lane(s) on channel '%s'"
                              % (len(ready), channel),
        }

    def record_health(self, request):
        body = request.json()
        provider = field(body, "provider", str)
        success = field(body, "success", bool)
        field(body, "latency_ms", int)
        if not provider:
            raise ApiError(400, "field 'provider' must not be empty")
        with self.db.transaction() as conn:
            row = conn.execute("SELECT health, samples FROM provider_health WHERE provider = ?",
                               (provider,)).fetchone()
            previous = 1.0 if row is None else float(row["health"])
            health = (1.0 - HEALTH_WEIGHT) * previous + HEALTH_WEIGHT * (1.0 if success else 0.0)
            conn.execute(
                "INSERT INTO provider_health (provider, health, samples, updated_at) VALUES (?, ?, 1, ?) "
                "ON CONFLICT(provider) DO UPDATE SET health = excluded.health, samples = samples + 1, "
                "updated_at = excluded.updated_at", (provider, health, utc_now_text()))
        return {"provider": provider, "health": health}

    def complete(self, request):
        started = time.monotonic()
        body = request.json()
        task = field(body, "task", str)
        text = field(body, "input", str)
        instructions = field(body, "instructions", str, required=False) or ""
        field(body, "project_id", str, required=False)
        model_name = field(body, "model", str, required=False)
        preset = field(body, "preset", str, required=False)
        max_output_tokens = field(body, "max_output_tokens", int)
        if max_output_tokens < 1:
            raise ApiError(400, "field 'max_output_tokens' must be at least 1")
        if not self.lanes:
            raise ApiError(503, "no API model lane is configured on this relay (ROUTER_MODELS_JSON is empty)")
        if preset is not None:
            self.app.presets.resolve(preset)

        lanes = self.lanes
        if model_name and model_name != "auto":
            lanes = [lane for lane in lanes if model_name in (lane["id"], lane["routing_model"])]
            if not lanes:
                raise ApiError(404, "unknown model '%s'" % model_name)
        ready_ids = {lane["id"] for lane in lanes if self._api_lane_ready(lane)}
        models = [m for m in self.models() if m["id"] in ready_ids]
        if not models:
            raise ApiError(503, "no API model lane is available: every lane is switched off or has no credential")

        input_tokens = max(1, math.ceil(len(instructions + text) / 4))
        choice = self._rank(models, self.provider_health(models), input_tokens, max_output_tokens)[0]["model"]
        lane = next(l for l in self.lanes if l["id"] == choice["id"])

        # A configurable wait lets cancellation be exercised; a client that
        # gives up meanwhile gets nothing more.
        deadline = started + self.app.config.complete_delay_ms / 1000.0
        while time.monotonic() < deadline:
            time.sleep(min(0.05, max(0.0, deadline - time.monotonic())))
            if request.peer_closed():
                return STREAMED

        summary = " ".join(text.split())
        if len(summary) > 400:
            summary = summary[:400] + "..."
        output = "Offline answer from %s for the task '%s' (%d characters of input): %s" % (
            lane["id"], task, len(text), summary)
        output = output[:max_output_tokens * 4]
        output_tokens = max(1, math.ceil(len(output) / 4))
        latency_ms = int((time.monotonic() - started) * 1000)
        return {
            "id": new_id("gen_"),
            "output": output,
            "model": lane["id"],
            "provider": lane["provider"],
            "upstream_model": lane["upstream_model"],
            "finish_reason": "stop",
            "usage": {
                "input_tokens": input_tokens,
                "output_tokens": output_tokens,
                "cost_usd": self._estimated_cost(choice, input_tokens, output_tokens),
            },
            "latency_ms": latency_ms,
            "fell_back": False,
            "attempts": [{"provider": lane["provider"], "model_id": lane["id"], "status": "succeeded",
                          "latency_ms": latency_ms}],
            "route_decision_id": new_id("rd_"),
            "routed_because": "highest quality weighted by provider health among %d ready API lane(s)" % len(models),
            "request_id": request.request_id,
        }

def register(router, routing):
    router.add("GET", "v1/router/catalog", routing.catalog)
    router.add("POST", "v1/router/preview", routing.preview)
    router.add("POST", "v1/router/health", routing.record_health)
    router.add("POST", "v1/complete", routing.complete)
