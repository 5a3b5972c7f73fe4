"""The router's ledger, usage, lane measurements, stored policy, route
preview scoring and hard budgets, through the relay's HTTP API. Where a test
needs measurements or spend at chosen times, it writes ledger rows with the
relay's own writer into the relay's database."""

import calendar
import datetime
import glob
import json
import math
import sqlite3
import sys
import time
import unittest

sys.dont_write_bytecode = True

from relay_harness import (RELAY_DIR, ROUTE_DECISION, ROUTER_BUDGET, ROUTER_CATALOG, ROUTER_GENERATION, ROUTER_USAGE,
                           RelayTestCase, assert_shape, install_agents)

sys.path.insert(0, RELAY_DIR)
from relay.gateway.ledger.ledger import Ledger  # noqa: E402
from relay.gateway.ledger.limits import BUDGET_PERIODS, period_start_day, spend_refusal  # noqa: E402
from relay.gateway.ledger.money import usd_text, usd_to_nanos  # noqa: E402
from relay.gateway.ledger.rows import GenerationRow, record_generation  # noqa: E402
from relay.gateway.ledger.totals import PERFORMANCE_BIN_RATIO, PERFORMANCE_WINDOW_S, TOOL_QUALITY_WINDOW_S  # noqa: E402
from relay.storage.db import Database  # noqa: E402


def lane(lane_id, provider, quality, input_cost, output_cost, latency, **extra):
    entry = {
        "id": lane_id, "provider": provider, "display_name": lane_id.title(), "capabilities": ["chat", "tools"],
        "context_window": 100000, "latency_ms": latency, "input_cost_per_million": input_cost,
        "output_cost_per_million": output_cost, "quality": quality, "protocol": "openai_chat",
        "endpoint": "https://%s.example/v1" % provider, "api_key_env": "KEY_" + lane_id.upper(),
        "upstream_model": lane_id + "-up", "data_policy": "standard", "supported_parameters": [], "available": True,
        "routing_model": "shared-model",
    }
    entry.update(extra)
    return entry


# alpha and beta serve the same routing model; gamma is big, slow, dear and
# has no tools; delta is switched off.
LANES = [
    lane("alpha", "alphaco", 80, 1.0, 2.0, 300),
    lane("beta", "betaco", 70, 0.2, 0.4, 900),
    lane("gamma", "gammaco", 95, 10.0, 30.0, 2000, routing_model="gamma", capabilities=["chat"], context_window=8000),
    lane("delta", "deltaco", 99, 0.1, 0.1, 100, available=False),
]
CREDENTIALS = {"KEY_ALPHA": "a", "KEY_BETA": "b", "KEY_GAMMA": "g", "KEY_DELTA": "d"}
SAMPLE_TOOL = {"type": "function", "function": {"name": "project_action", "parameters": {
    "type": "object", "properties": {"action": {"type": "string"}}, "required": ["action"],
    "additionalProperties": False}}}
COMPLETION = {"task": "reason", "input": "Summarise the relay's ledger design.", "model": "auto",
              "max_output_tokens": 4000}


def policy(**changes):
    value = {"strategy": "balanced", "fallback_enabled": True, "max_fallbacks": 5, "allowed_providers": []}
    value.update(changes)
    return value



class RouterTestCase(RelayTestCase):
    def relay_with(self, lanes=LANES, credentials=CREDENTIALS, **env):
        settings = dict(env)
        if lanes is not None:
            settings["ROUTER_MODELS_JSON"] = json.dumps(self.loopback_lanes(lanes))
        settings.update(credentials or {})
        self.relay = self.start_relay(env=settings)
        self.token = self.relay.sign_in_locally()
        self.user_id = self.get("v1/me")["id"]
        return self.relay

    def get(self, path, expected=200):
        status, body, _ = self.relay.request("GET", path, token=self.token)
        self.assertEqual(status, expected, body)
        return body

    def post(self, path, body, expected=200, token=None):
        status, answer, _ = self.relay.request("POST", path, body, token=token or self.token)
        self.assertEqual(status, expected, answer)
        return answer

    def set_policy(self, **changes):
        return self.post("v1/router/policy", policy(**changes))

    def seed(self, **fields):
        """One ledger row written straight into the relay's database."""
        db = Database(self.relay.db_path)
        try:
            values = {"task": "code", "status": "succeeded", "route_decision_id": "rd_seed",
                      "request_id": "req_seed"}
            values.update(fields)
            return record_generation(db, GenerationRow(self.user_id, **values))
        finally:
            db.release_thread()


