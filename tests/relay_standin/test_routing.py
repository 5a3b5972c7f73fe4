"""The router: catalog, route preview for the command-line lanes, the
offline completion and the preset list."""

import json
import sys
import time
import unittest

sys.dont_write_bytecode = True

from relay_harness import GATEWAY_COMPLETION, ROUTER_CATALOG, ROUTE_DECISION, RelayTestCase, assert_shape, install_agents

LANES = [
    {
        "api_key_env": "FAST_API_KEY", "available": True, "capabilities": ["chat", "structured_output"],
        "context_window": 128000, "data_policy": "zdr", "display_name": "Fast", "endpoint": "https://api.fast.example/v1",
        "id": "fast-default", "input_cost_per_million": 0.5, "latency_ms": 400, "output_cost_per_million": 1.5,
        "protocol": "openai_chat", "provider": "fastco", "quality": 70, "routing_model": "fast",
        "service_tier": "default", "supported_parameters": ["response_format"], "upstream_model": "fast-1",
    },
    {
        "api_key_env": "SMART_API_KEY", "available": True, "capabilities": ["chat"], "context_window": 200000,
        "data_policy": "standard", "display_name": "Smart", "endpoint": "https://api.smart.example/v1/messages",
        "id": "smart", "input_cost_per_million": 3, "latency_ms": 1200, "output_cost_per_million": 15,
        "protocol": "anthropic_messages", "provider": "smartco", "quality": 95, "supported_parameters": [],
        "upstream_model": "smart-2",
    },
    {"id": "broken", "protocol": "carrier_pigeon"},
]

COMPLETION_INPUT = {"task": "reason", "input": "Plan the  refactor\nof the relay client.", "model": "auto",
                    "max_output_tokens": 4000}


