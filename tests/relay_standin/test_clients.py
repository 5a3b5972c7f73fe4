"""The official OpenAI and Anthropic client libraries (tests/clients, run
with node) against the gateway, configured with the base URLs the keys sheet
shows, served by a lane of each provider protocol on a loopback provider: the
model list, a plain request, a stream that arrives in pieces, a tool call, and
errors that land in the libraries' own error classes (401, and 429 retried
after Retry-After). The OpenAI library also asks an Anthropic lane for
structured output, both ways and streamed, and gets the JSON as its text;
previous_response_id is a 400 naming it. The Anthropic library asks a lane of
each protocol for structured output in output_config.format, parsed, streamed
and plain, and gets the JSON as its text.

The sheet's base URLs come from the desktop's own snippet code through the
gateway_snippets program that ctest names in GATEWAY_SNIPPETS; run by hand
without it, the test applies the same rule itself and says so. Missing node
or client libraries fail the test: scripts/setup installs them."""

import json
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True

from fake_upstream import Reply
from relay_harness import RelayTestCase

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENTS = os.path.normpath(os.path.join(HERE, "..", "clients"))
SCRIPT = os.path.join(CLIENTS, "check_gateway.mjs")
PROTOCOLS = ("openai_chat", "openai_responses", "anthropic_messages")
NODE_TIMEOUT_S = 90


def lane(lane_id, protocol):
    return {"id": lane_id, "provider": "prov-" + lane_id, "display_name": lane_id, "capabilities": ["chat", "tools"],
            "context_window": 100000, "latency_ms": 100, "input_cost_per_million": 3.0,
            "output_cost_per_million": 15.0, "quality": 80, "protocol": protocol,
            "endpoint": "https://unused.example/v1", "api_key_env": "KEY_" + lane_id.upper().replace("-", "_"),
            "upstream_model": lane_id + "-up", "data_policy": "standard", "supported_parameters": [],
            "available": True}


LANES = [lane(protocol.replace("_", "-"), protocol) for protocol in PROTOCOLS] + [
    lane("anthropic-plain", "anthropic_messages"), lane("limited", "openai_chat")]
# The Anthropic lane declares structured output; the other lanes do not.
LANES[2]["capabilities"].append("structured_output")
UNSTRUCTURED = [LANES[0]["id"], LANES[1]["id"], LANES[3]["id"]]
# The properties of the schema the libraries ask structured output with.
WEATHER_PROPERTIES = {"city": {"type": "string"}}


def sheet_base_urls(relay_url):
    """(OpenAI base URL, Anthropic base URL) as the keys sheet's snippets show them."""
    tool = os.environ.get("GATEWAY_SNIPPETS")
    if tool:
        out = subprocess.run([tool, relay_url], capture_output=True, text=True, timeout=30, check=True).stdout
        snippets = json.loads(out)
        return tuple(re.search(r'base_url="([^"]*)"', snippets[name]).group(1) for name in ("openai", "anthropic"))
    # The sheet's rule: "v1" resolved against the relay URL; the Anthropic client is given the root.
    print("GATEWAY_SNIPPETS is not set: using the keys sheet's rule for the base URLs", file=sys.stderr)
    base = relay_url.rstrip("/") + "/v1"
    return base, base[:-len("/v1")]