class PreviewTest(RouterTestCase):
    def preview(self, expected=200, **changes):
        body = {"task": "code", "input_tokens": 1000, "estimated_output_tokens": 1000, "channel": "api"}
        body.update(changes)
        return self.post("v1/router/preview", body, expected)

    @staticmethod
    def order(decision):
        return [decision["primary"]["model"]["id"]] + [c["model"]["id"] for c in decision["fallbacks"]]

    @staticmethod
    def reasons(decision):
        return {r["model_id"]: r["reason"] for r in decision["rejected"]}

    def test_strategies_rank_the_lanes(self):
        self.relay_with()
        for strategy, expected in (("balanced", ["alpha", "beta", "gamma"]),
                                   ("quality", ["gamma", "alpha", "beta"]),
                                   ("cost", ["beta", "alpha", "gamma"]),
                                   ("latency", ["alpha", "beta", "gamma"])):
            with self.subTest(strategy=strategy):
                self.set_policy(strategy=strategy)
                decision = self.preview()
                assert_shape(self, decision, ROUTE_DECISION)
                self.assertEqual(self.order(decision), expected)
                scores = [decision["primary"]["score"]] + [c["score"] for c in decision["fallbacks"]]
                self.assertEqual(scores, sorted(scores, reverse=True))
                self.assertIn("%s strategy" % strategy, decision["primary"]["reasons"])
                self.assertIn(strategy, decision["routed_because"])
        self.assertAlmostEqual(decision["primary"]["estimated_cost_usd"], 0.003)

    def test_each_rejection_reason(self):
        self.relay_with()
        cases = [
            # (policy changes, request changes, lane, reason part, order of the chosen lanes)
            ({}, {}, "claude-subscription", "on the cli channel", ["alpha", "beta", "gamma"]),
            ({}, {}, "delta", "unavailable or has no credential", ["alpha", "beta", "gamma"]),
            ({"allowed_providers": ["alphaco", "betaco"]}, {}, "gamma",
             "provider gammaco is not in the policy's allowed providers", ["alpha", "beta"]),
            ({}, {"tools": [SAMPLE_TOOL]}, "gamma", "lacks the capability tools", ["alpha", "beta"]),
            ({}, {"input_tokens": 7000, "estimated_output_tokens": 2000}, "gamma",
             "needs 9000 tokens; the context window holds 8000", ["alpha", "beta"]),
            ({}, {"latency_budget_ms": 1000}, "gamma", "latency 2000 ms is above the 1000 ms budget",
             ["alpha", "beta"]),
            ({"max_cost_per_request": 0.01}, {}, "gamma",
             "estimated cost $0.0400 is above the policy's per-request cap $0.0100", ["alpha", "beta"]),
            ({}, {"max_cost_usd": 0.001}, "alpha", "above the request's cost limit $0.0010", ["beta"]),
            ({"max_fallbacks": 1}, {}, "gamma", "ready, but the policy allows 1 fallback(s)", ["alpha", "beta"]),
            ({"fallback_enabled": False}, {}, "beta", "ready, but the policy turns fallbacks off", ["alpha"]),
            ({}, {"task": "vision"}, "alpha", "lacks the capability vision", None),
        ]
        for policy_changes, request_changes, lane_id, reason, order in cases:
            with self.subTest(lane=lane_id, reason=reason):
                self.set_policy(**policy_changes)
                if order is None:
                    answer = self.preview(503, **request_changes)
                    self.assertIn("no execution lane is available", answer["error"]["message"])
                    self.assertIn("%s: %s" % (lane_id, reason), answer["error"]["message"])
                    continue
                decision = self.preview(**request_changes)
                self.assertIn(reason, self.reasons(decision)[lane_id])
                self.assertEqual(self.order(decision), order)
                self.assertEqual(self.reasons(decision)["delta"], "lane is unavailable or has no credential")

    def test_provider_sorts_and_partitions(self):
        self.relay_with()
        # Measured throughput: beta 200 tok/s, alpha 50 tok/s, gamma none; latencies as typical.
        for _ in range(3):
            self.seed(model_id="alpha", provider="alphaco", output_tokens=15, latency_ms=300)
            self.seed(model_id="beta", provider="betaco", output_tokens=180, latency_ms=900)
        self.set_policy(strategy="quality")  # gamma, alpha, beta
        cases = [
            (None, ["gamma", "alpha", "beta"]),
            ({"by": "price", "partition": "none"}, ["beta", "alpha", "gamma"]),
            ({"by": "price", "partition": "model"}, ["gamma", "beta", "alpha"]),
            ({"by": "latency", "partition": "none"}, ["alpha", "beta", "gamma"]),
            ({"by": "latency", "partition": "model"}, ["gamma", "alpha", "beta"]),
            ({"by": "throughput", "partition": "none"}, ["beta", "alpha", "gamma"]),
            ({"by": "throughput", "partition": "model"}, ["gamma", "beta", "alpha"]),
        ]
        for sort, expected in cases:
            with self.subTest(sort=sort):
                decision = self.preview(provider={} if sort is None else {"sort": sort})
                self.assertEqual(self.order(decision), expected)
                if sort:
                    self.assertIn("sorted by %s (partition %s)" % (sort["by"], sort["partition"]),
                                  decision["primary"]["reasons"])

        thirsty = self.preview(provider={"preferred_min_throughput": 100.0})
        self.assertEqual(self.order(thirsty), ["beta", "gamma", "alpha"])
        self.set_policy(strategy="cost")  # beta, alpha, gamma
        quick = self.preview(provider={"preferred_max_latency": 0.5})
        self.assertEqual(self.order(quick), ["alpha", "beta", "gamma"])
        self.assertIn("meets the soft preferences", quick["primary"]["reasons"])
        nobody = self.preview(provider={"preferred_min_throughput": 300.0, "preferred_max_latency": 0.5})
        self.assertEqual(self.order(nobody), ["beta", "alpha", "gamma"])
        self.assertIn("misses a soft preference", nobody["primary"]["reasons"])

        # A measured median stands in for the lane's typical latency.
        for _ in range(4):
            self.seed(model_id="alpha", provider="alphaco", output_tokens=15, latency_ms=2000)
        decision = self.preview(latency_budget_ms=1000)
        self.assertEqual(self.order(decision), ["beta"])
        self.assertIn("latency 2000 ms is above the 1000 ms budget", self.reasons(decision)["alpha"])

    def test_tool_requests_prefer_valid_tool_calls_among_lanes_of_one_model(self):
        self.relay_with()
        tools = {"tools": [SAMPLE_TOOL]}
        self.assertEqual(self.order(self.preview(**tools)), ["alpha", "beta"])
        for index in range(10):
            self.seed(model_id="alpha", provider="alphaco", tool_call="valid" if index < 2 else "bad_json",
                      latency_ms=300)
            self.seed(model_id="beta", provider="betaco", tool_call="valid", latency_ms=900)
        decision = self.preview(**tools)
        self.assertEqual(self.order(decision), ["beta", "alpha"])
        self.assertEqual(decision["required_capabilities"], ["tools"])
        # An explicit sort wins; price sorting opts out of the tool-call order.
        latency_sorted = self.preview(provider={"sort": {"by": "latency", "partition": "model"}}, **tools)
        self.assertEqual(self.order(latency_sorted), ["alpha", "beta"])
        # Without tools the measurement does not matter.
        self.assertEqual(self.order(self.preview()), ["alpha", "beta", "gamma"])

    def test_command_line_path_of_the_orchestrator_keeps_working(self):
        self.relay_with()
        install_agents(self.relay, "codex")
        self.set_policy(allowed_providers=["alphaco"], max_cost_per_request=0.0001, max_fallbacks=0)
        body = {"task": "code", "input_tokens": 25, "estimated_output_tokens": 4000, "channel": "cli"}
        decision = self.post("v1/router/preview", body)
        self.assertEqual(decision["primary"]["model"]["id"], "codex-subscription")
        self.assertIn("command-line agent is not installed", self.reasons(decision)["claude-subscription"])

    def test_no_lane_fits_and_bad_requests(self):
        self.relay_with()
        answer = self.preview(503, latency_budget_ms=10)
        self.assertIn("no execution lane is available", answer["error"]["message"])
        self.assertIn("alpha: latency 300 ms is above the 10 ms budget", answer["error"]["message"])
        for bad in ({"latency_budget_ms": -100}, {"input_tokens": -1}, {"max_cost_usd": -0.5},
                    {"provider": {"sort": {"by": "speed", "partition": "none"}}},
                    {"provider": {"sort": {"by": "price", "partition": "all"}}},
                    {"provider": {"preferred_max_latency": -1}}, {"tools": [{"type": "function"}]}):
            with self.subTest(bad=bad):
                self.preview(400, **bad)


