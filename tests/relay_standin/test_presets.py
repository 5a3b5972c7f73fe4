"""Agent presets: capture, designate (roll back), delete and list, and a completion through a
preset, through the relay's HTTP API."""

import sys
import unittest

sys.dont_write_bytecode = True

from relay_harness import RelayTestCase
from test_routing import COMPLETION_INPUT, LANES

KEYS = {"FAST_API_KEY": "k1", "SMART_API_KEY": "k2"}


def capture(model="fast", **extra):
    body = {"model": model, "models": [model], "service_tier": "default",
            "messages": [{"role": "system", "content": "Review carefully."}], "orvanta_clear_fields": []}
    body.update(extra)
    return body


class PresetsTest(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.relay = self.start_relay(env=dict(KEYS, ROUTER_MODELS_JSON=__import__("json").dumps(self.loopback_lanes(LANES))))
        self.token = self.relay.sign_in_locally()

    def call(self, method, path, body=None, expected=200):
        status, answer, _ = self.relay.request(method, path, body, token=self.token)
        self.assertEqual(status, expected, answer)
        return answer

    def only(self):
        presets = self.call("GET", "v1/presets")["data"]
        self.assertEqual(len(presets), 1)
        return presets[0]

    def assert_consistent(self, preset):
        numbers = [v["version"] for v in preset["versions"]]
        self.assertEqual(numbers, sorted(numbers, reverse=True))  # newest first
        designated = [v for v in preset["versions"] if v["id"] == preset["designated_version_id"]]
        self.assertEqual(designated, [preset["designated_version"]])

    def test_capture_merges_clears_designates_and_rolls_back(self):
        first = self.call("POST", "v1/presets/code-reviewer/chat/completions",
                          capture(max_tokens=4096, temperature=0.2, provider={"sort": "price"},
                                  plugins=[{"id": "context-compression", "enabled": True}],
                                  response_format={"type": "json_schema", "json_schema": {"name": "r"}}))["data"]
        self.assertEqual((first["slug"], first["designated_version"]["version"]), ("code-reviewer", 1))
        config = first["designated_version"]["config"]
        self.assertEqual(config["max_output_tokens"], 4096)
        self.assertEqual(config["provider"], {"sort": "price"})
        self.assertEqual(config["response_format"]["json_schema"], {"name": "r"})

        # A new version from version 1: the cleared fields go, the omitted ones stay.
        second = self.call("POST", "v1/presets/code-reviewer/chat/completions",
                           capture(model="smart", models=["smart", "fast"], orvanta_base_version=1,
                                   messages=[{"role": "system", "content": "Be terse."}],
                                   orvanta_clear_fields=["temperature", "provider.sort"]))["data"]
        self.assert_consistent(second)
        self.assertEqual([v["version"] for v in second["versions"]], [2, 1])
        config = second["designated_version"]["config"]
        self.assertEqual(config["models"], ["smart", "fast"])
        self.assertEqual(config["max_output_tokens"], 4096)
        self.assertNotIn("temperature", config)
        self.assertNotIn("provider", config)
        self.assertEqual(config["response_format"]["json_schema"], {"name": "r"})
        self.assertEqual(second["designated_version"]["system_prompt"], "Be terse.")

        # Roll back to version 1, then list: the designation and the badge agree.
        self.call("POST", "v1/presets/code-reviewer/versions/1/designate", {})
        listed = self.only()
        self.assert_consistent(listed)
        self.assertEqual(listed["designated_version"]["version"], 1)
        self.assertEqual(listed["designated_version"]["config"]["temperature"], 0.2)

        # A capture without a base version starts from the designated one (now 1).
        third = self.call("POST", "v1/presets/code-reviewer/chat/completions",
                          capture(orvanta_clear_fields=["plugins"]))["data"]
        self.assertEqual(third["designated_version"]["version"], 3)
        self.assertEqual(third["designated_version"]["config"]["temperature"], 0.2)
        self.assertNotIn("plugins", third["designated_version"]["config"])

    def test_refusals(self):
        self.call("POST", "v1/presets/p1/chat/completions", capture())
        cases = [
            ("POST", "v1/presets/Bad.Slug/chat/completions", capture(), 400),
            ("POST", "v1/presets/-lead/chat/completions", capture(), 400),
            ("POST", "v1/presets/" + "a" * 65 + "/chat/completions", capture(), 400),
            ("POST", "v1/presets/p2/chat/completions", {"messages": []}, 400),
            ("POST", "v1/presets/p1/chat/completions", capture(orvanta_base_version=7), 404),
            ("POST", "v1/presets/p1/chat/completions", capture(orvanta_clear_fields=["messages"]), 400),
            ("POST", "v1/presets/p1/chat/completions", capture(temperature="hot"), 400),
            ("POST", "v1/presets/p1/versions/9/designate", {}, 404),
            ("POST", "v1/presets/nope/versions/1/designate", {}, 404),
            ("DELETE", "v1/presets/nope", None, 404),
        ]
        for method, path, body, expected in cases:
            with self.subTest(path=path, body=body):
                status, answer, _ = self.relay.request(method, path, body, token=self.token)
                self.assert_envelope(status, answer, expected)
        self.assertEqual(self.only()["designated_version"]["version"], 1)
        self.call("POST", "v1/presets/" + "a" * 64 + "/chat/completions", capture())

    def test_delete_removes_every_version(self):
        self.call("POST", "v1/presets/planner/chat/completions", capture())
        self.call("POST", "v1/presets/planner/chat/completions", capture(orvanta_base_version=1))
        self.call("DELETE", "v1/presets/planner")
        self.assertEqual(self.call("GET", "v1/presets")["data"], [])
        # The slug starts over at version 1.
        again = self.call("POST", "v1/presets/planner/chat/completions", capture())["data"]
        self.assertEqual([v["version"] for v in again["versions"]], [1])

    def test_completion_through_a_preset(self):
        self.call("POST", "v1/presets/reviewer/chat/completions",
                  capture(model="smart", models=["smart", "fast"]))
        answer = self.call("POST", "v1/complete", dict(COMPLETION_INPUT, model=None, preset="reviewer"))
        self.assertEqual(answer["model"], "smart")  # the preset's primary, not the policy's pick
        # The designated version decides: roll forward to a fast-only version.
        self.call("POST", "v1/presets/reviewer/chat/completions", capture(model="fast", models=["fast"]))
        answer = self.call("POST", "v1/complete", dict(COMPLETION_INPUT, model=None, preset="@preset/reviewer"))
        self.assertEqual(answer["model"], "fast-default")
        status, answer, _ = self.relay.request("POST", "v1/complete", dict(COMPLETION_INPUT, preset="missing"),
                                               token=self.token)
        self.assert_envelope(status, answer, 404)


if __name__ == "__main__":
    unittest.main()
