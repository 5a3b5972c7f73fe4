"""Provider lanes: the relay's own check of ROUTER_MODELS_JSON, the parameters
each adapter takes, the credentials it reads, and the one-token probe against
a fake upstream on loopback."""

import base64
import copy
import http.server
import io
import json
import os
import sys
import textwrap
import threading
import unittest
from urllib.parse import quote

sys.dont_write_bytecode = True

from relay_harness import RELAY_DIR, ROUTER_CATALOG, RelayTestCase, assert_shape

sys.path.insert(0, RELAY_DIR)
from relay.gateway.routing import providers  # noqa: E402

PROBE_RESULT = {"ok": bool, "generation_id": str, "model": str, "provider": str, "latency_ms": int,
                "cost_usd": float}

SECRET = "sk-live-0123456789abcdefXYZ"

BASE_LANE = {
    "api_key_env": "ACME_API_KEY", "available": True, "capabilities": ["reasoning"], "context_window": 128000,
    "data_policy": "standard", "display_name": "Acme", "endpoint": "https://api.acme.example/v1/chat/completions",
    "id": "acme/model-a", "input_cost_per_million": 1.25, "latency_ms": 400, "output_cost_per_million": 10.0,
    "protocol": "openai_chat", "provider": "acme", "quality": 80, "supported_parameters": [],
    "upstream_model": "model-a-2026",
}


def lane_with(**changes):
    lane = copy.deepcopy(BASE_LANE)
    for key, value in changes.items():
        if value is KeyError:
            lane.pop(key, None)
        else:
            lane[key] = value
    return lane


def models_json(lanes):
    # As the desktop writes it: compact, keys sorted, "/" escaped.
    return json.dumps(lanes, separators=(",", ":"), sort_keys=True).replace("/", "\\/")


REQUIRED = "Lane id, client model, provider, display name, and upstream model are required."
TIER = "Service tier must be default, flex, or priority."
ENDPOINT = "Endpoint must be an absolute HTTP(S) URL."
HTTPS = "Provider endpoints must use HTTPS unless they are loopback-only."
NAME = "Credential environment name is invalid."
RESERVED = "Credential environment name is reserved for the relay's own settings."
SIZES = "Context window must be positive and latency cannot be negative."
PRICES = "Model prices must be finite and non-negative."
QUALITY = "Quality must be between 0 and 100."
POLICY = "Data policy must be standard or zdr."


