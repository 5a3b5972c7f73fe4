"""The gateway's response cache and metadata headers: a cached answer is
given again without calling the lane, at no cost, counted as a cache hit;
entries are scoped to the key (or the desktop's user), expire, can be
cleared, and are never kept for zero-data-retention keys or streams. The
metadata tells the route, attempts, candidates and guardrail stages without
any text of the request or answer."""

import json
import sys
import unittest

sys.dont_write_bytecode = True

from relay_harness import RelayTestCase, wait_until

LANE = {"id": "cached", "provider": "prov-cached", "display_name": "cached", "capabilities": ["chat"],
        "context_window": 100000, "latency_ms": 100, "input_cost_per_million": 3.0,
        "output_cost_per_million": 15.0, "quality": 80, "protocol": "openai_chat",
        "endpoint": "https://unused.example/v1", "api_key_env": "KEY_CACHED", "upstream_model": "cached-up",
        "data_policy": "zdr", "supported_parameters": [], "available": True}
SPARE = dict(LANE, id="spare", provider="prov-spare", display_name="spare", api_key_env="KEY_SPARE",
             upstream_model="spare-up", quality=10)
PROMPT = "what is the capital of Norway"
CACHE = {"X-OpenRouter-Cache": "true"}

# (path, body, text of the answer)
SHAPES = [
    ("v1/chat/completions", {"model": "cached", "messages": [{"role": "user", "content": PROMPT}], "max_tokens": 50},
     lambda a: a["choices"][0]["message"]["content"]),
    ("v1/messages", {"model": "cached", "messages": [{"role": "user", "content": PROMPT}], "max_tokens": 50},
     lambda a: a["content"][0]["text"]),
    ("v1/responses", {"model": "cached", "input": PROMPT, "max_output_tokens": 50}, lambda a: a["output_text"]),
    ("v1/complete", {"model": "cached", "task": "chat", "input": PROMPT, "max_output_tokens": 50},
     lambda a: a["output"]),
]