class PolicyTest(RouterTestCase):
    def test_policy_is_stored_per_user_and_checked(self):
        self.relay_with(lanes=None)
        self.assertEqual(self.get("v1/router/catalog")["policy"], policy(max_fallbacks=2))
        saved = self.set_policy(strategy="cost", max_cost_per_request=1, fallback_enabled=False, max_fallbacks=0,
                                allowed_providers=["b", "a", "b"])
        self.assertEqual(saved, policy(strategy="cost", max_cost_per_request=1.0, fallback_enabled=False,
                                       max_fallbacks=0, allowed_providers=["b", "a"]))
        self.assertEqual(self.get("v1/router/catalog")["policy"], saved)
        no_cap = self.set_policy()
        self.assertNotIn("max_cost_per_request", no_cap)

        # Another user keeps the default.
        self.relay.request("POST", "v1/auth/request-code", {"email": "other@example.com"})
        code = self.relay.read_code("other@example.com")
        other = self.post("v1/auth/verify-code", {"email": "other@example.com", "code": code})["token"]
        status, catalog, _ = self.relay.request("GET", "v1/router/catalog", token=other)
        self.assertEqual(catalog["policy"], policy(max_fallbacks=2))

        for bad in ({"strategy": "fastest"}, {"max_fallbacks": 6}, {"max_fallbacks": -1},
                    {"max_cost_per_request": -0.01}, {"max_cost_per_request": "1"}, {"allowed_providers": [""]},
                    {"fallback_enabled": 1}):
            with self.subTest(bad=bad):
                answer = self.post("v1/router/policy", policy(**bad), 400)
                self.assertIn(list(bad)[0], answer["error"]["message"])
        self.assertEqual(self.get("v1/router/catalog")["policy"], no_cap)


