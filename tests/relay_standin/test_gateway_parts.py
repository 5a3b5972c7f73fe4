"""The gateway's parts, each built on its own with small stand-ins for what it is handed: the keys,
the lanes a key opens, the guardrails and the serving of a request."""

import asyncio
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True

from relay_harness import RELAY_DIR

sys.path.insert(0, RELAY_DIR)

import regex  # noqa: E402

from relay.core import handler_threads  # noqa: E402
from relay.core.errors import ApiError  # noqa: E402
from relay.core.json_body import SMALL_BODY_BYTES  # noqa: E402
from relay.gateway.ledger import limits, rows, spend, totals  # noqa: E402
from relay.gateway.protocols import translate  # noqa: E402
from relay.gateway.protocols.translate import gateway_error  # noqa: E402
from relay.gateway.routing import demo_lane  # noqa: E402
from relay.gateway.serving import guardrails, keys  # noqa: E402
from relay.gateway.serving.guardrails import Guardrails  # noqa: E402
from relay.gateway.serving.key_lanes import KeyLanes  # noqa: E402
from relay.gateway.serving.keys import Keys  # noqa: E402
from relay.gateway.serving.serve import GatewayRequest, Serving  # noqa: E402
from relay.storage.db import Database  # noqa: E402
from relay.workers import filters  # noqa: E402


class StandInLedger:
    """The ledger as the parts use it: its queued rows waited for, its budgets asked."""

    def __init__(self):
        self.waits = 0
        self.spending = self

    def rows_written(self):
        self.waits += 1

    @staticmethod
    def has_budgets(user_id, project_id=None):
        return False


class StandInPatterns:
    """Filter patterns compiled here, unchecked (and passed unchecked at a key's making): the
    stand-ins' patterns are known to be small."""

    @staticmethod
    def compile_all(patterns):
        return {pattern: regex.compile(pattern) for pattern in patterns}

    @staticmethod
    def check_all(patterns):
        return {pattern: filters.Cost(0, len(pattern)) for pattern in patterns}


class StandInRequest:
    def __init__(self, body=None, headers=None, user_id="u_parts", params=None):
        self.body = body or {}
        self.headers = headers or {}
        self.user = {"id": user_id, "email": None}
        self.params = params or {}
        self.key = None
        self.credential = None
        self.request_id = "req_parts"

    def json(self):
        return self.body

    def body_size(self):
        return getattr(self, "size", 64)


class StandInKeys:
    """Keys whose check of any request gives `key`."""

    def __init__(self, key):
        self.key = key

    def authenticate_key(self, request):
        return self.key


def key_record(**changes):
    """A key as the gateway keeps it once read: its lists parsed."""
    key = {"id": "gk_parts", "user_id": "u_parts", "requests_per_minute": None, "tokens_per_minute": None,
           "limit_usd": None, "reset_interval": "monthly", "allowed_models": [], "allowed_providers": [],
           "content_filters": [], "enforce_zdr": []}
    key.update(changes)
    return key


