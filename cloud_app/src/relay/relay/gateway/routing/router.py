"""The model router's endpoints: the catalog, the routing policy, route previews, provider health
and the relay's own completion (v1/complete), which is checked and planned, forwarded with its
fallbacks and written to the ledger with the lane's own figures, failed and blocked requests
included.

The router's parts each keep to one job: the lanes (`catalog`), the policies (`policy`), the
providers' health (`health`), choosing lanes (`ranking`), forwarding with fallback (`forwarding`),
the ledger row and the hold it settles (`settling`), token estimates (`estimates`) and the
offline demo lane (`demo_lane`).
"""

import asyncio
import time
from dataclasses import replace

from relay.core.answers import STREAMED
from relay.core.errors import ApiError
from relay.core.fields import field
from relay.core.handler_threads import off_loop
from relay.core.ids import new_id
from relay.core.times import utc_now_text
from relay.gateway.ledger.money import nanos_to_usd
from relay.gateway.ledger.rows import GenerationRow, record_generation
from relay.gateway.ledger.settling import Settling, Trail
from relay.gateway.protocols import translate
from relay.gateway.routing import health, policy
from relay.gateway.routing.catalog import Catalog
from relay.gateway.routing.estimates import estimate_tokens
from relay.gateway.routing.forwarding import Forwarding
from relay.gateway.routing.health import Health
from relay.gateway.routing.policy import Policies
from relay.gateway.routing.ranking import PROVIDER_SORTS, Ranking, RouteRequest, SORT_PARTITIONS, choose
from relay.presets import preset_models

# The tables of the router's parts.
SCHEMA = health.SCHEMA + policy.SCHEMA

PREVIEW_CHANNELS = ("cli", "api", "any")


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


def _candidate_record(candidate):
    return {"model": candidate["model"], "score": candidate["score"],
            "estimated_cost_usd": nanos_to_usd(candidate["cost_nanos"]), "reasons": candidate["reasons"]}


