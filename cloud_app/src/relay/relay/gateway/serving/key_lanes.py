"""The lanes a gateway key opens: the ready API lanes its model and provider allowlists and its
zero-data-retention groups let it use for the model asked for (kept worked out until the key or
the lanes' readiness changes), the model list it is answered with (v1/models) and the input
tokens of a messages request as the gateway counts them (v1/messages/count_tokens).

Both endpoints are answered on the event loop: they read only what is kept in memory (the key once
checked, the lanes), which costs less than a handler thread's two hand-overs. A flood of them on
handler threads would have those threads take the interpreter lock from the loop at every turn, and
every other client's request wait for it; on the loop, a flood takes its turns as the others do. A
large body to count is parsed on a handler thread, as the gateway's checks are."""

from relay.core.errors import ApiError
from relay.core.handler_threads import off_loop
from relay.core.json_body import SMALL_BODY_BYTES
from relay.gateway.protocols import translate
from relay.gateway.routing.estimates import estimate_tokens
from relay.gateway.serving.keys import guardrail_group
from relay.gateway.serving.serve import GatewayRequest, error_answer


# The keys' lanes kept worked out, by key and model asked for; forgotten all at once when full.
ELIGIBLE_KEPT = 1024


class KeyLanes:
    """The gateway's part that works out the lanes open to a key and lists them. Handed the router's
    lanes (`Catalog`) and the keys (whose check its endpoints run first)."""

    def __init__(self, catalog, keys):
        self.catalog = catalog
        self.keys = keys
        self._eligible = {}  # (key id, model asked for) -> (key record, lanes, eligible lanes, refusals)

    def eligible(self, key, requested):
        """The ready API lanes this key may use for the requested model: (lanes, refusals), shared
        between requests (read only). Worked out again only when the key's record or the lanes'
        readiness changes: the kept key record is the same object until then."""
        lanes = self.catalog.api_models()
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
        policies = {lane["id"]: lane["data_policy"] for lane in self.catalog.lanes}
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

    def open_lanes(self, key, requested, trail=None):
        """The lanes open to this key for the model asked for, or the refusal: 404 for a model that is none
        of its lanes, 403 for lanes its guardrails close (written to the ledger with `trail`)."""
        models, refused = self.eligible(key, requested)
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

    async def models(self, request):
        """The key's lanes, in the shape of the asking library: Anthropic's
        sends an anthropic-version header."""
        return self.listed_models(request)

    def listed_models(self, request):
        anthropic = request.headers.get("anthropic-version") is not None
        try:
            key = self.keys.authenticate_key(request)
        except ApiError as err:
            return error_answer("messages" if anthropic else "chat", err, request)
        models, _ = self.eligible(key, None)
        if anthropic:
            data = [{"type": "model", "id": m["id"], "display_name": m["display_name"],
                     "created_at": "1970-01-01T00:00:00Z"} for m in models]
            return {"data": data, "has_more": False, "first_id": data[0]["id"] if data else None,
                    "last_id": data[-1]["id"] if data else None}
        return {"object": "list", "data": [{"id": m["id"], "object": "model", "created": 0,
                                            "owned_by": m["provider"], "display_name": m["display_name"]}
                                           for m in models]}

    async def count_tokens(self, request):
        """v1/messages/count_tokens: the input tokens of a messages request as the gateway estimates them
        before a lane counts (the estimate it admits requests with). Nothing is forwarded or charged."""
        if request.body_size() > SMALL_BODY_BYTES:
            return await off_loop(self.counted_tokens, request)
        return self.counted_tokens(request)

    def counted_tokens(self, request):
        try:
            key = self.keys.authenticate_key(request)
            conv = GatewayRequest.read("messages", request.json()).conv
            self.open_lanes(key, conv.model)
            return {"input_tokens": estimate_tokens(conv)}
        except ApiError as err:
            return error_answer("messages", err, request)