class OfficialClientsTest(RelayTestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = shutil.which("node")
        missing = [path for path in ("openai", os.path.join("@anthropic-ai", "sdk"))
                   if not os.path.isdir(os.path.join(CLIENTS, "node_modules", path))]
        if cls.node is None or missing:
            raise AssertionError("the client libraries are not installed (node: %s, missing: %s); run scripts/setup"
                                 % (cls.node, ", ".join(missing) or "none"))

    def setUp(self):
        super().setUp()
        self.lanes = self.loopback_lanes(LANES)
        self.limited_path = self.lanes[-1]["endpoint"].split(str(self.upstream.port), 1)[1]
        self.upstream.script(self.limited_path, Reply(status=429, error_message="slow down", retry_after=1))
        env = {"ROUTER_MODELS_JSON": json.dumps(self.lanes)}
        env.update({l["api_key_env"]: "sk-upstream-" + l["id"] for l in LANES})
        self.relay = self.start_relay(env=env)
        token = self.relay.sign_in_locally()
        status, created, _ = self.relay.request("POST", "v1/router/api-keys", {
            "name": "sdk", "reset_interval": "lifetime", "content_filters": []}, token=token)
        self.assertEqual(status, 201, created)
        self.key = created["key"]
        self.openai_base, self.anthropic_base = sheet_base_urls("http://127.0.0.1:%d/" % self.relay.port)

    def run_library(self, library, base_url):
        config = {"base_url": base_url, "key": self.key, "models": [l["id"] for l in LANES[:3]],
                  "limited": "limited", "structured": LANES[2]["id"], "unstructured": UNSTRUCTURED}
        done = subprocess.run([self.node, SCRIPT, library], cwd=CLIENTS, capture_output=True, text=True,
                              timeout=NODE_TIMEOUT_S, env=dict(os.environ, GATEWAY_CHECK=json.dumps(config)))
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def value(self, outcome, what):
        self.assertTrue(outcome["ok"], "%s: %s" % (what, outcome.get("error")))
        return outcome["value"]

    def check_common(self, result, protocol_stop, tool_stop):
        self.assertEqual(sorted(self.value(result["models"], "models")), sorted(l["id"] for l in LANES))
        for lane_id, seen in result["lanes"].items():
            with self.subTest(lane=lane_id):
                plain = self.value(seen["plain"], "plain")
                self.assertEqual(plain["text"], "Answer from %s-up: say hello to the gateway" % lane_id)
                self.assertEqual(plain["finish"], protocol_stop)
                streamed = self.value(seen["stream"], "stream")
                self.assertGreater(len(streamed["pieces"]), 1, streamed)
                self.assertEqual("".join(streamed["pieces"]), plain["text"])
                self.assertEqual(streamed["finish"], protocol_stop)
                self.assertTrue(streamed["usage"], streamed)
                tools = self.value(seen["tools"], "tools")
                self.assertEqual((tools["name"], tools["arguments"], tools["finish"]),
                                 ("get_weather", {"city": "value"}, tool_stop))
        self.assertEqual((result["bad_key"]["ok"], result["bad_key"]["error"]["status"],
                          result["bad_key"]["error"]["is_expected_class"]), (False, 401, True), result["bad_key"])
        limited = result["rate_limited"]
        self.assertEqual((limited["ok"], limited["error"]["status"], limited["error"]["is_expected_class"],
                          limited["error"]["retry_after"]), (False, 429, True, "1"), limited)

    def test_the_openai_library(self):
        self.assertTrue(self.openai_base.endswith("/v1"), self.openai_base)
        result = self.run_library("openai", self.openai_base)
        self.check_common(result, "stop", "tool_calls")
        for lane_id, seen in result["lanes"].items():
            with self.subTest(lane=lane_id):
                self.assertEqual(self.value(seen["responses"], "responses")["text"],
                                 "Answer from %s-up: say hello to the gateway" % lane_id)
                streamed = self.value(seen["responses_stream"], "responses stream")
                self.assertGreater(len(streamed["pieces"]), 1, streamed)
                self.assertTrue(streamed["completed"])
        # The library tried again after the Retry-After the relay passed on.
        self.assertEqual(len(self.upstream.requests_to(self.limited_path)), 2)
        for way, seen in result["structured"].items():
            with self.subTest(structured=way):
                self.assertEqual(self.value(seen, way)["value"], {"city": "value"})
                self.assertIn(self.value(seen, way)["finish"], ("stop", "completed"))
        # Lanes without the capability: a JSON schema reaches each in its protocol's own field; a bare JSON
        # object, which the Anthropic protocol has no field for, is a 400 naming the parameter.
        for lane_id, seen in result["unstructured"].items():
            for way in ("chat", "chat_stream", "responses", "responses_stream"):
                with self.subTest(lane=lane_id, structured=way):
                    self.assertEqual(self.value(seen[way], way)["value"], {"city": "value"})
                    self.assertIn(self.value(seen[way], way)["finish"], ("stop", "completed"))
            with self.subTest(lane=lane_id, structured="json_object"):
                if lane_id == LANES[3]["id"]:
                    refused = seen["json_object"]
                    self.assertEqual((refused["ok"], refused["error"]["status"], refused["error"]["is_expected_class"],
                                      refused["error"]["param"]), (False, 400, True, "response_format"), refused)
                else:
                    self.assertEqual(self.value(seen["json_object"], "json_object")["value"], {})
        self.assertEqual(sorted(result["unstructured"]), sorted(UNSTRUCTURED))
        refused = result["previous_response"]
        self.assertEqual((refused["ok"], refused["error"]["status"], refused["error"]["is_expected_class"],
                          refused["error"]["param"]), (False, 400, True, "previous_response_id"), refused)

    def test_the_anthropic_library(self):
        self.assertFalse(self.anthropic_base.endswith("/v1"), self.anthropic_base)
        result = self.run_library("anthropic", self.anthropic_base)
        self.check_common(result, "end_turn", "tool_use")
        self.assertEqual(len(self.upstream.requests_to(self.limited_path)), 2)
        # output_config.format reaches a lane of each protocol, declaring structured output or not, and the
        # JSON comes back as the answer's text, which the library parses; only the lane that gives structured
        # output as a tool's input refuses a schema that is not an object, naming the parameter.
        self.assertEqual(sorted(result["structured"]), sorted([LANES[2]["id"]] + UNSTRUCTURED))
        for lane_id, seen in result["structured"].items():
            for way in ("parse", "stream", "create"):
                with self.subTest(lane=lane_id, structured=way):
                    self.assertEqual(self.value(seen[way], way), {"value": {"city": "value"}, "finish": "end_turn"})
            with self.subTest(lane=lane_id, structured="array"):
                if lane_id == LANES[2]["id"]:
                    refused = seen["array"]
                    self.assertEqual((refused["ok"], refused["error"]["status"], refused["error"]["is_expected_class"]),
                                     (False, 400, True), refused)
                    self.assertIn("output_config.format: ", refused["error"]["message"])
                else:
                    self.assertEqual(self.value(seen["array"], "array"), {"finish": "end_turn"})
        # Each lane was sent the schema in its protocol's own field (the declaring lane: as the tool it must call).
        sent = {l["id"]: self.upstream.requests_to(l["endpoint"].split(str(self.upstream.port), 1)[1])
                for l in self.lanes}
        carried = {"openai-chat": lambda b: b["response_format"]["json_schema"]["schema"],
                   "openai-responses": lambda b: b["text"]["format"]["schema"],
                   "anthropic-plain": lambda b: b["output_config"]["format"]["schema"],
                   "anthropic-messages": lambda b: b["tools"][-1]["input_schema"]}
        for lane_id, schema_of in carried.items():
            with self.subTest(lane=lane_id, sent="schema"):
                schemas = [schema_of(r["body"]) for r in sent[lane_id] if "weather where?" in json.dumps(r["body"])]
                self.assertEqual(len(schemas), 4 if lane_id != LANES[2]["id"] else 3)
                self.assertTrue(all(s["properties"] == WEATHER_PROPERTIES for s in schemas[:3]), schemas)


if __name__ == "__main__":
    unittest.main()
