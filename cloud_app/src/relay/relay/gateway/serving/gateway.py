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
request holds its worst-case cost until it settles (`spend`). A request
that asks for it may be answered from the response cache (`cache`) after
the filters and before any lane, and X-OpenRouter-Metadata adds the route,
attempts, candidates and guardrail stages to a JSON answer.

Requests are forwarded to the user's provider lanes (or the offline demo
lane) through the router, translated between the client's protocol and the
lane's (`translate`); `stream: true` answers with the client protocol's
own event stream; errors come in the client protocol's own envelope. Each
request is written to the router's ledger with the key's id, which is where
each key's spend comes from.

This module puts the gateway together and registers its endpoints; its parts are each in a
module of their own and handed what they use: the keys (`keys`), the lanes a key opens, the model
list and the token count (`key_lanes`), the rate limits and content filters (`guardrails`) and the
serving of one request (`serve`).
"""

import time

from relay.core.errors import ApiError
from relay.core.fields import field
from relay.core.handler_threads import off_loop
from relay.core.ids import new_id
from relay.gateway.ledger.rows import GenerationRow
from relay.gateway.ledger.settling import Trail
from relay.gateway.serving import guardrails, keys
from relay.gateway.serving.cache import CacheOptions, ResponseCache, entry_key
from relay.gateway.serving.guardrails import Guardrails
from relay.gateway.serving.key_lanes import KeyLanes
from relay.gateway.serving.keys import KEY_PREFIX, Keys
from relay.gateway.serving.serve import Serving, cached_answer, error_answer, served_by
from relay.workers.filters import CompiledPatterns

# The tables of the gateway's modules.
SCHEMA = keys.SCHEMA + guardrails.SCHEMA


class Gateway:
    """The gateway, put together from its parts: its keys, the lanes they open, their guardrails
    and the serving of a request; and the endpoints that serve each client protocol."""

    def __init__(self, app):
        self.app = app
        self.db = app.db
        self.cache = ResponseCache()
        patterns = CompiledPatterns()
        self.session_complete = None  # the router's own v1/complete, for session callers
        self.keys = Keys(self.db, patterns, app.ledger)
        self.lanes = KeyLanes(app.routing.catalog, self.keys)
        self.guardrails = Guardrails(self.db, patterns, app.ledger)
        self.serving = Serving(self.db, self.keys, self.lanes, self.guardrails, self.cache, app.routing,
                               app.ledger)

    async def chat_completions(self, request):
        return await self.serving.serve(request, "chat")

    async def messages(self, request):
        return await self.serving.serve(request, "messages")

    async def responses(self, request):
        return await self.serving.serve(request, "responses")

    async def complete(self, request):
        """v1/complete takes either credential: a gateway key is served as the
        gateway, anything else must be a session and goes to the router."""
        presented = self.keys.presented_key(request)
        if presented and presented.startswith(KEY_PREFIX):
            return await self.serving.serve(request, "complete")
        self.app.authenticate(request)
        try:
            answer = await self._session_complete_cached(request)
        except ApiError as err:
            answer = error_answer("complete", err, request)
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
                trail = Trail(self.db, time.monotonic(), GenerationRow(
                    user_id, task=field(body, "task", str), project_id=field(body, "project_id", str, required=False),
                    route_decision_id=new_id("rd_"), request_id=request.request_id))
                return cache_key, cached_answer(self.db, request, "complete", trail, hit)[0]
        return cache_key, None


def register(router, gateway):
    keys = gateway.keys
    router.add("GET", "v1/router/api-keys", keys.list_keys)
    router.add("POST", "v1/router/api-keys", keys.create_key)
    router.add("DELETE", "v1/router/api-keys/{key_id}", keys.revoke_key)
    # The gateway checks its own credential, a key; the session check does not apply.
    router.add("GET", "v1/models", gateway.lanes.models, auth=False)
    key = keys.authenticate_key
    router.add("POST", "v1/chat/completions", gateway.chat_completions, auth=False, credentials=key)
    router.add("POST", "v1/messages", gateway.messages, auth=False, credentials=key)
    router.add("POST", "v1/messages/count_tokens", gateway.lanes.count_tokens, auth=False, credentials=key)
    router.add("POST", "v1/responses", gateway.responses, auth=False, credentials=key)
    # v1/complete is the router's (the desktop's API runs call it with their
    # session); the gateway takes it over so that a key is served there too.
    for route in router.routes:
        if route.method == "POST" and route.regex.pattern == "v1/complete":
            gateway.session_complete = route.handler
            route.handler = gateway.complete
            route.auth = False
            route.credentials = lambda request: (key(request) if (keys.presented_key(request) or "").startswith(
                KEY_PREFIX) else gateway.app.authenticate(request))
