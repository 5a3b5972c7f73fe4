"""Serving one gateway request (`Serving.serve`), in steps: the key's checks (rate limits, content
filters: `guardrails`), the response cache, the plan of lanes (`key_lanes`, the router's
ranking), the hold of its worst-case cost and its mark in flight (`spend`), the forwarding
(`forwarding`) and the answer in the client's protocol, with X-OpenRouter-Metadata where asked
for; every way out written to the ledger."""

import time
from dataclasses import dataclass

from relay.core.answers import JsonAnswer
from relay.core.errors import ApiError, error_envelope
from relay.core.handler_threads import off_loop
from relay.core.ids import new_id
from relay.core.json_body import SMALL_BODY_BYTES
from relay.gateway.ledger.limits import KeyLimit
from relay.gateway.ledger.money import nanos_to_usd
from relay.gateway.ledger.rows import GenerationRow, record_generation
from relay.gateway.ledger.settling import Trail
from relay.gateway.ledger.spend import mark_in_flight
from relay.gateway.protocols import translate, translate_answers
from relay.gateway.routing.estimates import estimate_tokens, worst_case_input_tokens, worst_case_output_tokens
from relay.gateway.routing.ranking import RouteRequest, choose
from relay.gateway.serving.cache import CacheOptions, entry_key
from relay.gateway.serving.keys import interval_start_epoch


DEFAULT_MAX_OUTPUT_TOKENS = 1024
# Names the hosted tools (web_search, ...) a request offered that the lane which served it was sent without.
LEFT_OUT_TOOLS_HEADER = "X-OpenRouter-Tools-Left-Out"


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
    row = trail.ended("succeeded", input_tokens=0, model_id=model_id, provider=provider, service_tier=service_tier,
                      cache_hit=True)
    generation = record_generation(db, row, later=True)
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


def error_answer(shape, err, request):
    """An error in the envelope of the client's protocol."""
    headers = list(getattr(err, "headers", None) or ())
    if shape == "complete":
        payload = error_envelope(err.message, request.request_id)
    else:
        payload = translate.error_payload(shape, err.status, err.message, request.request_id,
                                          getattr(err, "code", None), getattr(err, "param", None))
    return JsonAnswer(err.status, payload, headers)


@dataclass
class Plan:
    """A gateway request checked and planned, to be forwarded to its lanes."""
    options: CacheOptions
    cache_key: str | None
    conv: object  # the conversation in neutral form (`translate.read_request`)
    trail: Trail
    input_tokens: int
    stages: list  # the guardrail stages passed, for the metadata
    cache_stage: dict
    policy: dict
    ranked: list
    rejected: list
    chosen: list


