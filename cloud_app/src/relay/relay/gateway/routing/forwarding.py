"""Forwarding a request to its chosen lanes: in the lane's protocol through the upstream client
(or to the offline demo lane, which answers without leaving the machine), falling back to the
next lane when one fails before its answer began, each attempt first holding its worst-case cost
against the spend limits; and a streamed answer passed on while the lane produces it."""

import time

from relay.core.answers import StreamingAnswer
from relay.core.handler_threads import off_loop
from relay.gateway.protocols import translate, translate_answers
from relay.gateway.routing import providers
from relay.gateway.routing.demo_lane import offline_events
from relay.gateway.routing.estimates import used_tokens, worst_case_nanos
from relay.gateway.upstream import upstream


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
            key = providers.credential(lane)
            if key is None:
                raise upstream.UpstreamError(502, "lane '%s' has no usable credential" % lane["id"],
                                             code="no_credential")
            body = translate.lane_request(conv, lane, input_tokens)
            if translate.structured_schema(conv, lane) is not None:
                self.structured = translate_answers.StructuredAnswer()
            self.call = upstream.UpstreamCall(
                lane, key, body,
                accept="text/event-stream" if conv.stream else "application/json")
            await self.call.open()
            if not conv.stream or self.call.content_type.startswith("application/json"):
                # A lane may answer a stream request with one JSON answer: it is passed on as a stream.
                self.first = self._told(translate_answers.answer_events(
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
        except upstream.UpstreamError:
            self.close()
            raise
        self.rest = events

    def _told(self, events):
        """The lane's events as the client is told them."""
        return self.structured.all(events) if self.structured is not None else events

    async def _lane_events(self):
        reader = translate_answers.LaneStream(self.lane["protocol"])
        call = self.call
        async for name, data in call.events():
            try:
                events = list(reader.feed(name, data))
            except translate_answers.LaneStreamError as exc:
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


class Forwarding:
    def __init__(self, catalog, ledger, health, settling, failing_lanes=()):
        self.catalog = catalog
        self.ledger = ledger
        self.health = health
        self.settling = settling
        self.failing_lanes = set(failing_lanes)

    def hold_first(self, conv, chosen, trail, input_tokens):
        """On the handler thread that made the plan: the first attempt's hold, which
        `forward` then takes as it is instead of handing it to a thread once more."""
        self.ledger.spending.hold_first(trail, [self._worst_case(conv, c["model"], input_tokens) for c in chosen])

    def _worst_case(self, conv, model, input_tokens):
        return worst_case_nanos(conv, self.catalog.lane(model["id"]), model, input_tokens)

    async def forward(self, conv, chosen, trail, input_tokens):
        """Tries the chosen lanes in order until one answers: each attempt
        first holds its worst-case cost against the key's spend limit
        (`trail.key_limit`) and the budgets, in place of what an earlier
        attempt held; a lane that fails before anything reached the client
        (refused, timed out, 429, 5xx) hands over to the next. Returns the
        lane's answer, opened: for a stream, read up to its first content. The
        hold is settled with the ledger row (`Settling.settle`, `Trail.fail`).
        Runs on the loop, after `hold_first`, which every plan ends with: the
        hold and the first attempt's share are taken there, with the checks;
        each later attempt's on a handler thread."""
        try:
            return await self._forward(conv, chosen, trail, input_tokens)
        except BaseException:
            # Refused or failed: the ledger row written on the way out has settled it already.
            trail.hold.release()
            raise

    async def _forward(self, conv, chosen, trail, input_tokens):
        insured = False
        for position, candidate in enumerate(chosen):
            model = candidate["model"]
            lane = self.catalog.lane(model["id"])
            if position == 0:
                block = trail.first_block
            else:
                block = await off_loop(self.ledger.spending.reserve, trail.hold,
                                       self._worst_case(conv, model, input_tokens), trail.key_limit)
            if block is not None:
                trail.attempts.append({"provider": model["provider"], "model_id": model["id"], "status": "blocked",
                                       "error_code": block.error_code, "latency_ms": 0})
                trail.fail("blocked", block.error_code, 402, block.message, zero_completion_insured=insured)
            attempt_started = time.monotonic()
            if lane["id"] in self.failing_lanes:
                # The upstream accepted the request and then failed: insurance
                # keeps the error-finished response out of the spend.
                insured = True
                self.health.note_failure(model["provider"])
                trail.attempts.append({"provider": model["provider"], "model_id": model["id"], "status": "failed",
                                       "error_code": "upstream_unavailable",
                                       "latency_ms": int((time.monotonic() - attempt_started) * 1000)})
                continue
            served = Served(lane, model, position, attempt_started, insured)
            try:
                await served.open(conv, input_tokens)
            except upstream.UpstreamError as err:
                if err.retryable:  # a refusal of the request itself says nothing of the lane's health
                    self.health.note_failure(model["provider"])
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
            # The lane's success is written with the request's ledger row (`Settling.settle`).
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

    def stream_answer(self, request, served, conv, trail, writer):
        """The lane's answer passed on as the client's event stream while the
        lane produces it, on the loop. A lane that fails now ends the stream
        with the protocol's error event; a client that goes away ends the
        upstream request. Either way the ledger gets what was used, once."""
        settling = self.settling
        collected = translate_answers.Collector()
        for event in served.first:
            collected.add(event)
        settling.count_reported(served, trail, collected)
        if collected.usage and collected.usage[0]:
            writer.meta["input_tokens"] = collected.usage[0]

        ended = []

        def end(status, error_code=None):
            if ended:
                return
            ended.append(status)
            # The row is queued before the lane sees its request end.
            settling.settle(served, conv, trail, collected, status, error_code)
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
                        settling.count_reported(served, trail, collected)
                    data = writer.event(event)
                    if data:
                        yield data
                if request.peer_closed():
                    end("cancelled", "client_closed")
                    return
                data = writer.finish(collected, used_tokens(collected, trail.row.input_tokens))
                end("succeeded")
                yield data
            except upstream.UpstreamError as err:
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
