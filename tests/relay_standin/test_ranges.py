"""Numbers and times the relay stores are checked against their ranges: a value out of range is
refused with 400 naming its field and nothing is stored; an input no lane could take is refused
with 413."""

import json
import sqlite3
import sys
import time
import unittest

sys.dont_write_bytecode = True

from relay_harness import RelayTestCase
from test_routing import COMPLETION_INPUT, LANES

KEYS = {"FAST_API_KEY": "k1", "SMART_API_KEY": "k2"}
ONE_MB = "x" * (1024 * 1024)


def time_text(offset_s):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + offset_s))


def preset(**settings):
    return dict({"model": "fast", "messages": [{"role": "user", "content": "hi"}]}, **settings)


def run_event(**values):
    return dict({"run_id": "run_1", "name": "step", "type": "usage", "tokens": 10, "cost_usd": 0.01,
                 "detail": ""}, **values)


def chunk_batch(ts):
    return {"chunks": [{"seq": 1, "stream": "output", "data": "hello", "ts": ts}]}


def verdict(decided_at):
    return {"verdict": "approve", "source": "desktop", "decided_at": decided_at}


def key_body(**values):
    return dict({"name": "SDK", "reset_interval": "lifetime", "content_filters": []}, **values)


# (what, method, path, body, expected status, field named in the refusal). "{session}" and
# "{interrupt}" stand for a terminal session and an interrupt made for the test.
CASES = [
    ("preset max_tokens -1", "POST", "v1/presets/p/chat/completions", preset(max_tokens=-1), 400, "max_tokens"),
    ("preset max_tokens 0", "POST", "v1/presets/p/chat/completions", preset(max_tokens=0), 400, "max_tokens"),
    ("preset max_tokens huge", "POST", "v1/presets/p/chat/completions", preset(max_tokens=10 ** 12), 400,
     "max_tokens"),
    ("preset temperature -1", "POST", "v1/presets/p/chat/completions", preset(temperature=-1), 400, "temperature"),
    ("preset temperature 1e308", "POST", "v1/presets/p/chat/completions", preset(temperature=1e308), 400,
     "temperature"),
    ("preset temperature 2.5", "POST", "v1/presets/p/chat/completions", preset(temperature=2.5), 400,
     "temperature"),
    ("preset top_p 1.5", "POST", "v1/presets/p/chat/completions", preset(top_p=1.5), 400, "top_p"),
    ("preset top_p -0.1", "POST", "v1/presets/p/chat/completions", preset(top_p=-0.1), 400, "top_p"),
    ("preset base version 0", "POST", "v1/presets/p/chat/completions", preset(orvanta_base_version=0), 400,
     "orvanta_base_version"),
    ("preset at its limits", "POST", "v1/presets/p/chat/completions",
     preset(max_tokens=1, temperature=2, top_p=0), 200, None),
    ("huge version", "POST", "v1/presets/p/versions/%s/designate" % ("9" * 40), None, 400, "version"),
    ("version past 64 bits", "POST", "v1/presets/p/versions/9223372036854775808/designate", None, 400,
     "version"),
    ("version with a sign", "POST", "v1/presets/p/versions/+1/designate", None, 400, "version"),
    ("version 0", "POST", "v1/presets/p/versions/0/designate", None, 400, "version"),
    ("version 1", "POST", "v1/presets/p/versions/1/designate", None, 200, None),
    ("event tokens -1", "POST", "v1/events", run_event(tokens=-1), 400, "tokens"),
    ("event tokens huge", "POST", "v1/events", run_event(tokens=10 ** 15), 400, "tokens"),
    ("event cost -1", "POST", "v1/events", run_event(cost_usd=-1), 400, "cost_usd"),
    ("event cost 1e308", "POST", "v1/events", run_event(cost_usd=1e308), 400, "cost_usd"),
    ("event at zero", "POST", "v1/events", run_event(tokens=0, cost_usd=0), 200, None),
    ("health latency -1", "POST", "v1/router/health", {"provider": "p", "success": True, "latency_ms": -1}, 400,
     "latency_ms"),
    ("health latency huge", "POST", "v1/router/health", {"provider": "p", "success": True, "latency_ms": 10 ** 15},
     400, "latency_ms"),
    ("health latency 0", "POST", "v1/router/health", {"provider": "p", "success": True, "latency_ms": 0}, 200, None),
    ("chunk in year 9999", "POST", "v1/terminal/sessions/{session}/events", chunk_batch("9999-12-31T23:59:59Z"),
     400, "ts"),
    ("chunk two days ahead", "POST", "v1/terminal/sessions/{session}/events", chunk_batch(time_text(2 * 86400)),
     400, "ts"),
    ("chunk at the first year", "POST", "v1/terminal/sessions/{session}/events",
     chunk_batch("0001-01-01T00:00:00+01:00"), 400, "ts"),
    ("chunk a few hours ahead", "POST", "v1/terminal/sessions/{session}/events", chunk_batch(time_text(6 * 3600)),
     200, None),
    ("verdict in year 9999", "POST", "v1/interrupts/{interrupt}/verdict", verdict("9999-01-01T00:00:00Z"), 400,
     "decided_at"),
    ("policy cap 1e308", "POST", "v1/router/policy",
     {"strategy": "balanced", "max_cost_per_request": 1e308, "fallback_enabled": True, "max_fallbacks": 1,
      "allowed_providers": []}, 400, "max_cost_per_request"),
    ("policy cap -1", "POST", "v1/router/policy",
     {"strategy": "balanced", "max_cost_per_request": -1, "fallback_enabled": True, "max_fallbacks": 1,
      "allowed_providers": []}, 400, "max_cost_per_request"),
    ("budget 1e308", "POST", "v1/router/budgets", {"period": "daily", "limit_usd": 1e308}, 400, "limit_usd"),
    ("key spend limit 1e308", "POST", "v1/router/api-keys", key_body(limit_usd=1e308), 400, "limit_usd"),
    ("completion output limit huge", "POST", "v1/complete", dict(COMPLETION_INPUT, max_output_tokens=10 ** 12),
     400, "max_output_tokens"),
    ("completion of 1 MB", "POST", "v1/complete", dict(COMPLETION_INPUT, input=ONE_MB), 413, "input is too large"),
]