class LaneRulesTest(unittest.TestCase):
    CASES = [
        # (what, changes, expected message or None)
        ("well formed", {}, None),
        ("routing model absent, id stands in", {"routing_model": KeyError}, None),
        ("routing model present but empty", {"routing_model": ""}, REQUIRED),
        ("display name only blanks and a line break", {"display_name": "  \n"}, REQUIRED),
        ("blank upstream model", {"upstream_model": " "}, REQUIRED),
        ("tier absent", {"service_tier": KeyError}, None),
        ("tier flex", {"service_tier": "flex"}, None),
        ("tier with a capital", {"service_tier": "Priority"}, TIER),
        ("tier with a blank", {"service_tier": "flex "}, TIER),
        ("http on 127.0.0.1 with port and path", {"endpoint": "http://127.0.0.1:9999/v1/x"}, None),
        ("http on LOCALHOST", {"endpoint": "http://LOCALHOST/v1"}, None),
        ("http on [::1]", {"endpoint": "http://[::1]:8080/v1"}, None),
        ("HTTPS in capitals", {"endpoint": "HTTPS://api.acme.example/v1"}, None),
        ("http elsewhere", {"endpoint": "http://api.acme.example/v1"}, HTTPS),
        ("websocket on localhost", {"endpoint": "ws://localhost/v1"}, ENDPOINT),
        ("bare path", {"endpoint": "/v1/chat"}, ENDPOINT),
        ("file scheme", {"endpoint": "file:///etc/passwd"}, ENDPOINT),
        ("name of two characters", {"api_key_env": "AB"}, NAME),
        ("name of three characters", {"api_key_env": "AB_"}, None),
        ("name starting with a digit", {"api_key_env": "1ABC"}, NAME),
        ("name with a lower-case letter", {"api_key_env": "ACME_key"}, NAME),
        ("name with a hyphen", {"api_key_env": "ACME-KEY"}, NAME),
        ("name of 128 characters", {"api_key_env": "A" * 128}, None),
        ("name of 129 characters", {"api_key_env": "A" * 129}, NAME),
        ("name PATH", {"api_key_env": "PATH"}, RESERVED),
        ("name HOME", {"api_key_env": "HOME"}, RESERVED),
        ("name ROUTER_MODELS_JSON", {"api_key_env": "ROUTER_MODELS_JSON"}, RESERVED),
        ("a launch variable", {"api_key_env": "TESK_RELAY_PORT"}, RESERVED),
        ("a loader variable", {"api_key_env": "LD_PRELOAD"}, RESERVED),
        ("an interpreter variable", {"api_key_env": "PYTHONPATH"}, RESERVED),
        ("context window 0", {"context_window": 0}, SIZES),
        ("latency 0", {"latency_ms": 0}, None),
        ("latency -1", {"latency_ms": -1}, SIZES),
        ("price 0", {"input_cost_per_million": 0}, None),
        ("negative price", {"output_cost_per_million": -0.5}, PRICES),
        ("quality 0", {"quality": 0}, None),
        ("quality 100", {"quality": 100}, None),
        ("quality 101", {"quality": 101}, QUALITY),
        ("quality -1", {"quality": -1}, QUALITY),
        ("ZDR in capitals", {"data_policy": "ZDR"}, POLICY),
        ("rules 5 and 9 broken: rule 5 speaks", {"api_key_env": "x", "data_policy": "none"}, NAME),
    ]

    def test_rules(self):
        for what, changes, expected in self.CASES:
            with self.subTest(what):
                errors = io.StringIO()
                lanes = providers.parse_lanes(models_json([lane_with(**changes)]), stderr=errors)
                if expected is None:
                    self.assertEqual(len(lanes), 1, errors.getvalue())
                else:
                    self.assertEqual(lanes, [])
                    self.assertIn(expected, errors.getvalue())

    def test_structure(self):
        cases = [
            ("not JSON", "[{", "not valid JSON"),
            ("not a list", "{}", "not a list"),
            ("an element that is no object", "[1]", "not an object"),
            ("a missing key", models_json([lane_with(available=KeyError)]), "missing field 'available'"),
            ("a float where an integer belongs", models_json([lane_with(quality=80.5)]), "'quality'"),
            ("an unknown protocol", models_json([lane_with(protocol="OpenAI_Chat")]), "Protocol must be"),
            ("infinite price", '[%s]' % json.dumps(lane_with(input_cost_per_million=1e999)), "'input_cost_per_million'"),
        ]
        for what, text, note in cases:
            with self.subTest(what):
                errors = io.StringIO()
                self.assertEqual(providers.parse_lanes(text, stderr=errors), [])
                self.assertIn(note, errors.getvalue())

    def test_a_bad_lane_is_skipped_and_the_others_kept(self):
        errors = io.StringIO()
        lanes = providers.parse_lanes(models_json([
            lane_with(id="one"), lane_with(id="two", quality=500), lane_with(id="one", display_name="Again"),
            lane_with(id="three", routing_model=KeyError, service_tier=KeyError)]), stderr=errors)
        self.assertEqual([lane["id"] for lane in lanes], ["one", "three"])
        self.assertEqual(lanes[0]["display_name"], "Acme")
        self.assertEqual((lanes[1]["routing_model"], lanes[1]["service_tier"]), ("three", "default"))
        notes = errors.getvalue()
        self.assertIn("lane 1 of ROUTER_MODELS_JSON: " + QUALITY, notes)
        self.assertIn("lane 2 of ROUTER_MODELS_JSON: duplicate id", notes)
        self.assertNotIn("Acme", notes)

    def test_supported_parameters_follow_protocol_and_capabilities(self):
        cases = [
            ("openai_responses", [], [], ["max_tokens", "temperature", "top_p"]),
            ("openai_chat", ["structured_output"], [],
             ["frequency_penalty", "max_tokens", "presence_penalty", "response_format", "seed", "stop",
              "temperature", "top_p"]),
            ("anthropic_messages", ["structured_output", "tools", "reasoning", "vision"], [],
             ["max_tokens", "reasoning", "response_format", "stop", "temperature", "tool_choice", "tools",
              "top_k", "top_p"]),
            # What a lane declares itself is kept.
            ("openai_responses", [], ["logprobs", "top_p"], ["logprobs", "max_tokens", "temperature", "top_p"]),
        ]
        for protocol, capabilities, declared, expected in cases:
            with self.subTest(protocol=protocol, capabilities=capabilities):
                lanes = providers.parse_lanes(models_json([lane_with(
                    protocol=protocol, capabilities=capabilities, supported_parameters=declared)]))
                self.assertEqual(lanes[0]["supported_parameters"], expected)

    def test_credential(self):
        lane = {"api_key_env": "ACME_API_KEY"}
        cases = [
            ({}, None),
            ({"ACME_API_KEY": ""}, None),
            ({"ACME_API_KEY": "   "}, None),
            ({"ACME_API_KEY": " sk-1 "}, "sk-1"),
            ({"ACME_API_KEY": "sk-1\r\nX-Evil: 1"}, None),
            ({"ACME_API_KEY": "sk\x7f1"}, None),
            ({"ACME_API_KEY": "sk\u00851"}, None),
        ]
        for environ, expected in cases:
            with self.subTest(environ=environ):
                self.assertEqual(providers.credential(lane, environ), expected)

    def test_mask(self):
        cases = [
            ("Incorrect API key provided: %s." % SECRET, "Incorrect API key provided: ****."),
            # A partial echo that shows eight characters or more of the key goes too.
            ("key sk-live-0123****XYZ is wrong", "key **** is wrong"),
            ("key sk-liv****XYZ is wrong", "key sk-liv****XYZ is wrong"),
            ("key sk-live-0123456789ab... is wrong", "key **** is wrong"),
            ("nothing to see", "nothing to see"),
            ("key %s is wrong" % SECRET.encode().hex(), "key **** is wrong"),
            ("key 0x%s is wrong" % SECRET.encode().hex().upper(), "key **** is wrong"),
            # Seven bytes of it, hexadecimal, are no echo.
            ("key %s is wrong" % SECRET[:7].encode().hex(), "key %s is wrong" % SECRET[:7].encode().hex()),
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(providers.mask_credential(text, SECRET), expected)


class FakeUpstream:
    """A scripted provider on loopback. `answers` maps a path to (status, headers, body) or to
    "hold" (never answer until the test ends)."""

    def __init__(self):
        self.answers = {}
        self.requests = []
        self.release = threading.Event()
        upstream = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                upstream.requests.append({"path": self.path, "headers": dict(self.headers.items()),
                                          "body": json.loads(body) if body else None})
                answer = upstream.answers.get(self.path, (404, {}, b'{"error":{"message":"no such path"}}'))
                if answer == "hold":
                    upstream.release.wait(30)
                    return
                status, headers, data = answer
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.server.server_address[1], path)

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def json_answer(status, payload):
    return status, {"Content-Type": "application/json"}, json.dumps(payload).encode("utf-8")