class RoutingTest(RelayTestCase):
    def relay_with(self, lanes=None, credentials=None, **env):
        settings = dict(env)
        if lanes is not None:
            settings["ROUTER_MODELS_JSON"] = json.dumps(self.loopback_lanes(lanes),
                                                        separators=(",", ":")).replace("/", "\\/")
        settings.update(credentials or {})
        relay = self.start_relay(env=settings)
        return relay, relay.sign_in_locally()

    def test_catalog_without_api_lanes(self):
        relay, token = self.relay_with()
        status, catalog, _ = relay.request("GET", "v1/router/catalog", token=token)
        self.assertEqual(status, 200)
        assert_shape(self, catalog, ROUTER_CATALOG)
        self.assertEqual([(m["id"], m["channel"]) for m in catalog["models"]],
                         [("claude-subscription", "cli"), ("codex-subscription", "cli")])
        self.assertEqual([m["available"] for m in catalog["models"]], [False, False])
        self.assertEqual(catalog["adapters"], [])
        self.assertIn("anthropic-subscription", catalog["provider_health"])

    def test_catalog_with_api_lanes(self):
        relay, token = self.relay_with(LANES, {"FAST_API_KEY": "sk-test"})
        install_agents(relay, "codex")
        catalog = relay.request("GET", "v1/router/catalog", token=token)[1]
        assert_shape(self, catalog, ROUTER_CATALOG)
        models = {m["id"]: m for m in catalog["models"]}
        self.assertEqual(list(models), ["claude-subscription", "codex-subscription", "fast-default", "smart"])
        self.assertTrue(models["codex-subscription"]["available"])
        self.assertTrue(models["fast-default"]["available"])
        self.assertFalse(models["smart"]["available"])  # no credential
        self.assertEqual(models["smart"]["routing_model"], "smart")
        self.assertEqual(models["smart"]["service_tier"], "default")
        self.assertEqual(models["fast-default"]["channel"], "api")
        adapters = {a["model_id"]: a for a in catalog["adapters"]}
        self.assertEqual(adapters["fast-default"]["protocol"], "openai_chat")
        self.assertEqual(adapters["fast-default"]["data_policy"], "zdr")
        self.assertTrue(adapters["fast-default"]["ready"])
        self.assertFalse(adapters["smart"]["ready"])
        self.assertNotIn("protocol_name", adapters["smart"])
        self.assertIn("skipping API lane 2", relay.stderr_text())
        self.assertNotIn("sk-test", relay.stderr_text() + relay.stdout_text)

    def test_preview_for_the_command_line_lanes(self):
        relay, token = self.relay_with()
        body = {"task": "code", "input_tokens": 100, "estimated_output_tokens": 4000, "channel": "cli"}
        status, answer, _ = relay.request("POST", "v1/router/preview", body, token=token)
        self.assert_envelope(status, answer, 503, "no execution lane")

        install_agents(relay, "claude", "codex")
        status, decision, _ = relay.request("POST", "v1/router/preview", body, token=token)
        self.assertEqual(status, 200, decision)
        assert_shape(self, decision, ROUTE_DECISION)
        self.assertEqual(decision["primary"]["model"]["id"], "claude-subscription")
        self.assertEqual([f["model"]["id"] for f in decision["fallbacks"]], ["codex-subscription"])

        # A failing Claude run lowers its provider's health and the router turns to Codex.
        relay.request("POST", "v1/router/health",
                      {"provider": "anthropic-subscription", "success": False, "latency_ms": 10}, token=token)
        decision = relay.request("POST", "v1/router/preview", body, token=token)[1]
        self.assertEqual(decision["primary"]["model"]["id"], "codex-subscription")

    def test_preview_rejects_what_it_cannot_serve(self):
        relay, token = self.relay_with()
        install_agents(relay, "codex")
        body = {"task": "code", "input_tokens": 1, "estimated_output_tokens": 4000, "channel": "cli"}
        decision = relay.request("POST", "v1/router/preview", body, token=token)[1]
        self.assertEqual(decision["primary"]["model"]["id"], "codex-subscription")
        self.assertEqual([r["model_id"] for r in decision["rejected"]], ["claude-subscription"])
        for bad in (dict(body, channel="satellite"), dict(body, input_tokens="1"), {"task": "code"}):
            with self.subTest(bad=bad):
                status, answer, _ = relay.request("POST", "v1/router/preview", bad, token=token)
                self.assert_envelope(status, answer, 400)

    def test_complete_without_api_lanes_is_unavailable(self):
        for lanes in (None, []):
            with self.subTest(lanes=lanes):
                relay, token = self.relay_with(lanes)
                status, answer, _ = relay.request("POST", "v1/complete", COMPLETION_INPUT, token=token)
                self.assert_envelope(status, answer, 503, "ROUTER_MODELS_JSON")
                relay.stop()

    def test_complete_without_a_credential_is_unavailable(self):
        relay, token = self.relay_with(LANES)
        status, answer, _ = relay.request("POST", "v1/complete", COMPLETION_INPUT, token=token)
        self.assert_envelope(status, answer, 503, "no API model lane is available")

    def test_complete_gives_a_deterministic_offline_answer(self):
        relay, token = self.relay_with(LANES, {"FAST_API_KEY": "k1", "SMART_API_KEY": "k2"})
        # Balanced: the far cheaper and faster lane wins over a better one.
        balanced = relay.request("POST", "v1/complete", COMPLETION_INPUT, token=token)[1]
        self.assertEqual(balanced["model"], "fast-default")
        policy = {"strategy": "quality", "fallback_enabled": True, "max_fallbacks": 2, "allowed_providers": []}
        self.assertEqual(relay.request("POST", "v1/router/policy", policy, token=token)[0], 200)
        status, first, _ = relay.request("POST", "v1/complete", COMPLETION_INPUT, token=token)
        self.assertEqual(status, 200, first)
        assert_shape(self, first, GATEWAY_COMPLETION)
        self.assertEqual(first["model"], "smart")  # the higher quality lane
        self.assertEqual(first["upstream_model"], "smart-2")
        self.assertIn("Plan the refactor of the relay client.", first["output"])
        second = relay.request("POST", "v1/complete", COMPLETION_INPUT, token=token)[1]
        self.assertEqual(second["output"], first["output"])
        self.assertNotEqual(second["id"], first["id"])

        chosen = relay.request("POST", "v1/complete", dict(COMPLETION_INPUT, model="fast"), token=token)[1]
        self.assertEqual(chosen["model"], "fast-default")
        short = relay.request("POST", "v1/complete", dict(COMPLETION_INPUT, max_output_tokens=5), token=token)[1]
        self.assertLessEqual(len(short["output"]), 20)

        for body, expected in ((dict(COMPLETION_INPUT, model="nonexistent"), 404),
                               (dict(COMPLETION_INPUT, preset="missing"), 404),
                               ({"task": "reason", "input": "x"}, 400),
                               (dict(COMPLETION_INPUT, max_output_tokens=0), 400)):
            with self.subTest(body=body):
                status, answer, _ = relay.request("POST", "v1/complete", body, token=token)
                self.assert_envelope(status, answer, expected)

    def test_complete_waits_the_configured_delay_and_survives_a_cancel(self):
        relay, token = self.relay_with(LANES, {"FAST_API_KEY": "k"}, TESK_RELAY_COMPLETE_DELAY_MS="800")
        # A client that gives up half way.
        conn = relay.connection()
        conn.request("POST", "/v1/complete", body=json.dumps(COMPLETION_INPUT),
                     headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
        time.sleep(0.2)
        conn.close()

        began = time.monotonic()
        status, answer, _ = relay.request("POST", "v1/complete", COMPLETION_INPUT, token=token)
        self.assertEqual(status, 200, answer)
        self.assertGreaterEqual(time.monotonic() - began, 0.8)
        self.assertGreaterEqual(answer["latency_ms"], 800)
        self.assertNotIn("internal error", relay.stderr_text())

    def test_presets_list_is_empty(self):
        relay, token = self.relay_with()
        status, answer, _ = relay.request("GET", "v1/presets", token=token)
        self.assertEqual((status, answer), (200, {"data": []}))


if __name__ == "__main__":
    unittest.main()