class RangeTest(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.relay = self.start_relay(env=dict(KEYS, ROUTER_MODELS_JSON=json.dumps(self.loopback_lanes(LANES))))
        self.token = self.relay.sign_in_locally()

    def call(self, method, path, body=None, expected=200, headers=None):
        status, answer, _ = self.relay.request(method, path, body, token=self.token, headers=headers)
        self.assertEqual(status, expected, answer)
        return answer

    def test_values_out_of_range_are_refused_naming_the_field(self):
        session = self.call("POST", "v1/terminal/sessions", {"source": "desktop"}, expected=201)["id"]
        interrupt = self.call("POST", "v1/interrupts", {"run_id": "r", "run_name": "R", "kind": "approval",
                                                        "prompt": "ok?", "options": []}, expected=201)["id"]
        for what, method, path, body, expected, named in CASES:
            with self.subTest(what):
                path = path.format(session=session, interrupt=interrupt)
                status, answer, _ = self.relay.request(method, path, body, token=self.token)
                self.assertEqual(status, expected, answer)
                if named is not None:
                    self.assertIn(named, answer["error"]["message"])

        # Only what was accepted is stored.
        events = self.call("GET", "v1/events?run_id=run_1")
        self.assertEqual([(e["tokens"], e["cost_usd"]) for e in events], [(0, 0.0)])
        presets = self.call("GET", "v1/presets")["data"]
        self.assertEqual([v["config"] for v in presets[0]["versions"]],
                         [{"model": "fast", "max_output_tokens": 1, "temperature": 2.0, "top_p": 0.0}])
        chunks = self.call("GET", "v1/terminal/sessions/" + session)["chunks"]
        self.assertEqual(len(chunks), 1)
        self.assertEqual(self.call("GET", "v1/router/budgets"), [])
        conn = sqlite3.connect(self.relay.db_path)
        try:
            self.assertEqual(conn.execute("SELECT COUNT(*) FROM gateway_api_keys").fetchone()[0], 0)
            self.assertEqual(conn.execute("SELECT COUNT(*) FROM router_policies").fetchone()[0], 0)
            # A refused completion leaves no generation behind.
            self.assertEqual(conn.execute("SELECT COUNT(*) FROM router_generations").fetchone()[0], 0)
        finally:
            conn.close()

    def test_the_gateway_checks_the_output_limit_and_the_input_size_of_every_shape(self):
        secret = self.call("POST", "v1/router/api-keys", key_body(), expected=201)["key"]
        headers = {"Authorization": "Bearer " + secret}
        messages = [{"role": "user", "content": "hello"}]
        cases = [
            ("chat max_tokens", "v1/chat/completions", {"model": "auto", "messages": messages, "max_tokens": 10 ** 12},
             400, "max_tokens"),
            ("chat max_completion_tokens", "v1/chat/completions",
             {"model": "auto", "messages": messages, "max_completion_tokens": -5}, 400, "max_completion_tokens"),
            ("messages max_tokens", "v1/messages", {"model": "auto", "messages": messages, "max_tokens": 0}, 400,
             "max_tokens"),
            ("responses max_output_tokens", "v1/responses",
             {"model": "auto", "input": "hi", "max_output_tokens": 10 ** 12}, 400, "max_output_tokens"),
            ("complete max_output_tokens", "v1/complete", dict(COMPLETION_INPUT, max_output_tokens=0), 400,
             "max_output_tokens"),
            ("chat of 1 MB", "v1/chat/completions",
             {"model": "auto", "messages": [{"role": "user", "content": ONE_MB}], "max_tokens": 10}, 413,
             "input is too large"),
            ("complete of 1 MB", "v1/complete", dict(COMPLETION_INPUT, input=ONE_MB), 413, "input is too large"),
            ("chat that fits", "v1/chat/completions", {"model": "auto", "messages": messages, "max_tokens": 10}, 200,
             None),
        ]
        for what, path, body, expected, named in cases:
            with self.subTest(what):
                status, answer, _ = self.relay.request("POST", path, body, headers=headers)
                self.assertEqual(status, expected, answer)
                if named is not None:
                    self.assertIn("'%s'" % named if expected == 400 else named, answer["error"]["message"])


if __name__ == "__main__":
    unittest.main()