class ResponseCacheTest(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.lanes = self.loopback_lanes([LANE, SPARE])
        self.relay = self.start_relay(env={"ROUTER_MODELS_JSON": json.dumps(self.lanes), "KEY_CACHED": "sk-c",
                                           "KEY_SPARE": "sk-s"})
        self.token = self.relay.sign_in_locally()
        self.upstream_path = self.lanes[0]["endpoint"].split(str(self.upstream.port), 1)[1]

    def create_key(self, **changes):
        body = {"name": "k", "reset_interval": "lifetime", "content_filters": []}
        body.update(changes)
        status, created, _ = self.relay.request("POST", "v1/router/api-keys", body, token=self.token)
        self.assertEqual(status, 201, created)
        return created["key"]

    def calls(self):
        return len(self.upstream.requests_to(self.upstream_path))

    def send(self, key, path, body, **headers):
        auth = {"x-api-key": key, "anthropic-version": "2023-06-01"} if path == "v1/messages" else {
            "Authorization": "Bearer " + key}
        return self.relay.request("POST", path, body, headers=dict(auth, **headers))

    def generations(self):
        status, rows, _ = self.relay.request("GET", "v1/router/generations?limit=100", token=self.token)
        self.assertEqual(status, 200, rows)
        return rows

    def test_a_cached_answer_is_given_again_without_the_lane_at_no_cost(self):
        key = self.create_key()
        for path, body, text in SHAPES:
            with self.subTest(path=path):
                before = self.calls()
                status, first, _ = self.send(key, path, body, **CACHE)
                self.assertEqual(status, 200, first)
                self.assertEqual(self.calls(), before + 1)
                status, again, _ = self.send(key, path, body, **CACHE)
                self.assertEqual(status, 200, again)
                self.assertEqual(self.calls(), before + 1)
                self.assertEqual(text(again), text(first))
                self.assertIn("Norway", text(again))
                self.assertNotEqual(again["id"], first["id"])
                newest = self.generations()[0]
                self.assertEqual((newest["id"], newest["cache_hit"], newest["cost_usd"], newest["attempts"],
                                  newest["input_tokens"], newest["output_tokens"], newest["model_id"]),
                                 (again["id"], True, 0.0, [], 0, 0, "cached"))
                # Without the header the lane answers, and a changed body is another entry.
                self.assertEqual(self.send(key, path, body)[0], 200)
                self.assertEqual(self.send(key, path, dict(body, model="auto"), **CACHE)[0], 200)
                self.assertEqual(self.calls(), before + 3)
        status, usage, _ = self.relay.request("GET", "v1/router/usage", token=self.token)
        self.assertEqual(usage["cache_hits"], len(SHAPES))
        self.assertAlmostEqual(usage["cache_hit_rate"], len(SHAPES) / usage["requests"])

    def test_entries_belong_to_one_key_expire_and_can_be_cleared(self):
        first, second = self.create_key(), self.create_key()
        path, body, _ = SHAPES[0]
        self.assertEqual(self.send(first, path, body, **CACHE)[0], 200)
        self.assertEqual(self.send(second, path, body, **CACHE)[0], 200)
        self.assertEqual(self.calls(), 2)
        self.assertEqual(self.send(first, path, body, **CACHE)[0], 200)
        self.assertEqual(self.calls(), 2)
        # Clearing drops the entry: the lane answers again, and the fresh answer is kept.
        self.assertEqual(self.send(first, path, body, **dict(CACHE, **{"X-OpenRouter-Cache-Clear": "true"}))[0], 200)
        self.assertEqual(self.calls(), 3)
        self.assertEqual(self.send(first, path, body, **CACHE)[0], 200)
        self.assertEqual(self.calls(), 3)
        # An entry stored for one second is gone soon after.
        short = dict(body, max_tokens=40)
        self.assertEqual(self.send(first, path, short, **dict(CACHE, **{"X-OpenRouter-Cache-TTL": "1"}))[0], 200)
        self.assertEqual(self.calls(), 4)
        self.assertTrue(wait_until(lambda: self.send(first, path, short, **CACHE)[0] == 200 and self.calls() == 5,
                                   10))

    def test_the_ttl_header_is_checked_and_named(self):
        key = self.create_key()
        for value in ("0", "86401", "-5", "1.5", "soon", ""):
            for path, body, _ in SHAPES:
                with self.subTest(value=value, path=path):
                    status, answer, _ = self.send(key, path, body,
                                                  **dict(CACHE, **{"X-OpenRouter-Cache-TTL": value}))
                    self.assertEqual(status, 400, answer)
                    self.assertIn("X-OpenRouter-Cache-TTL", json.dumps(answer))
        self.assertEqual(self.calls(), 0)
        for value in ("1", "86400"):
            status, answer, _ = self.send(key, *SHAPES[0][:2], **dict(CACHE, **{"X-OpenRouter-Cache-TTL": value}))
            self.assertEqual(status, 200, answer)

    def test_no_cache_for_zero_data_retention_keys_or_streams(self):
        zdr = self.create_key(enforce_zdr_other=True)
        path, body, _ = SHAPES[0]
        for _ in range(2):
            status, answer, _ = self.send(zdr, path, body,
                                          **dict(CACHE, **{"X-OpenRouter-Metadata": "enabled"}))
            self.assertEqual(status, 200, answer)
        self.assertEqual(self.calls(), 2)
        self.assertIn({"stage": "cache", "outcome": "unavailable", "reason": "zero_data_retention"},
                      answer["openrouter_metadata"]["guardrails"])
        key = self.create_key()
        for _ in range(2):
            conn = self.relay.connection(timeout=20)
            conn.request("POST", "/" + path, body=json.dumps(dict(body, stream=True)),
                         headers=dict(CACHE, **{"Authorization": "Bearer " + key, "Content-Type": "application/json"}))
            response = conn.getresponse()
            self.assertEqual(response.status, 200)
            self.assertIn(b"[DONE]", response.read())
            conn.close()
        self.assertEqual(self.calls(), 4)
        self.assertFalse(any(g["cache_hit"] for g in self.generations()))

    def test_the_desktops_own_completions_are_cached_for_its_user(self):
        body = SHAPES[3][1]
        headers = dict(CACHE, Authorization="Bearer " + self.token)
        first = self.relay.request("POST", "v1/complete", body, headers=headers)
        again = self.relay.request("POST", "v1/complete", body, headers=headers)
        self.assertEqual((first[0], again[0]), (200, 200), (first, again))
        self.assertEqual(self.calls(), 1)
        self.assertEqual(again[1]["output"], first[1]["output"])
        self.assertEqual((again[1]["usage"]["cost_usd"], again[1]["attempts"]), (0.0, []))
        self.assertTrue(self.generations()[0]["cache_hit"])
        # A gateway key does not see the user's entries.
        self.assertEqual(self.send(self.create_key(), "v1/complete", body, **CACHE)[0], 200)
        self.assertEqual(self.calls(), 2)

    def test_metadata_tells_route_attempts_candidates_and_stages_without_text(self):
        key = self.create_key(content_filters=[{"name": "Capitals", "pattern": "capital", "action": "redact"}],
                              allowed_models=["cached", "offline-demo"])
        path, body, text = SHAPES[0]
        status, plain, _ = self.send(key, path, body)
        self.assertNotIn("openrouter_metadata", plain)
        status, answer, _ = self.send(key, path, dict(body, model="auto"), **{"X-OpenRouter-Metadata": "enabled"})
        self.assertEqual(status, 200, answer)
        meta = answer["openrouter_metadata"]
        self.assertEqual(set(meta), {"route", "attempts", "candidates", "guardrails"})
        self.assertEqual((meta["route"]["model_id"], meta["route"]["cache_hit"], meta["route"]["generation_id"]),
                         ("cached", False, answer["id"]))
        self.assertEqual([(a["model_id"], a["status"]) for a in meta["attempts"]], [("cached", "succeeded")])
        self.assertEqual([c["model_id"] for c in meta["candidates"] if c["chosen"]][0], "cached")
        stages = {stage["stage"]: stage for stage in meta["guardrails"]}
        self.assertEqual(stages["content_filters"], {"stage": "content_filters", "outcome": "redacted",
                                                     "redacted_by": ["Capitals"]})
        self.assertEqual(stages["lane_guardrails"]["refused"], ["spare: not in the key's model allowlist"])
        self.assertEqual(stages["cache"]["outcome"], "off")
        written = json.dumps(meta)
        self.assertNotIn("Norway", written)
        self.assertNotIn(text(answer), written)
        # A cache hit's metadata says so, with no attempts.
        self.send(key, path, body, **CACHE)
        status, hit, _ = self.send(key, path, body, **dict(CACHE, **{"X-OpenRouter-Metadata": "enabled"}))
        self.assertEqual((hit["openrouter_metadata"]["route"]["cache_hit"], hit["openrouter_metadata"]["attempts"]),
                         (True, []))


if __name__ == "__main__":
    unittest.main()