class ProbeTest(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.upstream = FakeUpstream()
        self.addCleanup(self.upstream.close)

    def relay_with(self, lanes, credentials=None, **env):
        settings = {"ROUTER_MODELS_JSON": models_json(lanes)}
        settings.update(credentials or {})
        settings.update(env)
        relay = self.start_relay(env=settings)
        return relay, relay.sign_in_locally()

    def probe(self, relay, token, model_id):
        return relay.request("POST", "v1/router/probe", {"model_id": model_id}, token=token)

    def test_each_protocol_sends_its_minimal_request_and_reports_latency_and_cost(self):
        self.upstream.answers = {
            "/v1/chat/completions": json_answer(200, {"usage": {"prompt_tokens": 8, "completion_tokens": 1}}),
            "/v1/messages": json_answer(200, {"usage": {"input_tokens": 10, "output_tokens": 1}}),
            "/v1/responses?api-version=2": json_answer(200, {"usage": {"input_tokens": 7, "output_tokens": 16}}),
        }
        lanes = [
            lane_with(id="chat", endpoint=self.upstream.url("/v1/chat/completions")),
            lane_with(id="messages", protocol="anthropic_messages", endpoint=self.upstream.url("/v1/messages"),
                      api_key_env="OTHER_KEY", input_cost_per_million=3, output_cost_per_million=15),
            lane_with(id="responses", protocol="openai_responses",
                      endpoint=self.upstream.url("/v1/responses?api-version=2"), input_cost_per_million=0,
                      output_cost_per_million=0),
        ]
        relay, token = self.relay_with(lanes, {"ACME_API_KEY": SECRET, "OTHER_KEY": "sk-ant-other"})

        status, chat, _ = self.probe(relay, token, "chat")
        self.assertEqual(status, 200, chat)
        assert_shape(self, chat, PROBE_RESULT)
        self.assertTrue(chat["ok"])
        self.assertEqual((chat["model"], chat["provider"]), ("chat", "acme"))
        self.assertAlmostEqual(chat["cost_usd"], (8 * 1.25 + 1 * 10.0) / 1e6)
        self.assertGreaterEqual(chat["latency_ms"], 0)
        sent = self.upstream.requests[-1]
        self.assertEqual(sent["headers"]["Authorization"], "Bearer " + SECRET)
        self.assertEqual(sent["body"], {"model": "model-a-2026", "max_tokens": 1,
                                        "messages": [{"role": "user", "content": "ping"}]})

        status, messages, _ = self.probe(relay, token, "messages")
        self.assertEqual(status, 200, messages)
        self.assertAlmostEqual(messages["cost_usd"], (10 * 3 + 1 * 15) / 1e6)
        sent = self.upstream.requests[-1]
        self.assertEqual(sent["headers"]["x-api-key"], "sk-ant-other")
        self.assertEqual(sent["headers"]["anthropic-version"], "2023-06-01")
        self.assertNotIn("Authorization", sent["headers"])
        self.assertEqual(sent["body"]["max_tokens"], 1)

        status, responses, _ = self.probe(relay, token, "responses")
        self.assertEqual(status, 200, responses)
        self.assertEqual(responses["cost_usd"], 0.0)
        sent = self.upstream.requests[-1]
        self.assertEqual(sent["path"], "/v1/responses?api-version=2")
        self.assertEqual(sent["body"], {"model": "model-a-2026", "input": "ping", "max_output_tokens": 16})
        self.assertEqual(len(self.upstream.requests), 3)

    def test_an_upstream_refusal_carries_its_status_with_the_credential_masked(self):
        self.upstream.answers = {"/v1/chat/completions": json_answer(401, {"error": {
            "message": "Incorrect API key provided: %s. Find your key at https://example/keys." % SECRET}})}
        relay, token = self.relay_with([lane_with(endpoint=self.upstream.url("/v1/chat/completions"))],
                                       {"ACME_API_KEY": SECRET})
        status, answer, _ = self.probe(relay, token, "acme/model-a")
        self.assert_envelope(status, answer, 502, "acme answered 401: Incorrect API key provided: ****")
        self.assertEqual(answer["error"]["upstream_status"], 401)
        self.assertNotIn(SECRET[4:12], json.dumps(answer))

    def test_the_credential_is_masked_in_every_form_the_upstream_echoes_it(self):
        data = SECRET.encode()

        def b64(prefix, urlsafe=False):
            # The key inside a longer encoded text, starting at each of base64's three alignments.
            encode = base64.urlsafe_b64encode if urlsafe else base64.b64encode
            return encode(prefix + data + b'"}').decode()
        echoes = [
            ("as it is", SECRET),
            ("upper case", SECRET.upper()),
            ("base64", base64.b64encode(data).decode()),
            ("base64 of a header", base64.b64encode(b"Authorization: Bearer " + data).decode()),
            ("base64 aligned 0", b64(b'{"k":"')),
            ("base64 aligned 1", b64(b'{"ke":"')),
            ("base64 aligned 2", b64(b'{"key":"')),
            ("URL-safe base64 aligned 0", b64(b'{"k":"', True)),
            ("URL-safe base64 aligned 1", b64(b'{"ke":"', True)),
            ("URL-safe base64 aligned 2", b64(b'{"key":"', True)),
            ("base64 over lines", "\n".join(textwrap.wrap(b64(b"x"), 10))),
            ("URL-encoded", quote(SECRET, safe="")),
            ("every byte URL-encoded", "".join("%%%02X" % c for c in data)),
            ("six-character pieces", " ".join(SECRET[i:i + 6] for i in range(0, len(SECRET), 6))),
            ("pieces split by punctuation", ".".join(SECRET[i:i + 6] for i in range(0, len(SECRET), 6))),
            ("pieces split by commas and blanks", ", ".join(SECRET[i:i + 5] for i in range(0, len(SECRET), 5))),
            ("the middle only", SECRET[5:15]),
            ("hexadecimal", data.hex()),
            ("upper-case hexadecimal", data.hex().upper()),
            ("hexadecimal of a header", (b"Authorization: Bearer " + data).hex()),
            ("hexadecimal of the middle", data[6:16].hex().upper()),
            ("hexadecimal bytes split by colons", ":".join("%02X" % c for c in data)),
            ("hexadecimal bytes split by blanks", " ".join("%02x" % c for c in data)),
        ]
        relay, token = self.relay_with([lane_with(endpoint=self.upstream.url("/v1/chat/completions"))],
                                       {"ACME_API_KEY": SECRET})
        for name, echo in echoes:
            with self.subTest(name):
                self.upstream.answers = {"/v1/chat/completions": json_answer(401, {"error": {
                    "message": "Invalid key [%s] for this project." % echo}})}
                status, answer, _ = self.probe(relay, token, "acme/model-a")
                self.assert_envelope(status, answer, 502, "acme answered 401: ")
                message = answer["error"]["message"]
                for part in echo.split():
                    self.assertNotIn(part.strip(",."), message)
                self.assertIn("for this project.", message)
        # What is no echo stays as it was.
        self.upstream.answers = {"/v1/chat/completions": json_answer(401, {"error": {
            "message": "Invalid key sk-live-**** (ends in XYZ) for project proj_0123."}})}
        status, answer, _ = self.probe(relay, token, "acme/model-a")
        self.assert_envelope(status, answer, 502,
                             "acme answered 401: Invalid key sk-live-**** (ends in XYZ) for project proj_0123.")

    def test_a_redirect_is_refused_and_not_followed(self):
        target = self.upstream.url("/elsewhere")
        self.upstream.answers = {"/v1/chat/completions": (307, {"Location": target}, b""),
                                 "/elsewhere": json_answer(200, {})}
        relay, token = self.relay_with([lane_with(endpoint=self.upstream.url("/v1/chat/completions"))],
                                       {"ACME_API_KEY": SECRET})
        status, answer, _ = self.probe(relay, token, "acme/model-a")
        self.assert_envelope(status, answer, 502, "answered 307 with a redirect")
        self.assertEqual([r["path"] for r in self.upstream.requests], ["/v1/chat/completions"])

    def test_an_upstream_that_does_not_answer_times_out(self):
        self.upstream.answers = {"/v1/chat/completions": "hold"}
        relay, token = self.relay_with([lane_with(endpoint=self.upstream.url("/v1/chat/completions"))],
                                       {"ACME_API_KEY": SECRET}, TESK_RELAY_PROBE_TIMEOUT_S="1")
        status, answer, _ = self.probe(relay, token, "acme/model-a")
        self.assert_envelope(status, answer, 504, "acme did not answer within 1 seconds")

    def test_a_success_without_a_json_body_is_not_ok(self):
        self.upstream.answers = {"/v1/chat/completions": (200, {"Content-Type": "text/html"}, b"<html>hi</html>")}
        relay, token = self.relay_with([lane_with(endpoint=self.upstream.url("/v1/chat/completions"))],
                                       {"ACME_API_KEY": SECRET})
        status, answer, _ = self.probe(relay, token, "acme/model-a")
        self.assertEqual(status, 200, answer)
        assert_shape(self, answer, PROBE_RESULT)
        self.assertFalse(answer["ok"])

    def test_nobody_listening(self):
        closed = FakeUpstream()
        endpoint = closed.url("/v1/chat/completions")
        closed.close()
        relay, token = self.relay_with([lane_with(endpoint=endpoint)], {"ACME_API_KEY": SECRET})
        status, answer, _ = self.probe(relay, token, "acme/model-a")
        self.assert_envelope(status, answer, 502, "could not reach acme")

    def test_refusals_before_anything_is_sent(self):
        endpoint = self.upstream.url("/v1/chat/completions")
        relay, token = self.relay_with([
            lane_with(endpoint=endpoint),
            lane_with(id="no-key", api_key_env="MISSING_KEY", endpoint=endpoint),
            lane_with(id="bad-key", api_key_env="BAD_KEY", endpoint=endpoint),
        ], {"ACME_API_KEY": SECRET, "BAD_KEY": "sk-1\nInjected: yes"})
        status, answer, _ = self.probe(relay, token, "unknown")
        self.assert_envelope(status, answer, 404, "unknown model 'unknown'")
        status, answer, _ = self.probe(relay, token, "no-key")
        self.assert_envelope(status, answer, 409, "launched without MISSING_KEY")
        status, answer, _ = self.probe(relay, token, "bad-key")
        self.assert_envelope(status, answer, 409, "no usable credential")
        status, answer, _ = relay.request("POST", "v1/router/probe", {"model_id": "acme/model-a"})
        self.assertEqual(status, 401)
        status, answer, _ = relay.request("POST", "v1/router/probe", {}, token=token)
        self.assert_envelope(status, answer, 400, "model_id")
        self.assertEqual(self.upstream.requests, [])

    def test_the_catalog_shows_the_lanes_with_their_parameters_and_credentials(self):
        relay, token = self.relay_with([
            lane_with(id="structured", capabilities=["structured_output"], display_name="B"),
            lane_with(id="plain", display_name="A", api_key_env="PLAIN_KEY"),
            lane_with(id="reserved", api_key_env="PYTHONPATH"),
            lane_with(id="control", api_key_env="CONTROL_KEY"),
        ], {"ACME_API_KEY": SECRET, "CONTROL_KEY": "sk\x01"})
        status, catalog, _ = relay.request("GET", "v1/router/catalog", token=token)
        self.assertEqual(status, 200)
        assert_shape(self, catalog, ROUTER_CATALOG)
        adapters = {a["model_id"]: a for a in catalog["adapters"]}
        self.assertEqual(list(adapters), ["structured", "plain", "control"])
        self.assertIn("response_format", adapters["structured"]["supported_parameters"])
        self.assertNotIn("response_format", adapters["plain"]["supported_parameters"])
        self.assertEqual([a["ready"] for a in adapters.values()], [True, False, False])
        self.assertIn("lane 2 of ROUTER_MODELS_JSON: " + RESERVED, relay.stderr_text())


class InventoryFileTest(RelayTestCase):
    """An inventory too long for one environment string comes in the file ROUTER_MODELS_FILE
    names; ROUTER_MODELS_JSON, when it holds anything, still wins."""

    def adapter_ids(self, env):
        relay = self.start_relay(env=env)
        token = relay.sign_in_locally()
        status, catalog, _ = relay.request("GET", "v1/router/catalog", token=token)
        self.assertEqual(status, 200, catalog)
        return [a["model_id"] for a in catalog["adapters"]], relay

    def test_the_file_is_read_when_the_variable_is_absent_or_empty(self):
        lanes = [lane_with(id="lane-%04d" % n, display_name="Lane %d" % n) for n in range(1000)]
        path = os.path.join(self.workdir, "relay-lanes.json")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w", encoding="utf-8") as file:
            file.write(models_json(lanes))
        self.assertGreater(os.path.getsize(path), 128 * 1024, "more than one environment string may hold")
        fifo = os.path.join(self.workdir, "fifo.json")
        os.mkfifo(fifo)
        every = ["lane-%04d" % n for n in range(1000)]
        cases = [
            ("variable absent", {"ROUTER_MODELS_FILE": path}, every, None),
            ("variable empty", {"ROUTER_MODELS_JSON": "", "ROUTER_MODELS_FILE": path}, every, None),
            ("variable wins", {"ROUTER_MODELS_JSON": models_json([lane_with(id="only")]), "ROUTER_MODELS_FILE": path},
             ["only"], None),
            ("missing file", {"ROUTER_MODELS_FILE": path + ".gone"}, [], "cannot read ROUTER_MODELS_FILE"),
            ("a FIFO does not hold the start", {"ROUTER_MODELS_FILE": fifo}, [], "not a regular file"),
        ]
        for name, env, expected, note in cases:
            with self.subTest(name):
                ids, relay = self.adapter_ids(dict(env, ACME_API_KEY=SECRET))
                self.assertEqual(ids, expected)
                if note:
                    self.assertIn(note, relay.stderr_text())
                relay.stop()

    def test_the_file_variable_is_no_credential_name(self):
        self.assertEqual(providers.lanes_text({"ROUTER_MODELS_JSON": "[]", "ROUTER_MODELS_FILE": "/x"}), "[]")
        with self.assertRaises(providers.LaneError) as raised:
            providers._read_lane(lane_with(api_key_env="ROUTER_MODELS_FILE"))
        self.assertEqual(str(raised.exception), RESERVED)


if __name__ == "__main__":
    unittest.main()