class StoreTestCase(unittest.TestCase):
    """A real store of its own, with the tables of the parts under test."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="gateway-parts-")
        self.db = Database(os.path.join(self.workdir, "relay.db"))
        for schema in (rows.SCHEMA, totals.SCHEMA, spend.SCHEMA, keys.SCHEMA, guardrails.SCHEMA):
            self.db.apply_schema(schema)

    def tearDown(self):
        self.assertTrue(self.db.finish_writes(60))
        self.db.release_thread()
        shutil.rmtree(self.workdir, ignore_errors=True)


class KeysTest(StoreTestCase):
    def test_a_created_key_is_accepted_until_it_is_revoked(self):
        ledger = StandInLedger()
        part = Keys(self.db, StandInPatterns(), ledger)
        status, created = part.create_key(StandInRequest({
            "name": "ci", "reset_interval": "monthly", "content_filters": [
                {"name": "secrets", "pattern": "sk-[a-z]+", "action": "redact"}]}))
        self.assertEqual(status, 201)
        secret = created["key"]
        self.assertTrue(secret.startswith(created["prefix"]))

        request = StandInRequest(headers={"Authorization": "Bearer " + secret}, user_id=None)
        row = part.authenticate_key(request)
        self.assertEqual((row["id"], request.user["id"]), (created["id"], "u_parts"))
        self.assertEqual(row["content_filters"][0]["name"], "secrets")
        # The desktop's list waits for the ledger's queued rows: a key's spend comes from them.
        self.assertEqual([k["id"] for k in part.list_keys(StandInRequest())], [created["id"]])
        self.assertEqual(ledger.waits, 1)

        part.revoke_key(StandInRequest(params={"key_id": created["id"]}))
        with self.assertRaises(ApiError) as refused:
            part.authenticate_key(StandInRequest(headers={"x-api-key": secret}, user_id=None))
        self.assertEqual((refused.exception.status, refused.exception.message), (401, "this API key is revoked"))


    def test_the_list_gives_each_key_what_it_spent_in_its_interval_and_ever(self):
        part = Keys(self.db, StandInPatterns(), StandInLedger())
        made = {interval: part.create_key(StandInRequest({
            "name": interval, "reset_interval": interval, "content_filters": []}))[1]["id"]
                for interval in ("daily", "monthly", "lifetime")}
        part.create_key(StandInRequest({"name": "unused", "reset_interval": "daily", "content_filters": []}))
        now = time.time()
        # Each key's generations: one in its interval, one long before it (a year ago).
        for n, (interval, key_id) in enumerate(made.items()):
            for at, nanos in ((now - 60, 1000 * (n + 1)), (now - 400 * 86400, 7)):
                rows.record_generation(self.db, rows.GenerationRow(
                    "u_parts", task="chat", route_decision_id="rd_%d" % n, request_id="req_%d" % n,
                    status="succeeded", api_key_id=key_id, cost_nanos=nanos * 10 ** 6, at=at))
        listed = {record["name"]: (record["spent_usd"], record["lifetime_spent_usd"])
                  for record in part.list_keys(StandInRequest())}
        self.assertEqual(listed, {"daily": (1.0, 1.007), "monthly": (2.0, 2.007), "lifetime": (3.007, 3.007),
                                  "unused": (0.0, 0.0)})
        # As many keys as one statement sums, and more: each still gets its own.
        self.assertEqual(len(limits.keys_spent_nanos(self.db.conn(), ["gk_none"] * limits.KEYS_PER_STATEMENT
                                                     + list(made.values()))), 3)


class StandInCatalog:
    def __init__(self, lanes):
        self.lanes = lanes

    def api_models(self):
        return [dict(lane) for lane in self.lanes]


def lane(lane_id, provider, data_policy="standard"):
    return {"id": lane_id, "routing_model": lane_id, "provider": provider, "endpoint_slug": provider,
            "display_name": lane_id.title(), "data_policy": data_policy}


class KeyLanesTest(unittest.TestCase):
    def test_the_key_is_offered_only_the_lanes_its_guardrails_open(self):
        catalog = StandInCatalog([lane("claude-lane", "anthropic"), lane("gpt-lane", "openai"),
                                  lane("claude-zdr", "anthropic", "zdr")])
        key = key_record(enforce_zdr=["anthropic"], allowed_providers=["anthropic"])
        part = KeyLanes(catalog, StandInKeys(key))

        models, refused = part.eligible(key, None)
        self.assertEqual([m["id"] for m in models], ["claude-zdr"])
        self.assertEqual(refused, ["claude-lane: the key requires zero data retention for anthropic lanes",
                                   "gpt-lane: provider not in the key's allowlist"])
        listed = part.listed_models(StandInRequest())
        self.assertEqual([m["id"] for m in listed["data"]], ["claude-zdr"])
        # A model the key's guardrails close is refused as such, not as unknown.
        with self.assertRaises(ApiError) as closed:
            part.open_lanes(key, "gpt-lane")
        self.assertEqual((closed.exception.status, closed.exception.code), (403, "guardrail"))
        with self.assertRaises(ApiError) as unknown:
            part.open_lanes(key, "no-such-lane")
        self.assertEqual((unknown.exception.status, unknown.exception.code), (404, "unknown_model"))

    def test_a_small_count_is_made_on_the_loop_and_a_large_one_on_a_handler_thread(self):
        # A flood of counts on the handler threads would have them take the interpreter lock from
        # the loop, which every other client's request waits for.
        key = key_record()
        part = KeyLanes(StandInCatalog([lane("claude-lane", "anthropic")]), StandInKeys(key))
        body = {"model": "claude-lane", "max_tokens": 20, "messages": [{"role": "user", "content": "count me"}]}
        ran_on = []

        class StandInPool:
            """Runs each job on a thread of its own, as the handler pool does."""

            @staticmethod
            def full(client=None):
                return False

            @staticmethod
            def submit(job, client=None):
                thread = threading.Thread(target=lambda: (ran_on.append(threading.get_ident()), job()))
                thread.start()
                return False

            @staticmethod
            def watch(loop):
                pass

        async def count(size):
            request = StandInRequest(body)
            request.size = size
            loop = asyncio.get_running_loop()
            handler_threads.use_handler_threads(loop, StandInPool())
            try:
                return await part.count_tokens(request)
            finally:
                handler_threads.use_handler_threads(loop, None)
        small = asyncio.run(count(64))
        self.assertEqual(ran_on, [])
        large = asyncio.run(count(SMALL_BODY_BYTES + 1))
        self.assertEqual(len(ran_on), 1)
        self.assertNotEqual(ran_on[0], threading.get_ident())
        self.assertEqual(small, large)
        self.assertGreater(small["input_tokens"], 0)


class GuardrailsTest(StoreTestCase):
    def test_the_requests_per_minute_refuse_the_one_past_the_limit(self):
        part = Guardrails(self.db, StandInPatterns(), StandInLedger())
        key = key_record(requests_per_minute=2)
        admitted = [part.admit(key, None) for _ in range(2)]
        self.assertTrue(all(a.admitted is not None for a in admitted))
        with self.assertRaises(ApiError) as refused:
            part.admit(key, None)
        self.assertEqual(refused.exception.status, 429)
        self.assertEqual([name for name, _ in refused.exception.headers], ["Retry-After"])
        # Another key has a window of its own; a key without limits keeps none.
        self.assertIsNotNone(part.admit(key_record(id="gk_other", requests_per_minute=2), None).admitted)
        self.assertIsNone(part.admit(key_record(), None).admitted)

    def test_filters_redact_the_texts_or_block_the_request(self):
        part = Guardrails(self.db, StandInPatterns(), StandInLedger())
        redacting = key_record(content_filters=[{"name": "token", "pattern": "sk-[a-z]+", "action": "redact"}])
        request = GatewayRequest.read("chat", {"model": "auto", "messages": [
            {"role": "user", "content": "my key is sk-abc, keep it"}]})
        self.assertEqual(part.apply_filters(redacting, request), ["token"])
        self.assertEqual(request.texts, ["my key is [REDACTED:token], keep it"])

        blocking = key_record(content_filters=[{"name": "no-deploy", "pattern": "deploy", "action": "block"}])
        request = GatewayRequest.read("chat", {"model": "auto", "messages": [
            {"role": "user", "content": "deploy it now"}]})
        with self.assertRaises(ApiError) as blocked:
            part.apply_filters(blocking, request)
        self.assertEqual(blocked.exception.status, 403)
        self.assertNotIn("deploy it", blocked.exception.message)


class ServingTest(unittest.TestCase):
    def test_a_refusal_of_the_guardrails_comes_in_the_client_protocols_envelope(self):
        key = key_record()

        class RefusingGuardrails:
            admitted = []

            def admit(self, admitted_key, tokens):
                self.admitted.append(admitted_key["id"])
                raise gateway_error(429, "rate limit reached", code="rate_limit_exceeded",
                                    headers=[("Retry-After", "7")])

        class StandInRouting:
            class catalog:
                @staticmethod
                def check_input_fits(tokens):
                    return None

        guardrails_part = RefusingGuardrails()
        part = Serving(None, StandInKeys(key), None, guardrails_part, None, StandInRouting(), StandInLedger())
        for shape, body, error_type in (
                ("chat", {"model": "auto", "messages": [{"role": "user", "content": "hi"}]}, None),
                ("messages", {"model": "auto", "max_tokens": 10, "messages": [{"role": "user", "content": "hi"}]},
                 "rate_limit_error")):
            with self.subTest(shape):
                answer = asyncio.run(part.serve(StandInRequest(body), shape))
                self.assertEqual(answer.status, 429)
                self.assertEqual(answer.headers, [("Retry-After", "7")])
                if error_type is None:
                    self.assertEqual(answer.payload["error"]["code"], "rate_limit_exceeded")
                else:
                    self.assertEqual((answer.payload["type"], answer.payload["error"]["type"]), ("error", error_type))
        self.assertEqual(guardrails_part.admitted, ["gk_parts", "gk_parts"])


class DemoLanePacingTest(unittest.TestCase):
    """The demo lane takes a small hosted model's time either way: a streamed answer word by word,
    one that is not streamed whole, after all of it."""

    def events(self, stream):
        slept = []

        async def sleep(seconds):
            slept.append(seconds)
        conv = translate.read_chat({"model": "offline-demo", "stream": stream, "max_tokens": 50,
                                    "messages": [{"role": "user", "content": "say a few words back"}]})

        async def collect():
            return [event async for event in demo_lane.offline_events(demo_lane.DEMO_LANE, conv, 10)]
        original = demo_lane.asyncio.sleep
        demo_lane.asyncio.sleep = sleep
        try:
            return asyncio.run(collect()), slept
        finally:
            demo_lane.asyncio.sleep = original

    def test_an_answer_not_streamed_comes_whole_after_the_time_a_streamed_one_takes(self):
        streamed, streamed_sleeps = self.events(True)
        whole, whole_sleeps = self.events(False)
        texts = [event for event in streamed if event[0] == "text"]
        self.assertGreater(len(texts), 3)
        self.assertEqual(len(streamed_sleeps), len(texts))
        self.assertEqual(len(whole_sleeps), 1)
        self.assertAlmostEqual(whole_sleeps[0], sum(streamed_sleeps))
        self.assertGreaterEqual(whole_sleeps[0], demo_lane.DEMO_LANE["latency_ms"] / 4000.0)
        self.assertEqual([e for e in whole if e[0] != "id"], [e for e in streamed if e[0] != "id"])


if __name__ == "__main__":
    unittest.main()