class LedgerTest(RouterTestCase):
    def complete(self, expected=200, **changes):
        body = dict(COMPLETION)
        body.update(changes)
        return self.post("v1/complete", body, expected)

    def test_every_attempt_is_written_newest_first_without_prompts(self):
        self.relay_with(TESK_RELAY_FAIL_LANES="gamma")
        marker = "PROMPT-MARKER-7f3a"
        served = self.complete(input=marker + " please", model="alpha")
        self.complete(404, input=marker, model="nonexistent")
        self.complete(502, input=marker, model="gamma")
        self.post("v1/router/budgets", {"period": "daily", "limit_usd": 0.0001})
        self.complete(402, input=marker, model="beta")

        generations = self.get("v1/router/generations")
        assert_shape(self, generations, [ROUTER_GENERATION])
        self.assertEqual([(g["status"], g["error_code"]) for g in generations],
                         [("blocked", "budget_exceeded"), ("failed", "upstream_unavailable"),
                          ("failed", "unknown_model"), ("succeeded", None)])
        first = generations[-1]
        self.assertEqual(first["id"], served["id"])
        self.assertEqual((first["model_id"], first["provider"], first["task"]), ("alpha", "alphaco", "reason"))
        self.assertEqual(first["request_id"], served["request_id"])
        self.assertEqual(first["route_decision_id"], served["route_decision_id"])
        self.assertAlmostEqual(first["cost_usd"], served["usage"]["cost_usd"])
        self.assertEqual([a["status"] for a in first["attempts"]], ["succeeded"])
        self.assertEqual(generations[0]["attempts"],
                         [{"provider": "betaco", "model_id": "beta", "status": "blocked",
                           "error_code": "budget_exceeded", "latency_ms": 0}])
        self.assertTrue(generations[1]["zero_completion_insured"])
        self.assertEqual(generations[1]["cost_usd"], 0)
        self.assertEqual(self.get("v1/router/generations?limit=2"), generations[:2])
        for bad in ("0", "501", "x", "-1"):
            with self.subTest(limit=bad):
                self.get("v1/router/generations?limit=" + bad, 400)

        self.relay.stop_with_workers()
        for path in glob.glob(self.relay.db_path + "*"):
            with open(path, "rb") as handle:
                self.assertNotIn(marker.encode(), handle.read(), path)

    def test_usage_and_measurements_come_from_the_ledger(self):
        self.relay_with(TESK_RELAY_FAIL_LANES="beta")
        self.set_policy(strategy="cost")  # beta first, which fails; alpha serves
        fell_back = self.complete()
        self.assertTrue(fell_back["fell_back"])
        self.assertEqual(fell_back["model"], "alpha")
        self.assertEqual([(a["model_id"], a["status"]) for a in fell_back["attempts"]],
                         [("beta", "failed"), ("alpha", "succeeded")])
        self.complete(model="alpha", tools=[SAMPLE_TOOL])
        self.complete(404, model="nonexistent")

        usage = self.get("v1/router/usage")
        assert_shape(self, usage, ROUTER_USAGE)
        generations = self.get("v1/router/generations")
        self.assertEqual((usage["requests"], usage["succeeded"], usage["failed"]), (3, 2, 1))
        self.assertEqual((usage["fallbacks"], usage["insured_requests"], usage["cache_hits"]), (1, 1, 0))
        self.assertAlmostEqual(usage["fallback_rate"], 1 / 3)
        self.assertAlmostEqual(usage["spend_usd"], sum(g["cost_usd"] for g in generations))
        self.assertEqual(usage["input_tokens"], sum(g["input_tokens"] for g in generations))
        self.assertEqual(usage["output_tokens"], sum(g["output_tokens"] for g in generations))
        self.assertEqual([(m["model_id"], m["provider"], m["requests"]) for m in usage["by_model"]],
                         [("alpha", "alphaco", 2)])
        today = time.strftime("%Y-%m-%d", time.gmtime())
        self.assertEqual([(d["day"], d["requests"]) for d in usage["daily"]], [(today, 3)])

        catalog = self.get("v1/router/catalog")
        assert_shape(self, catalog, ROUTER_CATALOG)
        performance = catalog["model_performance"]
        self.assertEqual(list(performance), ["alpha"])
        self.assertEqual(performance["alpha"]["sample_count"], 2)
        self.assertEqual(performance["alpha"]["window_seconds"], 300)
        self.assertIsNotNone(performance["alpha"]["throughput_tps"]["p50"])
        quality = catalog["tool_call_quality"]["alpha"]
        self.assertEqual((quality["sample_count"], quality["valid_count"], quality["valid_rate"]), (1, 1, 1.0))
        self.assertEqual(quality["window_seconds"], 32 * 86400)
        self.assertLess(catalog["provider_health"]["betaco"], 1.0)
        self.assertEqual(catalog["provider_health"]["alphaco"], 1.0)

    def test_measurement_windows_and_percentiles(self):
        self.relay_with()
        now = time.time()
        for latency in (100, 200, 300, 400, 1000):
            self.seed(model_id="alpha", provider="alphaco", output_tokens=100, latency_ms=latency)
        self.seed(model_id="beta", provider="betaco", latency_ms=50, at=now - 301)  # outside five minutes
        self.seed(model_id="beta", provider="betaco", status="failed", latency_ms=50)  # not served
        self.seed(model_id="gamma", provider="gammaco", tool_call="wrong_type", at=now - 31 * 86400)
        self.seed(model_id="gamma", provider="gammaco", tool_call="valid", at=now - 33 * 86400)
        catalog = self.get("v1/router/catalog")
        self.assertEqual(list(catalog["model_performance"]), ["alpha"])
        alpha = catalog["model_performance"]["alpha"]
        self.assertEqual(alpha["latency_ms"], {"p50": 300, "p75": 400, "p90": 1000, "p99": 1000})
        self.assertEqual(alpha["throughput_tps"]["p50"], 100 * 1000 / 300)
        self.assertEqual(catalog["tool_call_quality"]["gamma"]["error_categories"], {"wrong_type": 1})
        self.assertEqual(catalog["tool_call_quality"]["gamma"]["valid_rate"], 0.0)

    def test_tool_call_quality_from_totals_equals_the_ledger_rows(self):
        self.relay_with()
        now = int(time.time())
        edge = now - TOOL_QUALITY_WINDOW_S
        for model_id, tool_call, at in (
                ("gamma", "valid", edge + 120),       # inside, in the hour the window starts in
                ("gamma", "bad_json", edge - 120),    # outside, perhaps in that same hour
                ("gamma", "valid", now - 10 * 86400),
                ("gamma", "wrong_type", now - 10 * 86400 + 1),
                ("gamma", "valid", now - 40 * 86400),
                ("alpha", "valid", now),
                (None, "valid", now),                 # no lane: not counted
                ("alpha", None, now)):                # no tools: not counted
            self.seed(model_id=model_id, provider="p", tool_call=tool_call, at=at)

        db = Database(self.relay.db_path)
        self.addCleanup(db.release_thread)

        def scanned(when):
            rows = db.query(
                "SELECT model_id, tool_call, COUNT(*) AS n FROM router_generations "
                "WHERE user_id = ? AND created_epoch >= ? AND tool_call IS NOT NULL AND model_id IS NOT NULL "
                "GROUP BY model_id, tool_call", (self.user_id, when - TOOL_QUALITY_WINDOW_S))
            return {(row["model_id"], row["tool_call"]): row["n"] for row in rows}

        ledger = Ledger(type("App", (), {"db": db}))

        def from_totals(when):
            counts = {}
            for model_id, entry in ledger.tool_call_quality(self.user_id, now=when).items():
                counts[(model_id, "valid")] = entry["valid_count"]
                counts.update({(model_id, category): n for category, n in entry["error_categories"].items()})
            return {key: n for key, n in counts.items() if n}

        # Windows starting on an hour, just before and after it, and on the seeded rows themselves.
        hour = (edge // 3600) * 3600 + TOOL_QUALITY_WINDOW_S
        for when in (now, now + 1, now - 1, now + 119, now + 121, now - 119, now - 121, hour, hour - 1, hour + 1,
                     now - 30 * 86400, now + 30 * 86400):
            self.assertEqual(from_totals(when), scanned(when), when)

        expected = {"gamma": (3, 2, {"wrong_type": 1}), "alpha": (1, 1, {})}

        def quality_over_http():
            catalog = self.get("v1/router/catalog")["tool_call_quality"]
            return {model_id: (entry["sample_count"], entry["valid_count"], entry["error_categories"])
                    for model_id, entry in catalog.items()}

        self.assertEqual(quality_over_http(), expected)
        db.release_thread()
        # A ledger written before the totals existed: they are counted once from its rows.
        self.relay.stop()
        with sqlite3.connect(self.relay.db_path) as conn:
            conn.execute("DROP TABLE router_tool_calls_hourly")
        self.relay_with()
        self.assertEqual(quality_over_http(), expected)
        self.relay.stop()
        self.relay_with()
        self.assertEqual(quality_over_http(), expected)
        self.seed(model_id="alpha", provider="p", tool_call="bad_json", at=now)
        self.assertEqual(quality_over_http(), dict(expected, alpha=(2, 1, {"bad_json": 1})))

    def test_model_performance_from_totals_equals_the_ledger_rows(self):
        self.relay_with()
        now = int(time.time())
        db = Database(self.relay.db_path)
        self.addCleanup(db.release_thread)
        window = PERFORMANCE_WINDOW_S

        def percentiles(values):
            ordered = sorted(values)
            return {name: float(ordered[max(1, math.ceil(fraction * len(ordered))) - 1])
                    for name, fraction in (("p50", 0.5), ("p75", 0.75), ("p90", 0.9), ("p99", 0.99))}

        def scanned(when):
            rows = db.query(
                "SELECT model_id, latency_ms, output_tokens FROM router_generations WHERE user_id = ? "
                "AND created_epoch >= ? AND status = 'succeeded' AND model_id IS NOT NULL AND cache_hit = 0",
                (self.user_id, when - window))
            samples = {}
            for row in rows:
                latency = max(1, row["latency_ms"])
                entry = samples.setdefault(row["model_id"], ([], []))
                entry[0].append(latency)
                entry[1].append(row["output_tokens"] * 1000.0 / latency)
            return {model_id: {"sample_count": len(latencies), "window_seconds": window,
                               "latency_ms": percentiles(latencies), "throughput_tps": percentiles(throughputs)}
                    for model_id, (latencies, throughputs) in samples.items()}

        ledger = Ledger(type("App", (), {"db": db}))
        # Windows that start on a second, a ten and a minute, and just before and after them.
        minute = (now - window) // 60 * 60 + 60 + window
        whens = sorted({now + d for d in (-40, -1, 0, 1, 9, 10, 11, 59, 60, 61, 150, 299, 300, 301)}
                       | {minute + d for d in (-11, -10, -9, -1, 0, 1, 10)})

        # (what the step adds, the rows: lane, latency, output tokens, seconds before now, other fields)
        steps = [
            ("nothing", []),
            ("rows in and out of the window, several lanes", [
                ("alpha", 100, 100, 0, {}), ("alpha", 200, 100, 10, {}), ("alpha", 300, 100, 100, {}),
                ("alpha", 300, 100, 101, {}), ("alpha", 400, 100, 299, {}), ("alpha", 1000, 100, 300, {}),
                ("beta", 50, 10, 301, {}), ("beta", 80, 10, 59, {}), ("beta", 8000, 2, 60, {}),
                ("gamma", 70, 0, 5, {}),                                  # no output: throughput zero
                ("alpha", 5, 100, 0, {"status": "failed"}),               # not served
                ("alpha", 5, 100, 0, {"cache_hit": True}),                # not measured
                ("delta", 5, 100, 400, {})]),                              # long gone
            ("a burst of a lane at one moment", [("beta", 120, 7, 30, {})] * 40),
        ]
        for name, rows in steps:
            for model_id, latency, output_tokens, ago, extra in rows:
                self.seed(model_id=model_id, provider="p", latency_ms=latency, output_tokens=output_tokens,
                          at=now - ago, **extra)
            for when in whens:
                self.assertEqual(ledger.model_performance(self.user_id, now=when), scanned(when), (name, when))

        # Many different values in each bin: every figure within a bin's width of the exact one.
        for latency in range(200, 400):
            self.seed(model_id="omega", provider="p", latency_ms=latency, output_tokens=latency * 3 % 997, at=now)
        for when in (now, now + 299):
            measured, exact = ledger.model_performance(self.user_id, now=when), scanned(when)
            self.assertEqual(measured.keys(), exact.keys())
            for model_id, entry in exact.items():
                self.assertEqual(measured[model_id]["sample_count"], entry["sample_count"])
                for kind in ("latency_ms", "throughput_tps"):
                    for rank, value in entry[kind].items():
                        self.assertLessEqual(abs(measured[model_id][kind][rank] - value),
                                             value * (PERFORMANCE_BIN_RATIO - 1), (model_id, kind, rank))

        # A ledger written before the totals existed: its window is counted once from its rows.
        db.release_thread()
        self.relay.stop()
        with sqlite3.connect(self.relay.db_path) as conn:
            conn.execute("DROP TABLE router_performance_totals")
        self.relay_with()
        when = int(time.time())
        self.assertEqual(ledger.model_performance(self.user_id, now=when), scanned(when))
        self.assertEqual(sorted(self.get("v1/router/catalog")["model_performance"]), sorted(scanned(when)))

    def test_measurements_take_in_generations_written_after_a_first_read(self):
        self.relay_with()
        now = time.time()
        for latency in (100, 200):
            self.seed(model_id="alpha", provider="alphaco", output_tokens=100, latency_ms=latency)
        self.assertEqual(self.get("v1/router/catalog")["model_performance"]["alpha"]["sample_count"], 2)
        for latency in (300, 400, 1000):
            self.seed(model_id="alpha", provider="alphaco", output_tokens=100, latency_ms=latency)
        self.seed(model_id="alpha", provider="alphaco", status="failed", latency_ms=5)  # not served
        self.seed(model_id="alpha", provider="alphaco", cache_hit=True, latency_ms=5)  # not measured
        self.seed(model_id="alpha", provider="alphaco", latency_ms=5, at=now - 301)  # outside five minutes
        self.seed(model_id="beta", provider="betaco", output_tokens=10, latency_ms=50)
        performance = self.get("v1/router/catalog")["model_performance"]
        self.assertEqual(sorted(performance), ["alpha", "beta"])
        self.assertEqual(performance["alpha"]["sample_count"], 5)
        self.assertEqual(performance["alpha"]["latency_ms"], {"p50": 300, "p75": 400, "p90": 1000, "p99": 1000})
        self.assertEqual(performance["beta"]["latency_ms"]["p50"], 50)

    def test_offline_demo_lane(self):
        self.relay_with(lanes=None, credentials={}, TESK_RELAY_DEMO_LANE="1")
        catalog = self.get("v1/router/catalog")
        demo = [m for m in catalog["models"] if m["channel"] == "api"]
        self.assertEqual([(m["id"], m["available"]) for m in demo], [("offline-demo", True)])
        self.assertEqual(catalog["adapters"][0]["data_policy"], "zdr")
        answer = self.complete(tools=[SAMPLE_TOOL])
        self.assertEqual(answer["model"], "offline-demo")
        self.assertGreater(answer["usage"]["cost_usd"], 0)
        self.assertEqual(self.get("v1/router/catalog")["tool_call_quality"]["offline-demo"]["valid_count"], 1)


class BudgetTest(RouterTestCase):
    def test_budgets_upsert_and_check(self):
        self.relay_with(lanes=None)
        first = self.post("v1/router/budgets", {"period": "monthly", "limit_usd": 25})
        assert_shape(self, first, ROUTER_BUDGET)
        self.assertEqual((first["spent_usd"], first["remaining_usd"], first["utilization"]), (0, 25, 0))
        self.assertNotIn("project_id", {k for k, v in first.items() if v is not None})
        self.post("v1/router/budgets", {"period": "monthly", "limit_usd": 30})
        self.post("v1/router/budgets", {"period": "weekly", "limit_usd": 10})
        project = self.post("v1/projects", {"name": "p", "root_path": "/tmp/p"})
        self.post("v1/router/budgets", {"period": "daily", "limit_usd": 5, "project_id": project["id"]})
        budgets = self.get("v1/router/budgets")
        assert_shape(self, budgets, [ROUTER_BUDGET])
        self.assertEqual([(b["project_id"], b["period"], b["limit_usd"]) for b in budgets],
                         [(None, "weekly", 10), (None, "monthly", 30), (project["id"], "daily", 5)])
        for bad, status in (({"period": "yearly", "limit_usd": 5}, 400), ({"period": "daily", "limit_usd": 0}, 400),
                            ({"period": "daily", "limit_usd": -1}, 400), ({"period": "daily"}, 400),
                            ({"period": "daily", "limit_usd": 5, "project_id": "prj_nobody"}, 404)):
            with self.subTest(bad=bad):
                self.post("v1/router/budgets", bad, status)
        status, answer, _ = self.relay.request("POST", "v1/router/budgets", token=self.token,
                                               raw=b'{"period": "daily", "limit_usd": 1e999}')
        self.assert_envelope(status, answer, 400)

    def test_spent_is_exact_per_period_and_remaining_never_negative(self):
        self.relay_with(lanes=None)
        project = self.post("v1/projects", {"name": "p", "root_path": "/tmp/p"})
        long_ago = time.time() - 400 * 86400
        for _ in range(10):  # a float sum of these gives 0.9999999999999999
            self.seed(cost_nanos=usd_to_nanos(0.1), model_id="m", provider="p")
        self.seed(cost_nanos=usd_to_nanos(2.25), at=long_ago)
        self.seed(cost_nanos=usd_to_nanos(0.5), project_id=project["id"], at=long_ago)
        for period in BUDGET_PERIODS:
            self.post("v1/router/budgets", {"period": period, "limit_usd": 1})
        self.post("v1/router/budgets", {"period": "lifetime", "limit_usd": 0.25, "project_id": project["id"]})
        self.post("v1/router/budgets", {"period": "daily", "limit_usd": 0.25, "project_id": project["id"]})
        spent = {(b["project_id"], b["period"]): b for b in self.get("v1/router/budgets")}
        for period in ("daily", "weekly", "monthly"):
            self.assertEqual(spent[(None, period)]["spent_usd"], 1.0)
            self.assertEqual(spent[(None, period)]["remaining_usd"], 0)
        lifetime = spent[(None, "lifetime")]
        self.assertEqual((lifetime["spent_usd"], lifetime["remaining_usd"], lifetime["utilization"]), (3.75, 0, 3.75))
        project_lifetime = spent[(project["id"], "lifetime")]
        self.assertEqual((project_lifetime["spent_usd"], project_lifetime["remaining_usd"]), (0.5, 0))
        self.assertEqual(project_lifetime["utilization"], 2.0)
        self.assertEqual(spent[(project["id"], "daily")]["spent_usd"], 0)
        self.assertEqual(self.get("v1/router/usage")["spend_usd"], 3.75)

    def test_period_starts(self):
        def at(text):
            return calendar.timegm(time.strptime(text, "%Y-%m-%d %H:%M:%S"))
        cases = [
            ("2026-12-14 00:00:00", {"daily": "2026-12-14", "weekly": "2026-12-14", "monthly": "2026-12-01"}),
            ("2026-12-20 23:59:59", {"daily": "2026-12-20", "weekly": "2026-12-14", "monthly": "2026-12-01"}),
            ("2027-01-01 12:00:00", {"daily": "2027-01-01", "weekly": "2026-12-28", "monthly": "2027-01-01"}),
            ("2024-02-29 08:00:00", {"daily": "2024-02-29", "weekly": "2024-02-26", "monthly": "2024-02-01"}),
        ]
        for moment, expected in cases:
            with self.subTest(moment=moment):
                for period, day in expected.items():
                    self.assertEqual(period_start_day(period, at(moment)), day)
                    self.assertEqual(datetime.date.fromisoformat(expected["weekly"]).isoweekday(), 1)
                self.assertIsNone(period_start_day("lifetime", at(moment)))

    def test_amounts_in_refusals_are_shown_to_their_last_digit(self):
        cases = [(1000, "$0.000001"), (400_000_000, "$0.40"), (620_000_000, "$0.62"), (12 * 10 ** 9, "$12.00"),
                 (0, "$0.00"), (1_234_567_891, "$1.234567891"), (-50_000_000, "-$0.05")]
        for nanos, text in cases:
            with self.subTest(nanos=nanos):
                self.assertEqual(usd_text(nanos), text)
        what = "this key's daily spend limit"
        self.assertEqual(spend_refusal(what, 10 ** 9, 600_000_000, 620_000_000),
                         "this request may cost up to $0.62, more than the $0.40 left of this key's daily spend "
                         "limit of $1.00 ($0.60 spent or held by requests in flight)")
        self.assertEqual(spend_refusal(what, 1000, 1000, 5),
                         "this key's daily spend limit of $0.000001 is reached: $0.000001 spent or held by "
                         "requests in flight")

    def test_budgets_block_an_attempt_and_a_fallback(self):
        self.relay_with(TESK_RELAY_FAIL_LANES="beta")
        # alpha may cost up to $0.00801 with 4000 output tokens; beta up to $0.0016.
        self.post("v1/router/budgets", {"period": "monthly", "limit_usd": 0.005})
        blocked = self.post("v1/complete", dict(COMPLETION, model="alpha"), 402)
        # Refused for the most the attempt may cost, with every amount to its last digit.
        self.assertIn("hard spend budget: this request may cost up to $0.008052,", blocked["error"]["message"])
        self.assertIn("more than the $0.005 left of the monthly account budget of $0.005", blocked["error"]["message"])

        self.set_policy(strategy="cost")  # beta, which fails upstream, then the fallback alpha
        self.post("v1/complete", COMPLETION, 402)
        newest = self.get("v1/router/generations")[0]
        self.assertEqual((newest["status"], newest["error_code"], newest["fell_back"]),
                         ("blocked", "budget_exceeded", False))
        self.assertEqual([(a["model_id"], a["status"]) for a in newest["attempts"]],
                         [("beta", "failed"), ("alpha", "blocked")])
        self.assertTrue(newest["zero_completion_insured"])

        # A project budget holds only that project's requests.
        self.post("v1/router/budgets", {"period": "monthly", "limit_usd": 100})
        project = self.post("v1/projects", {"name": "p", "root_path": "/tmp/p"})
        self.post("v1/router/budgets", {"period": "daily", "limit_usd": 0.005, "project_id": project["id"]})
        self.post("v1/complete", dict(COMPLETION, project_id=project["id"]), 402)
        served = self.post("v1/complete", COMPLETION)
        self.assertTrue(served["fell_back"])
        self.post("v1/complete", dict(COMPLETION, project_id="prj_nobody"), 404)
        budgets = {b["period"]: b for b in self.get("v1/router/budgets") if b["project_id"] is None}
        self.assertAlmostEqual(budgets["monthly"]["spent_usd"], served["usage"]["cost_usd"])


if __name__ == "__main__":
    unittest.main()