class Routing:
    def __init__(self, app):
        self.app = app
        self.db = app.db
        self.ledger = app.ledger
        self.catalog = Catalog(app.config)
        self.policies = Policies(self.db)
        self.health = Health(self.db)
        self.ranking = Ranking(self.catalog, self.policies, self.health, self.ledger)
        self.settling = Settling(self.db, self.ledger, self.health)
        self.forwarding = Forwarding(self.catalog, self.ledger, self.health, self.settling,
                                     getattr(app.config, "failing_lanes", ()))

    def show_catalog(self, request):
        self.ledger.rows_written()
        user_id = request.user["id"]
        models = self.catalog.models()
        adapters = self.catalog.adapters()
        return {
            "models": models,
            "policy": self.policies.policy_for(user_id),
            "provider_health": self.health.of(models),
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

        router_policy, ranked, rejected, _ = self.ranking.plan(request.user["id"], route)
        if not ranked:
            detail = "; ".join("%s: %s" % (r["model_id"], r["reason"]) for r in rejected) or "no lanes on this channel"
            raise ApiError(503, "no execution lane is available for this request (%s)" % detail)
        chosen = choose(router_policy, ranked, rejected)
        primary = chosen[0]
        return {
            "id": new_id("rd_"),
            "created_at": utc_now_text(),
            "task": task,
            "required_capabilities": route.required_capabilities(),
            "primary": _candidate_record(primary),
            "fallbacks": [_candidate_record(c) for c in chosen[1:]],
            "rejected": rejected,
            "routed_because": "%s scored highest under the %s strategy among %d eligible lane(s) on channel '%s'"
                              % (primary["model"]["id"], router_policy["strategy"], len(ranked), channel),
        }

    async def complete(self, request):
        conv, trail, router_policy, ranked, chosen = await off_loop(self._complete_plan, request)
        user_id = trail.user_id
        # A configurable wait lets cancellation be exercised; a client that
        # gives up meanwhile gets nothing more.
        deadline = trail.started + self.app.config.complete_delay_ms / 1000.0
        while time.monotonic() < deadline:
            await asyncio.sleep(min(0.05, max(0.0, deadline - time.monotonic())))
            if request.peer_closed():
                row = replace(trail.row, status="cancelled", error_code="client_closed",
                              latency_ms=int((time.monotonic() - trail.started) * 1000))
                record_generation(self.db, row, settles=trail.hold, later=True)
                return STREAMED

        conv.stream = False
        served = await self.forwarding.forward(conv, chosen, trail, trail.row.input_tokens)
        routed_because = ("%s scored highest under the %s strategy among %d eligible API lane(s)"
                          % (chosen[0]["model"]["id"], router_policy["strategy"], len(ranked)))
        if served.position:
            routed_because += "; served by fallback %d after %d failed attempt(s)" % (served.position,
                                                                                    served.position)
        classifiers = self.app.classifiers
        collected, generation = self.settling.collect(
            served, conv, trail, after=lambda written: classifiers.after_completion(user_id, written, served.lane))
        await self.db.written()  # the answer tells of its ledger row: the row goes first
        return self.complete_answer(request, served, collected, generation, routed_because)

    def _complete_plan(self, request):
        """The checks and the plan of a completion, before any lane: (conv, trail, policy, ranked, chosen)."""
        started = time.monotonic()
        body = request.json()
        conv = translate.read_complete(body)
        project_id = field(body, "project_id", str, required=False)
        preset = field(body, "preset", str, required=False)
        user_id = request.user["id"]
        input_tokens = estimate_tokens(conv)
        self.catalog.check_input_fits(input_tokens)
        trail = Trail(self.db, started, GenerationRow(
            user_id, task=conv.task, project_id=project_id, input_tokens=input_tokens,
            route_decision_id=new_id("rd_"), request_id=request.request_id))

        if project_id is not None and self.db.query_one(
                "SELECT 1 FROM projects WHERE id = ? AND user_id = ?", (project_id, user_id)) is None:
            trail.row.project_id = None  # not the caller's: kept out of every project's figures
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
        if not self.catalog.lanes:
            trail.fail("failed", "no_lane", 503,
                       "no API model lane is configured on this relay (ROUTER_MODELS_JSON is empty)")
        lanes = self.catalog.lanes
        if conv.model and conv.model != "auto":
            lanes = [lane for lane in lanes if conv.model in (lane["id"], lane["routing_model"])]
            if not lanes:
                trail.fail("failed", "unknown_model", 404, "unknown model '%s'" % conv.model)
        if preset_order:
            lanes = [lane for lane in lanes if lane["id"] in preset_order or lane["routing_model"] in preset_order]
            if not lanes:
                trail.fail("failed", "unknown_model", 404, "no lane serves the preset's models")
        lane_ids = {lane["id"] for lane in lanes}
        models = [m for m in self.catalog.models() if m["id"] in lane_ids]
        if not any(m["available"] for m in models):
            trail.fail("failed", "no_lane", 503,
                       "no API model lane is available: every lane is switched off or has no credential")

        route = RouteRequest(conv.task, input_tokens, conv.max_tokens, "api", body.get("tools"), clamp_output=True)
        router_policy, ranked, rejected, _ = self.ranking.plan(user_id, route, models)
        if not ranked:
            detail = "; ".join("%s: %s" % (r["model_id"], r["reason"]) for r in rejected)
            trail.fail("failed", "no_lane", 503, "no API model lane fits this request (%s)" % detail)
        chosen = choose(router_policy, ranked, rejected)
        if preset_order:
            # The preset's fallback chain decides the order of attempts.
            chosen.sort(key=lambda c: min(preset_order.index(k) for k in (c["model"]["id"], c["model"].get(
                "routing_model")) if k in preset_order))
        self.forwarding.hold_first(conv, chosen, trail, input_tokens)
        return conv, trail, router_policy, ranked, chosen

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


def register(router, routing):
    router.add("GET", "v1/router/catalog", routing.show_catalog)
    router.add("POST", "v1/router/policy", routing.policies.save)
    router.add("POST", "v1/router/preview", routing.preview)
    router.add("POST", "v1/router/health", routing.health.record)
    router.add("POST", "v1/complete", routing.complete)
