"""Choosing lanes: which lanes can take a request under its user's policy, how they rank (quality,
price and latency weighed by the strategy, times the provider's health), the client's own sort
and soft preferences, and the primary with the fallbacks the policy allows."""

from relay.gateway.ledger.money import lane_cost_nanos, nanos_to_usd, usd_to_nanos
from relay.gateway.routing.estimates import DEFAULT_OUTPUT_ESTIMATE

PROVIDER_SORTS = ("price", "latency", "throughput")
SORT_PARTITIONS = ("model", "none")
# Weights of quality, price and latency in a lane's score, per strategy.
STRATEGY_WEIGHTS = {
    "balanced": (0.5, 0.25, 0.25),
    "quality": (0.8, 0.1, 0.1),
    "cost": (0.2, 0.7, 0.1),
    "latency": (0.2, 0.1, 0.7),
}
# Tasks that only lanes with a matching capability can serve.
TASK_CAPABILITIES = {"vision": "vision", "transcribe": "audio"}


class RouteRequest:
    """What a lane is chosen for: the preview's description or a completion."""

    def __init__(self, task, input_tokens, output_tokens, channel="any", tools=None, latency_budget_ms=None,
                 max_cost_usd=None, sort=None, preferred_max_latency=None, preferred_min_throughput=None,
                 clamp_output=False, capabilities=(), lane_refusal=None):
        self.task = task
        self.capabilities = capabilities  # what the request's content needs beyond its task
        # What the request needs of a lane's protocol: a function of an API lane giving the error that
        # says why the lane cannot carry the request as sent, or None. The errors of the lanes it
        # rules out are kept by model id in `refusals`.
        self.lane_refusal = lane_refusal
        self.refusals = {}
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


def choose(policy, ranked, rejected):
    """Primary and fallbacks as the policy allows; lanes left over are
    reported with the reason they were not chosen."""
    allowed = policy["max_fallbacks"] if policy["fallback_enabled"] else 0
    chosen = ranked[:1 + allowed]
    for candidate in ranked[1 + allowed:]:
        reason = ("ready, but the policy turns fallbacks off" if not policy["fallback_enabled"]
                  else "ready, but the policy allows %d fallback(s)" % allowed)
        rejected.append({"model_id": candidate["model"]["id"], "reason": reason})
    return chosen


class Ranking:
    def __init__(self, catalog, policies, health, ledger):
        self.catalog = catalog
        self.policies = policies
        self.health = health
        self.ledger = ledger

    def plan(self, user_id, route, models=None, explain=True, scored=True):
        """Ranks the lanes for `route` under the user's policy. Returns
        (policy, ranked candidates, rejections, health); the candidates carry
        their model record, estimated cost, measurements, their score unless
        nobody is shown it (not `scored`) and there is only one lane to rank,
        and, with `explain`, the reasons shown for them."""
        policy = self.policies.policy_for(user_id)
        models = self.catalog.models() if models is None else models
        # A lone lane is ranked without its measurements; where nobody sees its score, they are not read.
        weighed = scored or explain or len(models) != 1 or route.latency_budget_ms is not None
        health = self.health.of(models) if weighed else {}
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
            elif self._refused(route, model):
                reason = route.refusals[model["id"]].message
            elif needed_tokens > model["context_window"]:
                reason = "needs %d tokens; the context window holds %d" % (needed_tokens, model["context_window"])
            elif route.latency_budget_ms is not None and latency > route.latency_budget_ms:
                reason = "latency %d ms is above the %d ms budget" % (round(latency), route.latency_budget_ms)
            elif cap is not None and cost > usd_to_nanos(cap):
                reason = "estimated cost %s is above the policy's per-request cap $%.4f" % (_money(cost), cap)
            elif route.max_cost_usd is not None and cost > usd_to_nanos(route.max_cost_usd):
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

    def _refused(self, route, model):
        """Whether the lane's protocol cannot carry the request as sent (noted in `route.refusals`)."""
        if route.lane_refusal is None or model["channel"] != "api":
            return False
        refusal = route.lane_refusal(self.catalog.lane(model["id"]))
        if refusal is not None:
            route.refusals[model["id"]] = refusal
        return refusal is not None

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