class Serving:
    """The gateway's part that serves a request with its key. Handed the store, the keys (which
    check the key a request presents), the lanes a key opens (`KeyLanes`), the key's guardrails,
    the response cache, the router (its catalog, ranking, forwarding and settling) and the ledger
    (whose budgets decide where a request's checks run)."""

    def __init__(self, db, keys, lanes, guardrails, cache, routing, ledger):
        self.db = db
        self.keys = keys
        self.lanes = lanes
        self.guardrails = guardrails
        self.cache = cache
        self.routing = routing
        self.ledger = ledger

    def _worst_case_tokens(self, key, gateway_request, input_tokens):
        """The most tokens a request can be billed on any lane open to it (as its spend is held at its
        worst-case cost): at least a byte a token of its input, and all the output the lane may give."""
        conv = gateway_request.conv
        catalog = self.routing.catalog
        models, _ = self.lanes.eligible(key, conv.model)
        output = max((worst_case_output_tokens(conv, catalog.lane(m["id"]), input_tokens) for m in models),
                     default=gateway_request.max_output_tokens)
        return worst_case_input_tokens(conv) + output

    async def serve(self, request, shape):
        """One gateway request in the client's protocol; its errors in that protocol's envelope.
        Its checks run on the loop when they only read what is kept in memory, else on a handler
        thread; its forwarding on the loop. As its lane is asked, it is marked in flight: the mark
        is committed to disk on the writing thread meanwhile, with the marks of the other requests
        of the moment, and its answer waits for it. Its ledger row is written on the writing thread
        after the answer has gone, and takes the mark's place (a relay that dies in between
        settles the mark at its next start). An answer given without a lane, or an error, waits
        for its row instead. Its hold counts against the limits until the row is in."""
        admission = key = None
        mark = None
        failed = refused_with_row = False
        try:
            key = self.keys.authenticate_key(request)
            if self._checks_may_wait(request, key):
                admission, planned = await off_loop(self._checked, request, shape, key)
            else:
                admission, planned = self._checked(request, shape, key)
            if isinstance(planned, Plan):
                mark = mark_in_flight(self.db, planned.trail)
                answer, used = await self._serve_planned(request, shape, planned)
            else:
                answer, used = planned
        except ApiError as err:
            failed = True
            if err.status == 400 and key is not None:
                self._record_refusal(request, key, admission, err)
                refused_with_row = True
            if admission is not None:
                admission.settle(0)
            answer = error_answer(shape, err, request)
        else:
            if used is not None:
                admission.settle(used)
        if mark is not None:
            await mark
        if refused_with_row or (admission is not None and (failed or mark is None)):
            # A cache hit, or a request refused on the way: its row (if it has one) is queued.
            await self.db.written()
        return answer

    def _record_refusal(self, request, key, admission, err):
        """A request refused as one that cannot be served as sent gets its ledger row, as one refused for
        its model or its spend does."""
        if getattr(err, "recorded", False):
            return
        trail = admission.trail if admission is not None else None
        code = getattr(err, "code", None) or "invalid_request"
        if trail is not None:
            if not trail.recorded:
                trail.record_failure("failed", code)
            return
        record_generation(self.db, GenerationRow(key["user_id"], task="chat", status="failed", error_code=code,
                                                 route_decision_id=new_id("rd_"), request_id=request.request_id,
                                                 api_key_id=key["id"]), later=True)

    def _checks_may_wait(self, request, key):
        """Whether a request's checks may wait, for the store's write lock (rate limits, a spend limit,
        budgets, a filter's count), a large body's parse or a content filter's time: those run on a
        handler thread. The others read only, briefly, and run on the loop, which spares the request
        two hand-overs between threads."""
        return (request.body_size() > SMALL_BODY_BYTES or key["requests_per_minute"] is not None
                or key["tokens_per_minute"] is not None or key["limit_usd"] is not None
                or bool(key["content_filters"]) or self.ledger.spending.has_budgets(key["user_id"]))

    def _checked(self, request, shape, key):
        """The rate limits, the filters, the cache and the plan of a request with its key: (admission,
        answer and tokens used, or the Plan to forward)."""
        options = CacheOptions.read(request.headers)
        body = request.json()
        gateway_request = GatewayRequest.read(shape, body)
        input_tokens = estimate_tokens(gateway_request.conv)
        self.routing.catalog.check_input_fits(input_tokens)
        # Admitted with its worst case reserved, then settled at what it used.
        admission = self.guardrails.admit(key, None if key["tokens_per_minute"] is None else
                                          self._worst_case_tokens(key, gateway_request, input_tokens))
        try:
            cache_key = entry_key("key:" + key["id"], shape, body) if options.enabled or options.clear else None
            return admission, self._serve_admitted(request, shape, key, gateway_request, input_tokens, options,
                                                cache_key, admission)
        except ApiError:
            admission.settle(0)
            raise

    def _serve_admitted(self, request, shape, key, gateway_request, input_tokens, options, cache_key, admission):
        """(answer, tokens used) of a request answered without a lane, or the Plan to forward it;
        the ledger row settles the admission's tokens when it has one."""
        started = time.monotonic()
        redacted_by = self.guardrails.apply_filters(key, gateway_request)
        conv = gateway_request.conv
        user_id = key["user_id"]
        if redacted_by:  # the texts changed
            input_tokens = estimate_tokens(conv)
        trail = Trail(self.db, started, GenerationRow(
            user_id, task=conv.task, input_tokens=input_tokens, api_key_id=key["id"],
            route_decision_id=new_id("rd_"), request_id=request.request_id))
        trail.also = admission.with_row
        admission.trail = trail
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

        models, refused = self.lanes.eligible(key, conv.model)
        stages.append({"stage": "lane_guardrails", "outcome": "passed" if models else "blocked",
                       "refused": refused})
        self.lanes.open_lanes(key, conv.model, trail)
        routing = self.routing
        images = conv.image_places()
        route = RouteRequest(conv.task, input_tokens, conv.max_tokens, "api", conv.tools or None, clamp_output=True,
                             capabilities=["vision"] if images else [],
                             lane_refusal=lambda lane: translate.format_refusal(conv, lane))
        # The gateway's answers never show the candidates' reasons; their scores only in the metadata.
        policy, ranked, rejected, _ = routing.ranking.plan(user_id, route, models, explain=False,
                                                           scored=options.metadata)
        if not ranked:
            detail = "; ".join("%s: %s" % (r["model_id"], r["reason"]) for r in rejected)
            if images and any("vision" in r["reason"] for r in rejected):
                trail.fail("failed", "unsupported_content", 400,
                           "%s: an image cannot be carried to a text-only lane (%s)" % (images[0], detail),
                           param=images[0])
            if route.refusals:
                # Lanes were passed over for a structured output their protocol cannot carry: the request as
                # sent is what none of them can serve.
                param = next(iter(route.refusals.values())).param
                trail.fail("failed", "unsupported_parameter", 400, "%s: no lane open to this request can carry "
                           "the structured output it asks for (%s)" % (param, detail), param=param)
            trail.fail("failed", "no_lane", 503, "no API model lane fits this request (%s)" % detail)
        chosen = choose(policy, ranked, rejected)
        if key["limit_usd"] is not None:
            trail.key_limit = KeyLimit(key["id"], key["limit_usd"], key["reset_interval"],
                                       interval_start_epoch(key["reset_interval"], time.time()))
        routing.forwarding.hold_first(conv, chosen, trail, input_tokens)
        return Plan(options=options, cache_key=cache_key, conv=conv, trail=trail, input_tokens=input_tokens,
                     stages=stages, cache_stage=cache_stage, policy=policy, ranked=ranked, rejected=rejected,
                     chosen=chosen)

    async def _serve_planned(self, request, shape, plan):
        """(answer, tokens used) from the lanes of the plan, on the loop; a stream settles its tokens itself
        when it ends (used None)."""
        options, cache_key, conv, trail, input_tokens = (plan.options, plan.cache_key, plan.conv, plan.trail,
                                                         plan.input_tokens)
        stages, cache_stage, policy, ranked, rejected, chosen = (plan.stages, plan.cache_stage, plan.policy,
                                                                 plan.ranked, plan.rejected, plan.chosen)
        routing = self.routing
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
