"""Forwarding to the provider lanes: each client protocol served by a lane of
each protocol (a loopback provider), streamed and not, with tool calls both
ways, fallback, the lane's own figures in the ledger, errors in each client
protocol's envelope, and the lane's credential kept out of everything the
relay says or stores."""

import json
import os
import signal
import socket
import sqlite3
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True

from fake_upstream import Reply
from relay_harness import RELAY_DIR, EventStream, RelayTestCase, wait_until

sys.path.insert(0, RELAY_DIR)
from relay.core.requests import AfterAnswers, Request  # noqa: E402
from relay.gateway.upstream import upstream  # noqa: E402

PROTOCOLS = ("openai_chat", "openai_responses", "anthropic_messages")
SECRETS = {"openai_chat": "sk-chat-0123456789abcdef", "openai_responses": "sk-resp-0123456789abcdef",
           "anthropic_messages": "sk-ant-0123456789abcdef"}
WEATHER = {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}


def lane(lane_id, protocol, **changes):
    entry = {"id": lane_id, "provider": "prov-" + lane_id, "display_name": lane_id, "capabilities": ["chat", "tools"],
             "context_window": 100000, "latency_ms": 100, "input_cost_per_million": 3.0,
             "output_cost_per_million": 15.0, "quality": 80, "protocol": protocol,
             "endpoint": "https://unused.example/v1", "api_key_env": "KEY_" + lane_id.upper().replace("-", "_"),
             "upstream_model": lane_id + "-up", "data_policy": "standard", "supported_parameters": [],
             "available": True}
    entry.update(changes)
    return entry


# One lane per protocol, named after it.
LANES = [lane(protocol.replace("_", "-"), protocol) for protocol in PROTOCOLS]
LANE_OF = {protocol: protocol.replace("_", "-") for protocol in PROTOCOLS}
CREDENTIALS = {l["api_key_env"]: SECRETS[l["protocol"]] for l in LANES}


def port_closed(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
    except OSError:  # refused, or reset by a listener closing just then
        return True
    return False


def text_of(path, answer):
    if path.startswith("v1/chat"):
        return answer["choices"][0]["message"]["content"]
    if path.startswith("v1/messages"):
        return "".join(b["text"] for b in answer["content"] if b["type"] == "text")
    return answer["output_text"]


# Request shapes as real clients send them (the official libraries and the
# two command-line agents), each with what the lane must receive as the last
# user text.
CAPTURED = [
    ("chat: system as text blocks, developer role, unknown fields", "v1/chat/completions", {
        "messages": [{"role": "system", "content": [{"type": "text", "text": "Be terse."}]},
                     {"role": "developer", "content": "Answer in English."},
                     {"role": "user", "content": [{"type": "text", "text": "first question"}]}],
        "metadata": {"a": "b"}, "store": False, "parallel_tool_calls": True, "reasoning_effort": "low",
        "user": "someone", "n": 1, "logit_bias": {}}, "first question"),
    ("chat: assistant with content null and tool calls, then the tool result", "v1/chat/completions", {
        "messages": [{"role": "user", "content": "weather in Paris?"},
                     {"role": "assistant", "content": None, "tool_calls": [
                         {"id": "call_1", "type": "function",
                          "function": {"name": "get_weather", "arguments": "{\"city\":\"Paris\"}"}}]},
                     {"role": "tool", "tool_call_id": "call_1", "content": "sunny, 21 C"}],
        "tools": [{"type": "function", "function": {"name": "get_weather", "parameters": WEATHER}}],
        "max_completion_tokens": 200}, "sunny, 21 C"),
    ("messages: system blocks with cache control, thinking, metadata, context management", "v1/messages?beta=true", {
        "system": [{"type": "text", "text": "You are Claude Code.", "cache_control": {"type": "ephemeral"}},
                   {"type": "text", "text": "Work in /tmp."}],
        "messages": [{"role": "user", "content": [{"type": "text", "text": "list files",
                                                   "cache_control": {"type": "ephemeral"}}]}],
        "max_tokens": 32000, "thinking": {"type": "enabled", "budget_tokens": 1024},
        "metadata": {"user_id": "u"}, "context_management": {"edits": []}, "temperature": 1}, "list files"),
    ("messages: tool use and tool result blocks", "v1/messages", {
        "messages": [{"role": "user", "content": "weather in Oslo?"},
                     {"role": "assistant", "content": [
                         {"type": "thinking", "thinking": "hm", "signature": "x"},
                         {"type": "text", "text": "Let me look."},
                         {"type": "tool_use", "id": "toolu_1", "name": "get_weather", "input": {"city": "Oslo"}}]},
                     {"role": "user", "content": [
                         {"type": "tool_result", "tool_use_id": "toolu_1",
                          "content": [{"type": "text", "text": "snow, -3 C"}]}]}],
        "tools": [{"name": "get_weather", "description": "weather", "input_schema": WEATHER}],
        "tool_choice": {"type": "auto"}, "max_tokens": 300}, "snow, -3 C"),
    ("responses: instructions, developer item without content, reasoning, function call and output",
     "v1/responses", {
         "instructions": "You are Codex.",
         "input": [{"type": "message", "role": "developer"},
                   {"role": "user", "content": [{"type": "input_text", "text": "weather in Rome?"}]},
                   {"type": "reasoning", "id": "rs_1", "summary": [], "encrypted_content": "xyz"},
                   {"type": "function_call", "call_id": "call_9", "name": "get_weather",
                    "arguments": "{\"city\":\"Rome\"}"},
                   {"type": "function_call_output", "call_id": "call_9", "output": "cloudy, 17 C"}],
         "tools": [{"type": "function", "name": "get_weather", "parameters": WEATHER, "strict": False}],
         "tool_choice": "auto", "parallel_tool_calls": False, "store": False,
         "include": ["reasoning.encrypted_content"], "reasoning": {"effort": "medium"},
         "prompt_cache_key": "abc"}, "cloudy, 17 C"),
    ("responses: plain text input", "v1/responses", {"input": "hi there", "max_output_tokens": 64}, "hi there"),
]


def leave_mid_stream(response):
    """Ends the client's side of a stream at once, as a client that goes away does: the connection is
    shut down through a copy of its descriptor, which shutdown() acts on as on the original."""
    with socket.socket(fileno=os.dup(response.fileno())) as sock:
        sock.shutdown(socket.SHUT_RDWR)
    response.close()


class ForwardingCase(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.lanes = self.loopback_lanes(LANES)

    def start(self, lanes=None, policy=None, demo=True, **env):
        settings = {"ROUTER_MODELS_JSON": json.dumps(self.loopback_lanes(lanes) if lanes else self.lanes),
                    "TESK_RELAY_DEMO_LANE": "1" if demo else "0"}
        settings.update(CREDENTIALS)
        settings.update(env)
        self.relay = self.start_relay(env=settings)
        self.token = self.relay.sign_in_locally()
        if policy is not None:
            status, body, _ = self.relay.request("POST", "v1/router/policy", policy, token=self.token)
            self.assertEqual(status, 200, body)
        status, created, _ = self.relay.request("POST", "v1/router/api-keys", {
            "name": "sdk", "reset_interval": "lifetime", "content_filters": []}, token=self.token)
        self.assertEqual(status, 201, created)
        self.key = created["key"]
        return self.relay

    def headers(self, path):
        if path.startswith("v1/messages"):
            return {"x-api-key": self.key, "anthropic-version": "2023-06-01"}
        return {"Authorization": "Bearer " + self.key}

    def call(self, path, body):
        return self.relay.request("POST", path, body, headers=self.headers(path))

    def stream(self, path, body):
        """(status, EventStream or parsed error body, the response)."""
        conn = self.relay.connection(timeout=20)
        headers = dict(self.headers(path), **{"Content-Type": "application/json"})
        conn.request("POST", "/" + path, body=json.dumps(dict(body, stream=True)), headers=headers)
        response = conn.getresponse()
        self.addCleanup(conn.close)
        if response.status != 200:
            return response.status, json.loads(response.read()), response
        self.assertEqual(response.getheader("Content-Type"), "text/event-stream")
        return response.status, EventStream(response), response

    def generations(self, limit=10):
        status, rows, _ = self.relay.request("GET", "v1/router/generations?limit=%d" % limit, token=self.token)
        self.assertEqual(status, 200, rows)
        return rows

    def sent_to(self, protocol):
        return self.upstream.requests_to(self.lanes[PROTOCOLS.index(protocol)]["endpoint"].split(
            str(self.upstream.port), 1)[1])


def read_stream(path, events):
    """(text, tool calls as (id, name, arguments), stop, usage, event names) of a client stream."""
    text, calls, stop, usage, names = "", {}, None, None, []
    for name, data in events.json_events():
        names.append(name if name != "message" else (data if data == "[DONE]" else "chunk"))
        if path.startswith("v1/chat"):
            if data == "[DONE]":
                continue
            if "error" in data:
                names[-1] = "error"
                continue
            if data.get("usage"):
                usage = (data["usage"]["prompt_tokens"], data["usage"]["completion_tokens"])
            for choice in data["choices"]:
                delta = choice["delta"]
                text += delta.get("content") or ""
                for call in delta.get("tool_calls") or []:
                    entry = calls.setdefault(call["index"], [None, None, ""])
                    entry[0] = call.get("id") or entry[0]
                    entry[1] = call.get("function", {}).get("name") or entry[1]
                    entry[2] += call.get("function", {}).get("arguments") or ""
                stop = choice["finish_reason"] or stop
        elif path.startswith("v1/messages"):
            if name == "content_block_start" and data["content_block"]["type"] == "tool_use":
                block = data["content_block"]
                calls[data["index"]] = [block["id"], block["name"], ""]
            elif name == "content_block_delta":
                delta = data["delta"]
                if delta["type"] == "text_delta":
                    text += delta["text"]
                else:
                    calls[data["index"]][2] += delta["partial_json"]
            elif name == "message_delta":
                stop = data["delta"]["stop_reason"]
                usage = (data["usage"]["input_tokens"], data["usage"]["output_tokens"])
        else:
            if name == "response.output_text.delta":
                text += data["delta"]
            elif name == "response.output_item.added" and data["item"]["type"] == "function_call":
                calls[data["output_index"]] = [data["item"]["call_id"], data["item"]["name"], ""]
            elif name == "response.function_call_arguments.delta":
                calls[data["output_index"]][2] += data["delta"]
            elif name in ("response.completed", "response.incomplete"):
                response = data["response"]
                stop = response["status"]
                usage = (response["usage"]["input_tokens"], response["usage"]["output_tokens"])
            elif name == "response.failed":
                stop = data["response"]["status"]
    return text, [tuple(calls[k]) for k in sorted(calls)], stop, usage, names


class ShapesTest(ForwardingCase):
    def test_captured_request_shapes_get_an_answer_from_a_lane_of_each_protocol(self):
        self.start()
        for label, path, body, last_turn in CAPTURED:
            for protocol in PROTOCOLS:
                with self.subTest(shape=label, lane=protocol):
                    status, answer, _ = self.call(path, dict(body, model=LANE_OF[protocol]))
                    self.assertEqual(status, 200, answer)
                    self.assertEqual(text_of(path, answer), "Answer from %s-up: %s" % (LANE_OF[protocol], last_turn))
                    sent = self.sent_to(protocol)[-1]
                    self.assertEqual(sent["body"]["model"], LANE_OF[protocol] + "-up")
                    # The lane's own credential in its protocol's header; the gateway key never.
                    self.assertNotIn(self.key, json.dumps([sent["headers"], sent["body"]]))
                    if protocol == "anthropic_messages":
                        self.assertEqual(sent["headers"]["x-api-key"], SECRETS[protocol])
                        self.assertNotIn("Authorization", sent["headers"])
                        self.assertEqual(sent["headers"]["anthropic-version"], "2023-06-01")
                    else:
                        self.assertEqual(sent["headers"]["Authorization"], "Bearer " + SECRETS[protocol])
                    # Fields no lane takes stay behind.
                    for unknown in ("metadata", "thinking", "context_management", "store", "include",
                                    "reasoning", "prompt_cache_key", "user", "logit_bias"):
                        self.assertNotIn(unknown, sent["body"])
            with self.subTest(shape=label, lane="offline-demo"):
                status, answer, _ = self.call(path, dict(body, model="offline-demo"))
                self.assertEqual(status, 200, answer)

    def test_system_texts_and_tool_history_reach_each_protocol_in_its_form(self):
        self.start()
        label, path, body, _ = CAPTURED[3]  # Anthropic tool use and result
        for protocol in PROTOCOLS:
            status, answer, _ = self.call(path, dict(body, model=LANE_OF[protocol],
                                                     system=[{"type": "text", "text": "Be terse."}]))
            self.assertEqual(status, 200, answer)
        chat = self.sent_to("openai_chat")[-1]["body"]["messages"]
        self.assertEqual(chat[0], {"role": "system", "content": "Be terse."})
        self.assertEqual(chat[2]["tool_calls"][0]["function"], {"name": "get_weather", "arguments": "{\"city\": \"Oslo\"}"})
        self.assertEqual(chat[3], {"role": "tool", "tool_call_id": "toolu_1", "content": "snow, -3 C"})
        responses = self.sent_to("openai_responses")[-1]["body"]
        self.assertEqual(responses["instructions"], "Be terse.")
        self.assertEqual([i.get("type", "message") for i in responses["input"]],
                         ["message", "message", "function_call", "function_call_output"])
        self.assertEqual(responses["input"][3], {"type": "function_call_output", "call_id": "toolu_1",
                                                 "output": "snow, -3 C"})
        anthropic = self.sent_to("anthropic_messages")[-1]["body"]
        self.assertEqual(anthropic["system"], [{"type": "text", "text": "Be terse."}])
        self.assertEqual(anthropic["messages"][2]["content"][0]["type"], "tool_result")

    def test_what_cannot_be_carried_is_refused_naming_the_part(self):
        self.start()
        cases = [
            ("v1/chat/completions", {"messages": [{"role": "user", "content": [
                {"type": "text", "text": "what is this"},
                {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}}]}]},
             "messages[0].content[1]", "invalid_request_error"),
            ("v1/messages", {"max_tokens": 10, "messages": [{"role": "user", "content": [
                {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "AAAA"}}]}]},
             "messages[0].content[0]", "invalid_request_error"),
            ("v1/responses", {"input": [{"role": "user", "content": [{"type": "input_file", "file_id": "f"}]}]},
             "input[0].content[0]", "invalid_request_error"),
            # Hosted tools are an offer a lane may leave out; inside a namespace only functions can stand.
            ("v1/responses", {"input": "x", "tools": [{"type": "namespace", "name": "n",
                                                       "tools": [{"type": "web_search"}]}]},
             "tools[0].tools[0]", "invalid_request_error"),
            ("v1/messages", {"max_tokens": 10, "messages": [{"role": "user", "content": "x"}],
                             "tools": [{"type": "web_search_20250305", "name": "web_search"}]},
             "tools[0]", "invalid_request_error"),
            # The gateway keeps no earlier responses: neither a made-up id nor one it answered is taken.
            ("v1/responses", {"input": "x", "previous_response_id": "resp_unknown"}, "previous_response_id",
             "invalid_request_error"),
            ("v1/responses", {"input": "x", "previous_response_id": "answered"}, "previous_response_id",
             "invalid_request_error"),
        ]
        status, answered, _ = self.call("v1/responses", {"model": LANE_OF["openai_chat"], "input": "first"})
        self.assertEqual(status, 200, answered)
        for path, body, part, kind in cases:
            with self.subTest(path=path, part=part):
                if body.get("previous_response_id") == "answered":
                    body = dict(body, previous_response_id=answered["id"])
                status, answer, _ = self.call(path, dict(body, model=LANE_OF["openai_chat"]))
                self.assertEqual(status, 400, answer)
                error = answer["error"]
                self.assertIn(part, error["message"])
                self.assertEqual(error["type"], kind)
                if path == "v1/messages":
                    self.assertEqual(answer["type"], "error")
                else:
                    self.assertEqual(error["param"], part)
                # Refused, and written to the ledger with the key like every other refusal.
                row = self.generations(1)[0]
                self.assertEqual((row["status"], row["request_id"]), ("failed", answer["request_id"]))
                self.assertIn(row["error_code"], ("unsupported_content", "invalid_request", "unsupported_parameter"))
        self.assertEqual(len(self.sent_to("openai_chat")), 1)

    def test_structured_output_reaches_an_anthropic_lane_as_a_tool_it_must_call_and_comes_back_as_text(self):
        structured = lane("ant-json", "anthropic_messages", capabilities=["chat", "tools", "structured_output"],
                          api_key_env="KEY_ANTHROPIC_MESSAGES")
        self.start([structured])
        schema = {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"],
                  "additionalProperties": False}
        asked = {
            "v1/chat/completions": {"messages": [{"role": "user", "content": "a city?"}], "response_format": {
                "type": "json_schema", "json_schema": {"name": "place", "schema": schema, "strict": True}}},
            "v1/responses": {"input": "a city?", "text": {"format": {
                "type": "json_schema", "name": "place", "schema": schema, "strict": True}}},
        }
        weather = {"type": "function", "function": {"name": "get_weather", "parameters": WEATHER}}
        for path, body in asked.items():
            for streamed in (False, True):
                with self.subTest(path=path, stream=streamed):
                    body = dict(body, model="ant-json")
                    if streamed:
                        status, events, _ = self.stream(path, body)
                        self.assertEqual(status, 200, events)
                        text, calls, stop, _, _ = read_stream(path, events)
                        self.assertEqual(calls, [])
                    else:
                        status, answer, _ = self.call(path, body)
                        self.assertEqual(status, 200, answer)
                        text = text_of(path, answer)
                        stop = (answer["choices"][0]["finish_reason"] if path.startswith("v1/chat")
                                else answer["status"])
                    # The lane's tool input is the answer, which ends as a plain answer.
                    self.assertEqual(json.loads(text), {"city": "value"})
                    self.assertIn(stop, ("stop", "completed"))
                    sent = self.upstream.requests_to("/ant-json/v1/messages")[-1]["body"]
                    self.assertEqual(sent["tools"][-1]["input_schema"], schema)
                    self.assertEqual(sent["tool_choice"], {"type": "tool", "name": sent["tools"][-1]["name"]})
        # With the client's own tools the lane must call one of them or give the answer.
        status, answer, _ = self.call("v1/chat/completions", dict(asked["v1/chat/completions"], model="ant-json",
                                                                  tools=[weather]))
        self.assertEqual(status, 200, answer)
        sent = self.upstream.requests_to("/ant-json/v1/messages")[-1]["body"]
        self.assertEqual(([t["name"] for t in sent["tools"]][0], sent["tool_choice"]), ("get_weather", {"type": "any"}))
        # What an Anthropic lane cannot give is refused naming the parameter, and written to the ledger.
        for path, body, param in (
                ("v1/chat/completions", dict(asked["v1/chat/completions"], response_format={
                    "type": "json_schema", "json_schema": {"name": "list", "schema": {"type": "array"}}}),
                 "response_format"),
                ("v1/responses", dict(asked["v1/responses"], text={"format": {
                    "type": "json_schema", "name": "list", "schema": {"type": "array"}}}), "text.format")):
            with self.subTest(refused=path):
                status, answer, _ = self.call(path, dict(body, model="ant-json"))
                self.assert_envelope(status, answer, 400, "JSON object")
                self.assertEqual(answer["error"]["param"], param)
                row = self.generations(1)[0]
                self.assertEqual((row["request_id"], row["error_code"]),
                                 (answer["request_id"], "unsupported_parameter"))

    def test_structured_output_reaches_a_lane_without_the_capability_in_its_protocols_own_field(self):
        self.start()
        schema = {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"],
                  "additionalProperties": False}
        chat_format = {"type": "json_schema", "json_schema": {"name": "place", "schema": schema, "strict": True}}
        asked = {"v1/chat/completions": {"messages": [{"role": "user", "content": "a city?"}],
                                         "response_format": chat_format},
                 "v1/responses": {"input": "a city?", "text": {"format": {
                     "type": "json_schema", "name": "place", "schema": schema, "strict": True}}}}
        # What each lane protocol's own field holds.
        carried = {"openai_chat": ("response_format", chat_format),
                   "openai_responses": ("text", {"format": {"type": "json_schema", "name": "place", "schema": schema,
                                                            "strict": True}}),
                   "anthropic_messages": ("output_config", {"format": {"type": "json_schema", "schema": schema}})}
        for protocol in PROTOCOLS:
            for path, body in asked.items():
                for streamed in (False, True):
                    with self.subTest(lane=protocol, path=path, stream=streamed):
                        body = dict(body, model=LANE_OF[protocol])
                        if streamed:
                            status, events, _ = self.stream(path, body)
                            self.assertEqual(status, 200, events)
                            text = read_stream(path, events)[0]
                        else:
                            status, answer, _ = self.call(path, body)
                            self.assertEqual(status, 200, answer)
                            text = text_of(path, answer)
                        self.assertEqual(json.loads(text), {"city": "value"})
                        sent = self.sent_to(protocol)[-1]["body"]
                        field_name, value = carried[protocol]
                        self.assertEqual(sent[field_name], value)
                        self.assertNotIn("tools", sent)
        # A format a lane's protocol has no field for is refused naming the parameter, in the client's
        # envelope, and written to the ledger; the lane is not asked.
        json_object = {"type": "json_object"}
        cases = [
            ("openai_chat", "v1/chat/completions", {"response_format": json_object}, None),
            ("openai_responses", "v1/chat/completions", {"response_format": json_object}, None),
            ("openai_responses", "v1/chat/completions", {"response_format": {"type": "regex", "regex": "a+"}},
             "response_format"),
            ("anthropic_messages", "v1/chat/completions", {"response_format": json_object}, "response_format"),
            ("anthropic_messages", "v1/responses", {"text": {"format": json_object}}, "text.format"),
            ("anthropic_messages", "v1/chat/completions", {"response_format": {
                "type": "json_schema", "json_schema": {"name": "no_schema"}}}, "response_format"),
        ]
        for protocol, path, change, refused in cases:
            with self.subTest(lane=protocol, path=path, change=change):
                before = len(self.sent_to(protocol))
                body = dict(asked[path], model=LANE_OF[protocol], **change)
                status, answer, _ = self.call(path, body)
                if refused is None:
                    self.assertEqual(status, 200, answer)
                    self.assertEqual(json.loads(text_of(path, answer)), {})
                    continue
                self.assert_envelope(status, answer, 400, refused)
                self.assertEqual((answer["error"]["param"], answer["error"]["type"]),
                                 (refused, "invalid_request_error"))
                self.assertEqual(len(self.sent_to(protocol)), before)
                row = self.generations(1)[0]
                self.assertEqual((row["request_id"], row["status"], row["error_code"]),
                                 (answer["request_id"], "failed", "unsupported_parameter"))

    def test_a_messages_requests_output_format_reaches_a_lane_of_each_protocol_or_is_refused_naming_it(self):
        structured = lane("ant-json", "anthropic_messages", capabilities=["chat", "tools", "structured_output"],
                          supported_parameters=["response_format"], api_key_env="KEY_ANTHROPIC_MESSAGES")
        self.start(LANES + [structured])
        schema = {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"],
                  "additionalProperties": False}
        # As Claude Code's side queries (a session's title, say) ask for it: an effort and a format.
        asked = {"messages": [{"role": "user", "content": "a city?"}], "max_tokens": 200,
                 "output_config": {"effort": "high", "format": {"type": "json_schema", "schema": schema}}}
        # What each lane is sent: its protocol's own field, or the tool a lane that declares structured
        # output must call.
        carried = {
            "openai-chat": lambda sent: sent["response_format"],
            "openai-responses": lambda sent: sent["text"],
            "anthropic-messages": lambda sent: sent["output_config"],
            "ant-json": lambda sent: (sent["tools"][-1]["input_schema"], sent["tool_choice"]["type"]),
        }
        expected = {
            "openai-chat": {"type": "json_schema", "json_schema": {"name": "output", "schema": schema, "strict": True}},
            "openai-responses": {"format": {"type": "json_schema", "name": "output", "schema": schema, "strict": True}},
            "anthropic-messages": {"format": {"type": "json_schema", "schema": schema}},
            "ant-json": (schema, "tool"),
        }
        for lane_id, field_of in carried.items():
            path = "/%s/%s" % (lane_id, {"openai-chat": "v1/chat/completions", "openai-responses": "v1/responses"}.get(
                lane_id, "v1/messages"))
            for streamed in (False, True):
                with self.subTest(lane=lane_id, stream=streamed):
                    body = dict(asked, model=lane_id)
                    if streamed:
                        status, events, _ = self.stream("v1/messages", body)
                        self.assertEqual(status, 200, events)
                        text, calls, stop, _, _ = read_stream("v1/messages", events)
                        self.assertEqual(calls, [])
                    else:
                        status, answer, _ = self.call("v1/messages", body)
                        self.assertEqual(status, 200, answer)
                        text, stop = text_of("v1/messages", answer), answer["stop_reason"]
                    self.assertEqual((json.loads(text), stop), ({"city": "value"}, "end_turn"))
                    self.assertEqual(field_of(self.upstream.requests_to(path)[-1]["body"]), expected[lane_id])
        # The same asked as a top-level output_format (the earlier form some clients still send)
        # reaches each lane the same way.
        earlier = {"messages": asked["messages"], "max_tokens": 200,
                   "output_format": asked["output_config"]["format"]}
        for lane_id, field_of in carried.items():
            path = "/%s/%s" % (lane_id, {"openai-chat": "v1/chat/completions", "openai-responses": "v1/responses"}.get(
                lane_id, "v1/messages"))
            with self.subTest(lane=lane_id, asked="output_format"):
                status, answer, _ = self.call("v1/messages", dict(earlier, model=lane_id))
                self.assertEqual(status, 200, answer)
                self.assertEqual(json.loads(text_of("v1/messages", answer)), {"city": "value"})
                self.assertEqual(field_of(self.upstream.requests_to(path)[-1]["body"]), expected[lane_id])
        # What cannot be asked, or carried to the lane, is refused in the Anthropic envelope naming
        # output_config.format (or output_config, or output_format where it was asked there); the lane
        # is not asked.
        cases = [
            ("anthropic-messages", {"output_config": "json"}, "output_config", "invalid_request"),
            ("openai-chat", {"output_config": {"format": {"type": "json_object"}}}, "output_config.format",
             "invalid_request"),
            ("openai-responses", {"output_config": {"format": {"type": "json_schema"}}}, "output_config.format",
             "invalid_request"),
            ("ant-json", {"output_config": {"format": {"type": "json_schema", "schema": {"type": "array"}}}},
             "output_config.format", "unsupported_parameter"),
            ("openai-chat", {"output_format": {"type": "json_object"}}, "output_format", "invalid_request"),
            ("ant-json", {"output_config": {}, "output_format": {"type": "json_schema", "schema": {"type": "array"}}},
             "output_format", "unsupported_parameter"),
            ("openai-chat", {"output_format": {"type": "json_schema", "schema": {"type": "object"}}}, "output_format",
             "invalid_request"),
        ]
        for lane_id, change, named, code in cases:
            with self.subTest(lane=lane_id, change=change):
                before = len(self.upstream.requests)
                status, answer, _ = self.call("v1/messages", dict(asked, model=lane_id, **change))
                self.assert_envelope(status, answer, 400)
                self.assertEqual(answer["error"]["message"].split()[0].rstrip(":"), named, answer)
                self.assertEqual((answer["type"], answer["error"]["type"]), ("error", "invalid_request_error"))
                self.assertEqual(len(self.upstream.requests), before)
                row = self.generations(1)[0]
                self.assertEqual((row["request_id"], row["status"], row["error_code"]),
                                 (answer["request_id"], "failed", code))
        # Without a format (absent, null, or an effort alone) the answer is text and no lane is sent a format.
        for config in (None, {"format": None}, {"effort": "low"}):
            with self.subTest(output_config=config):
                status, answer, _ = self.call("v1/messages", dict(asked, model="openai-chat", output_config=config))
                self.assertEqual(status, 200, answer)
                self.assertEqual(text_of("v1/messages", answer), "Answer from openai-chat-up: a city?")
                self.assertNotIn("response_format", self.sent_to("openai_chat")[-1]["body"])

    def test_a_lane_that_cannot_carry_the_structured_output_is_passed_over_like_any_ineligible_lane(self):
        """Routing rules out a lane whose protocol has no field for the asked format, with the reason among
        the rejected candidates; the 400 naming the parameter comes only when no lane is left."""
        # Qualities far enough apart that the measured latencies, which weigh less, cannot change the order.
        lanes = [lane("ant-json", "anthropic_messages", quality=100, routing_model="json-model",
                      capabilities=["chat", "tools", "structured_output"], supported_parameters=["response_format"],
                      api_key_env="KEY_ANTHROPIC_MESSAGES"),
                 lane("resp-lane", "openai_responses", quality=80, routing_model="json-model",
                      api_key_env="KEY_OPENAI_RESPONSES"),
                 lane("plain-ant", "anthropic_messages", quality=60, api_key_env="KEY_ANTHROPIC_MESSAGES"),
                 lane("chat-lane", "openai_chat", quality=40, api_key_env="KEY_OPENAI_CHAT")]
        lanes = self.loopback_lanes(lanes)
        path_of = {l["id"]: l["endpoint"].split(str(self.upstream.port), 1)[1] for l in lanes}
        self.start(lanes, policy={"strategy": "quality", "fallback_enabled": True, "max_fallbacks": 5,
                                  "allowed_providers": []}, demo=False)
        listed = {"type": "json_schema", "json_schema": {"name": "list", "schema": {"type": "array"}}}
        regex = {"type": "regex", "regex": "a+"}
        chat = {"messages": [{"role": "user", "content": "go"}]}
        messages = dict(chat, max_tokens=100, output_config={"format": {"type": "json_schema",
                                                                        "schema": {"type": "array"}}})
        responses = {"input": "go", "text": {"format": regex}}
        # (path, model, body, lanes passed over for the format, the lane that answers or the parameter a 400 names)
        cases = [
            ("v1/chat/completions", "auto", dict(chat, response_format=listed), ["ant-json"], "resp-lane"),
            ("v1/chat/completions", "auto", dict(chat, response_format=regex), ["ant-json", "resp-lane", "plain-ant"],
             "chat-lane"),
            ("v1/messages", "auto", messages, ["ant-json"], "resp-lane"),
            ("v1/messages", "json-model", messages, ["ant-json"], "resp-lane"),
            ("v1/responses", "json-model", responses, ["ant-json", "resp-lane"], "text.format"),
            ("v1/chat/completions", "json-model", dict(chat, response_format=regex), ["ant-json", "resp-lane"],
             "response_format"),
            ("v1/messages", "ant-json", messages, ["ant-json"], "output_config.format"),
        ]
        headers = {"X-OpenRouter-Metadata": "enabled"}
        for path, model, body, passed_over, outcome in cases:
            with self.subTest(path=path, model=model, passed_over=passed_over):
                asked = {lane_id: len(self.upstream.requests_to(path_of[lane_id])) for lane_id in path_of}
                status, answer, _ = self.relay.request("POST", path, dict(body, model=model),
                                                       headers=dict(self.headers(path), **headers))
                for lane_id in passed_over:
                    self.assertEqual(len(self.upstream.requests_to(path_of[lane_id])), asked[lane_id])
                if "-" in outcome:
                    self.assertEqual(status, 200, answer)
                    meta = answer["openrouter_metadata"]
                    self.assertEqual(meta["route"]["model_id"], outcome)
                    self.assertEqual([a["model_id"] for a in meta["attempts"]], [outcome])
                    reasons = {c["model_id"]: c.get("reason", "") for c in meta["candidates"] if not c["chosen"]}
                    param = {"v1/messages": "output_config.format", "v1/responses": "text.format"}.get(
                        path, "response_format")
                    self.assertEqual(sorted(k for k, why in reasons.items() if why.startswith(param + ": ")),
                                     sorted(passed_over))
                    continue
                self.assert_envelope(status, answer, 400, outcome + ": no lane")
                for lane_id in passed_over:
                    self.assertIn(lane_id + ": " + outcome + ": ", answer["error"]["message"])
                if path != "v1/messages":
                    self.assertEqual(answer["error"]["param"], outcome)
                row = self.generations(1)[0]
                self.assertEqual((row["request_id"], row["status"], row["error_code"]),
                                 (answer["request_id"], "failed", "unsupported_parameter"))
        # A lane that fails hands over to the next one that can carry the format, past one that cannot.
        self.upstream.script(path_of["resp-lane"], Reply(status=500))
        status, answer, _ = self.relay.request("POST", "v1/chat/completions",
                                               dict(chat, model="auto", response_format=listed),
                                               headers=dict(self.headers("v1/chat/completions"), **headers))
        self.assertEqual(status, 200, answer)
        self.assertEqual([(a["model_id"], a["status"]) for a in answer["openrouter_metadata"]["attempts"]],
                         [("resp-lane", "failed"), ("plain-ant", "succeeded")])
        self.assertEqual(self.upstream.requests_to(path_of["plain-ant"])[-1]["body"]["output_config"],
                         {"format": {"type": "json_schema", "schema": {"type": "array"}}})

    def test_images_reach_a_vision_lane_of_each_protocol_in_its_form(self):
        vision = [dict(l, id=l["id"] + "-v", capabilities=["chat", "vision"]) for l in LANES]
        self.start(vision, demo=False)
        png = "iVBORw0KGgo="
        requests = [
            ("v1/chat/completions", {"messages": [{"role": "user", "content": [
                {"type": "text", "text": "what is this"},
                {"type": "image_url", "image_url": {"url": "data:image/png;base64," + png}}]}]}),
            ("v1/messages", {"max_tokens": 50, "messages": [{"role": "user", "content": [
                {"type": "text", "text": "what is this"},
                {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": png}}]}]}),
            ("v1/responses", {"input": [{"role": "user", "content": [
                {"type": "input_text", "text": "what is this"},
                {"type": "input_image", "image_url": "data:image/png;base64," + png}]}]}),
        ]
        expected = {"openai_chat": {"type": "image_url", "image_url": {"url": "data:image/png;base64," + png}},
                    "openai_responses": {"type": "input_image", "image_url": "data:image/png;base64," + png},
                    "anthropic_messages": {"type": "image", "source": {"type": "base64", "media_type": "image/png",
                                                                       "data": png}}}
        for path, body in requests:
            for entry in vision:
                with self.subTest(path=path, lane=entry["protocol"]):
                    status, answer, _ = self.call(path, dict(body, model=entry["id"]))
                    self.assertEqual(status, 200, answer)
                    sent = self.upstream.requests[-1]["body"]
                    content = (sent["input"] if entry["protocol"] == "openai_responses" else sent["messages"])[-1]
                    self.assertEqual(content["content"][1], expected[entry["protocol"]])

    def test_only_supported_parameters_go_upstream_and_the_output_limit_is_clamped(self):
        small = [lane("small-chat", "openai_chat", context_window=4000, api_key_env="KEY_OPENAI_CHAT"),
                 lane("small-ant", "anthropic_messages", context_window=4000, api_key_env="KEY_ANTHROPIC_MESSAGES")]
        self.start(small)
        body = {"messages": [{"role": "user", "content": "hi"}], "max_tokens": 1_000_000, "top_k": 5, "seed": 7,
                "temperature": 0.5, "stop": ["END"]}
        for model in ("small-chat", "small-ant"):
            status, answer, _ = self.call("v1/chat/completions", dict(body, model=model))
            self.assertEqual(status, 200, answer)
        chat = self.upstream.requests_to("/small-chat/v1/chat/completions")[-1]["body"]
        self.assertLess(chat["max_tokens"], 4000)
        self.assertGreater(chat["max_tokens"], 3900)
        self.assertEqual((chat["seed"], chat["temperature"], chat["stop"]), (7, 0.5, ["END"]))
        self.assertNotIn("top_k", chat)
        anthropic = self.upstream.requests_to("/small-ant/v1/messages")[-1]["body"]
        self.assertEqual(anthropic["max_tokens"], chat["max_tokens"])
        self.assertEqual((anthropic["top_k"], anthropic["stop_sequences"]), (5, ["END"]))
        self.assertNotIn("seed", anthropic)

    def test_models_answer_in_the_asking_librarys_shape(self):
        self.start()
        status, listed, _ = self.relay.request("GET", "v1/models", headers={"Authorization": "Bearer " + self.key})
        self.assertEqual(status, 200, listed)
        self.assertEqual(listed["object"], "list")
        self.assertEqual({m["object"] for m in listed["data"]}, {"model"})
        status, listed, _ = self.relay.request("GET", "v1/models", headers={"x-api-key": self.key,
                                                                            "anthropic-version": "2023-06-01"})
        self.assertEqual(status, 200, listed)
        ids = [m["id"] for m in listed["data"]]
        self.assertEqual(sorted(ids), sorted([l["id"] for l in LANES] + ["offline-demo"]))
        self.assertEqual((listed["has_more"], listed["first_id"], listed["last_id"]), (False, ids[0], ids[-1]))
        for model in listed["data"]:
            self.assertEqual(set(model), {"type", "id", "display_name", "created_at"})
            self.assertEqual(model["type"], "model")
        status, answer, _ = self.relay.request("GET", "v1/models", headers={"x-api-key": "ovk_" + "0" * 48,
                                                                           "anthropic-version": "2023-06-01"})
        self.assertEqual((status, answer["type"], answer["error"]["type"]), (401, "error", "authentication_error"))


class StreamingTest(ForwardingCase):
    def test_each_client_endpoint_streams_in_its_own_events_from_each_lane(self):
        self.start()
        requests = [
            ("v1/chat/completions", {"messages": [{"role": "user", "content": "stream me"}],
                                     "stream_options": {"include_usage": True}}),
            ("v1/responses", {"input": "stream me"}),
            ("v1/messages", {"messages": [{"role": "user", "content": "stream me"}], "max_tokens": 100}),
        ]
        for path, body in requests:
            for model in [LANE_OF[p] for p in PROTOCOLS] + ["offline-demo"]:
                with self.subTest(path=path, lane=model):
                    status, events, _ = self.stream(path, dict(body, model=model))
                    self.assertEqual(status, 200, events)
                    text, calls, stop, usage, names = read_stream(path, events)
                    expected = ("Answer from %s-up: stream me" % model if model != "offline-demo"
                                else "Offline answer from offline-demo for the task 'chat' (9 characters of input): "
                                     "stream me")
                    self.assertEqual(text, expected)
                    self.assertEqual(calls, [])
                    generation = self.generations(1)[0]
                    self.assertEqual(generation["status"], "succeeded")
                    self.assertEqual(usage, (generation["input_tokens"], generation["output_tokens"]))
                    if path == "v1/chat/completions":
                        self.assertEqual(stop, "stop")
                        self.assertEqual(names[-1], "[DONE]")
                    elif path == "v1/responses":
                        self.assertEqual(stop, "completed")
                        self.assertEqual(names[:2], ["response.created", "response.in_progress"])
                        self.assertIn("response.output_text.delta", names)
                        self.assertEqual(names[-1], "response.completed")
                    else:
                        self.assertEqual(stop, "end_turn")
                        self.assertEqual(names[0], "message_start")
                        self.assertEqual(names[-2:], ["message_delta", "message_stop"])
                        self.assertIn("content_block_start", names)

    def test_the_first_text_reaches_the_client_before_the_lane_has_finished(self):
        self.start()
        endpoint = "/%s/v1/messages" % LANE_OF["anthropic_messages"]
        self.upstream.script(endpoint, Reply(text="one two three four", chunks=4, chunk_delay_s=2))
        status, events, _ = self.stream("v1/chat/completions", {
            "model": LANE_OF["anthropic_messages"], "messages": [{"role": "user", "content": "x"}]})
        self.assertEqual(status, 200)
        for name, data in events.json_events():
            if data != "[DONE]" and data["choices"] and data["choices"][0]["delta"].get("content"):
                break
        # The lane is still writing its answer when the first piece is here.
        self.assertFalse(self.upstream.requests_to(endpoint)[-1]["finished"].is_set())

    def test_a_lane_that_answers_a_stream_request_with_one_json_answer_is_streamed_on(self):
        self.start()
        self.upstream.script("/%s/v1/messages" % LANE_OF["anthropic_messages"], Reply(json_only=True))
        status, events, _ = self.stream("v1/responses", {"model": LANE_OF["anthropic_messages"], "input": "once"})
        self.assertEqual(status, 200)
        text, _, stop, _, names = read_stream("v1/responses", events)
        self.assertEqual((text, stop, names[-1]), ("Answer from anthropic-messages-up: once", "completed",
                                                   "response.completed"))

    def test_a_lane_that_breaks_off_after_streaming_began_ends_the_stream_with_an_error_event(self):
        # A Responses stream then ends as failed, the event its clients wait for to end the turn.
        self.start()
        for path, body in (("v1/chat/completions", {"messages": [{"role": "user", "content": "x"}]}),
                           ("v1/responses", {"input": "x"}),
                           ("v1/messages", {"messages": [{"role": "user", "content": "x"}], "max_tokens": 50})):
            with self.subTest(path=path):
                self.upstream.script("/%s/v1/chat/completions" % LANE_OF["openai_chat"],
                                     Reply(text="a b c d e f", chunks=6, fail_after_chunks=2))
                status, events, _ = self.stream(path, dict(body, model=LANE_OF["openai_chat"]))
                self.assertEqual(status, 200)
                text, _, stop, _, names = read_stream(path, events)
                self.assertEqual(names[-2:] if path == "v1/responses" else names[-1:],
                                 ["error", "response.failed"] if path == "v1/responses" else ["error"])
                self.assertTrue(text.startswith("a b"), text)
                if path == "v1/responses":
                    self.assertEqual(stop, "failed")
                self.assertNotIn(stop, ("stop", "end_turn", "completed"))
                generation = self.generations(1)[0]
                self.assertEqual((generation["status"], generation["error_code"]),
                                 ("failed", "upstream_stream_error"))
                # An answer the lane broke off is not recorded as spend.
                self.assertEqual((generation["zero_completion_insured"], generation["cost_usd"]), (True, 0))

    def test_a_client_that_leaves_mid_stream_ends_the_upstream_request_and_is_recorded(self):
        self.start()
        endpoint = "/%s/v1/responses" % LANE_OF["openai_responses"]
        self.upstream.script(endpoint, Reply(text=" ".join(["word"] * 60), chunks=60, chunk_delay_s=0.2))
        status, events, response = self.stream("v1/messages", {
            "model": LANE_OF["openai_responses"], "max_tokens": 500,
            "messages": [{"role": "user", "content": "talk"}]})
        self.assertEqual(status, 200)
        for name, _ in events:
            if name == "content_block_delta":
                break
        leave_mid_stream(response)
        record = self.upstream.requests_to(endpoint)[-1]
        self.assertTrue(record["closed_early"].wait(10), "the lane's request was not ended")
        generation = wait_until(lambda: next((g for g in self.generations(1) if g["status"] == "cancelled"), None),
                                10)
        self.assertIsNotNone(generation)
        self.assertEqual(generation["error_code"], "client_closed")
        self.assertEqual(generation["model_id"], LANE_OF["openai_responses"])
        self.assertGreater(generation["output_tokens"], 0)
        self.assertGreater(generation["cost_usd"], 0)


class ConnectionsTest(ForwardingCase):
    """The relay keeps its connections to a lane and reuses them; the ledger rows
    of answers already given survive a stop that comes right after."""

    def test_requests_to_a_lane_reuse_one_kept_connection(self):
        self.start()
        model = LANE_OF["openai_chat"]
        endpoint = "/%s/v1/chat/completions" % model
        body = {"model": model, "messages": [{"role": "user", "content": "again"}]}
        cases = [("whole answers", lambda: self.call("v1/chat/completions", body)),
                 ("streams read to their end", lambda: self.stream("v1/chat/completions", body))]
        for label, send in cases:
            with self.subTest(label):
                before = len(self.upstream.requests_to(endpoint))
                for _ in range(4):
                    status, answer, _ = send()
                    self.assertEqual(status, 200, answer)
                    if not isinstance(answer, dict):
                        read_stream("v1/chat/completions", answer)
                records = self.upstream.requests_to(endpoint)[before:]
                self.assertEqual(len(records), 4)
                wait_until(lambda: all(r["finished"].is_set() for r in records), 10)
                self.assertEqual(len({r["peer"] for r in records}), 1, [r["peer"] for r in records])

    def test_answers_go_before_their_ledger_rows_and_a_stop_keeps_the_rows(self):
        """A request is marked in flight while its lane is asked, and its answer waits for the mark:
        while the store is held by someone else, no answer goes. Once the mark is in, the store is
        held again, so that no row can be written: answers go all the same, and a SIGTERM right
        after waits for the rows of what was answered."""
        model = LANE_OF["openai_chat"]
        endpoint = "/%s/v1/chat/completions" % model
        body = {"model": model, "messages": [{"role": "user", "content": "talk"}]}
        cases = [
            ("answered", Reply(text="fine"), ("succeeded", None)),
            ("streamed", Reply(text="fine thanks", chunks=3), ("succeeded", None)),
            ("client left", Reply(text=" ".join(["word"] * 40), chunks=40, chunk_delay_s=0.2),
             ("cancelled", "client_closed")),
        ]
        for how, reply, row in cases:
            with self.subTest(how=how):
                self.start()
                self.upstream.script(endpoint, reply)
                blocker = sqlite3.connect(self.relay.db_path, timeout=10, isolation_level=None)
                self.addCleanup(blocker.close)
                earlier = blocker.execute("SELECT COUNT(*) FROM router_generations").fetchone()[0]
                asked = len(self.upstream.requests_to(endpoint))
                blocker.execute("BEGIN IMMEDIATE")
                outcome = []

                def client():
                    if how == "answered":
                        status, answer, _ = self.call("v1/chat/completions", body)
                        outcome.append((status, answer["choices"][0]["message"]["content"]))
                        return
                    status, events, response = self.stream("v1/chat/completions", body)
                    if how == "streamed":
                        outcome.append((status, read_stream("v1/chat/completions", events)[0]))
                        return
                    next(iter(events))
                    leave_mid_stream(response)
                    outcome.append((status, None))
                sent = threading.Thread(target=client, daemon=True)
                sent.start()
                self.assertTrue(wait_until(lambda: len(self.upstream.requests_to(endpoint)) > asked, 10))
                # The lane has answered; the client gets nothing however long the store is held.
                sent.join(0.5)
                self.assertEqual(outcome, [])
                blocker.execute("ROLLBACK")
                self.assertTrue(wait_until(lambda: blocker.execute(
                    "SELECT COUNT(*) FROM router_in_flight").fetchone()[0] > 0 or outcome, 10))
                blocker.execute("BEGIN IMMEDIATE")
                sent.join(30)
                expected = {"answered": (200, "fine"), "streamed": (200, "fine thanks"), "client left": (200, None)}
                self.assertEqual(outcome, [expected[how]])
                if how == "client left":
                    # The row is queued before the lane's request is ended.
                    self.assertTrue(self.upstream.requests_to(endpoint)[-1]["closed_early"].wait(10))
                began = time.monotonic()
                self.relay.proc.send_signal(signal.SIGTERM)
                # Once the relay is stopping (its port is closed first), the store is free again.
                self.assertTrue(wait_until(lambda: port_closed(self.relay.port), 2))
                blocker.execute("ROLLBACK")
                self.relay.stop()
                self.assertLess(time.monotonic() - began, 2.0)
                rows = blocker.execute("SELECT status, error_code FROM router_generations WHERE model_id = ? "
                                       "ORDER BY rowid", (model,)).fetchall()
                self.assertEqual(rows[earlier:], [row])
                self.assertEqual(blocker.execute("SELECT COUNT(*) FROM router_in_flight").fetchone()[0], 0)


class ToolCallTest(ForwardingCase):
    def test_tool_calls_go_both_ways_between_every_client_and_every_lane(self):
        self.start()
        cases = [
            ("v1/chat/completions",
             {"messages": [{"role": "user", "content": "weather?"}],
              "tools": [{"type": "function", "function": {"name": "get_weather", "parameters": WEATHER}}]}),
            ("v1/messages", {"messages": [{"role": "user", "content": "weather?"}], "max_tokens": 100,
                             "tools": [{"name": "get_weather", "input_schema": WEATHER}]}),
            ("v1/responses", {"input": "weather?",
                              "tools": [{"type": "function", "name": "get_weather", "parameters": WEATHER}]}),
        ]
        for model in [LANE_OF[p] for p in PROTOCOLS] + ["offline-demo"]:
            demo = model == "offline-demo"
            for path, body in cases:
                for stream in (False, True):
                    with self.subTest(lane=model, path=path, stream=stream):
                        body = dict(body, model=model)
                        if stream:
                            status, events, _ = self.stream(path, body)
                            self.assertEqual(status, 200, events)
                            _, calls, stop, _, _ = read_stream(path, events)
                        else:
                            status, answer, _ = self.call(path, body)
                            self.assertEqual(status, 200, answer)
                            calls, stop = self.calls_of(path, answer)
                        self.assertEqual(len(calls), 1, calls)
                        call_id, name, arguments = calls[0]
                        self.assertEqual((name, json.loads(arguments)),
                                         ("get_weather", {"city": "" if demo else "value"}))
                        self.assertEqual(stop, {"v1/chat/completions": "tool_calls", "v1/messages": "tool_use",
                                                "v1/responses": "completed"}[path])
                        # The client answers with the tool's result; the lane gets it in its own form.
                        status, answer, _ = self.call(path, self.with_result(path, body, call_id, arguments))
                        self.assertEqual(status, 200, answer)
                        self.assertEqual(text_of(path, answer), (
                            "Offline answer from offline-demo for the task 'chat' (10 characters of input): "
                            "12 degrees" if demo else "Answer from %s-up: 12 degrees" % model))
                        if not demo:
                            sent = self.sent_to(PROTOCOLS[[LANE_OF[p] for p in PROTOCOLS].index(model)])[-1]
                            self.assertIn(call_id, json.dumps(sent["body"]))
                generation = self.generations(1)[0]
                self.assertEqual(generation["status"], "succeeded")

    def test_the_tool_choice_is_carried_in_each_lanes_form(self):
        self.start()
        chat_tools = [{"type": "function", "function": {"name": "get_weather", "parameters": WEATHER}}]
        ant_tools = [{"name": "get_weather", "input_schema": WEATHER}]
        named = {"openai_chat": {"type": "function", "function": {"name": "get_weather"}},
                 "openai_responses": {"type": "function", "name": "get_weather"},
                 "anthropic_messages": {"type": "tool", "name": "get_weather"}}
        required = {"openai_chat": "required", "openai_responses": "required",
                    "anthropic_messages": {"type": "any"}}
        cases = [
            ("v1/chat/completions", {"messages": [{"role": "user", "content": "x"}], "tools": chat_tools,
                                     "tool_choice": {"type": "function", "function": {"name": "get_weather"}}}, named),
            ("v1/chat/completions", {"messages": [{"role": "user", "content": "x"}], "tools": chat_tools,
                                     "tool_choice": "required"}, required),
            ("v1/messages", {"messages": [{"role": "user", "content": "x"}], "max_tokens": 20, "tools": ant_tools,
                             "tool_choice": {"type": "any"}}, required),
            ("v1/messages", {"messages": [{"role": "user", "content": "x"}], "max_tokens": 20, "tools": ant_tools,
                             "tool_choice": {"type": "tool", "name": "get_weather"}}, named),
            ("v1/responses", {"input": "x", "tool_choice": {"type": "function", "name": "get_weather"},
                              "tools": [{"type": "function", "name": "get_weather", "parameters": WEATHER}]}, named),
        ]
        for path, body, expected in cases:
            for protocol in PROTOCOLS:
                with self.subTest(path=path, choice=str(body["tool_choice"]), lane=protocol):
                    status, answer, _ = self.call(path, dict(body, model=LANE_OF[protocol]))
                    self.assertEqual(status, 200, answer)
                    self.assertEqual(self.sent_to(protocol)[-1]["body"]["tool_choice"], expected[protocol])

    @staticmethod
    def calls_of(path, answer):
        if path == "v1/chat/completions":
            choice = answer["choices"][0]
            return [(c["id"], c["function"]["name"], c["function"]["arguments"])
                    for c in choice["message"]["tool_calls"]], choice["finish_reason"]
        if path == "v1/messages":
            return [(b["id"], b["name"], json.dumps(b["input"])) for b in answer["content"]
                    if b["type"] == "tool_use"], answer["stop_reason"]
        return [(i["call_id"], i["name"], i["arguments"]) for i in answer["output"]
                if i["type"] == "function_call"], answer["status"]

    @staticmethod
    def with_result(path, body, call_id, arguments):
        if path == "v1/chat/completions":
            return dict(body, messages=body["messages"] + [
                {"role": "assistant", "content": None, "tool_calls": [
                    {"id": call_id, "type": "function", "function": {"name": "get_weather", "arguments": arguments}}]},
                {"role": "tool", "tool_call_id": call_id, "content": "12 degrees"}])
        if path == "v1/messages":
            return dict(body, messages=body["messages"] + [
                {"role": "assistant", "content": [{"type": "tool_use", "id": call_id, "name": "get_weather",
                                                   "input": json.loads(arguments)}]},
                {"role": "user", "content": [{"type": "tool_result", "tool_use_id": call_id,
                                              "content": "12 degrees"}]}])
        return dict(body, input=[{"role": "user", "content": "weather?"},
                                 {"type": "function_call", "call_id": call_id, "name": "get_weather",
                                  "arguments": arguments},
                                 {"type": "function_call_output", "call_id": call_id, "output": "12 degrees"}])

    def test_a_length_stop_stays_a_length_stop(self):
        self.start()
        expected = {"v1/chat/completions": lambda a: a["choices"][0]["finish_reason"] == "length",
                    "v1/messages": lambda a: a["stop_reason"] == "max_tokens",
                    "v1/responses": lambda a: (a["status"], a["incomplete_details"]) == (
                        "incomplete", {"reason": "max_output_tokens"})}
        for protocol in PROTOCOLS:
            for path in expected:
                with self.subTest(lane=protocol, path=path):
                    body = {"model": LANE_OF[protocol], "max_tokens": 5,
                            "messages": [{"role": "user", "content": "a long question " * 5}]}
                    if path == "v1/responses":
                        body = {"model": LANE_OF[protocol], "max_output_tokens": 16, "input": "a long question " * 9}
                    status, answer, _ = self.call(path, body)
                    self.assertEqual(status, 200, answer)
                    self.assertTrue(expected[path](answer), answer)


class FiguresTest(ForwardingCase):
    def test_the_ledger_holds_the_lanes_usage_priced_by_the_lane(self):
        self.start()
        for protocol in PROTOCOLS:
            for stream in (False, True):
                with self.subTest(lane=protocol, stream=stream):
                    endpoint = "/%s%s" % (LANE_OF[protocol], {"openai_chat": "/v1/chat/completions",
                                                              "openai_responses": "/v1/responses",
                                                              "anthropic_messages": "/v1/messages"}[protocol])
                    self.upstream.script(endpoint, Reply(text="counted", usage=(1234, 567)))
                    body = {"model": LANE_OF[protocol], "messages": [{"role": "user", "content": "count"}]}
                    if stream:
                        status, events, _ = self.stream("v1/chat/completions", body)
                        self.assertEqual(status, 200)
                        list(events)
                    else:
                        status, answer, _ = self.call("v1/chat/completions", body)
                        self.assertEqual(status, 200, answer)
                        self.assertEqual(answer["usage"]["prompt_tokens"], 1234)
                    generation = self.generations(1)[0]
                    self.assertEqual((generation["input_tokens"], generation["output_tokens"]), (1234, 567))
                    self.assertAlmostEqual(generation["cost_usd"], (1234 * 3.0 + 567 * 15.0) / 1e6, places=12)
                    attempt = generation["attempts"][-1]
                    self.assertEqual(attempt["upstream_id"], self.upstream.requests_to(endpoint)[-1]["id"])
                    self.assertEqual(attempt["status"], "succeeded")

    def test_each_client_shapes_row_holds_what_its_answer_says_whether_written_after_it_or_shown_in_it(self):
        """A row left for after its answer carries the figures of the answer's moment: the lane's usage,
        its price, the status; with the metadata asked for, the answer shows the row's own figures."""
        self.start()
        endpoint = "/%s/v1/chat/completions" % LANE_OF["openai_chat"]
        self.upstream.script(endpoint, Reply(text="counted", usage=(321, 45)))
        model = LANE_OF["openai_chat"]
        cases = [
            ("v1/chat/completions", {"messages": [{"role": "user", "content": "count"}]},
             lambda a: (a["usage"]["prompt_tokens"], a["usage"]["completion_tokens"])),
            ("v1/messages", {"messages": [{"role": "user", "content": "count"}], "max_tokens": 100},
             lambda a: (a["usage"]["input_tokens"], a["usage"]["output_tokens"])),
            ("v1/responses", {"input": "count"}, lambda a: (a["usage"]["input_tokens"], a["usage"]["output_tokens"])),
        ]
        for path, body, usage in cases:
            for metadata in (False, True):
                with self.subTest(path=path, metadata=metadata):
                    headers = dict(self.headers(path), **({"X-OpenRouter-Metadata": "enabled"} if metadata else {}))
                    status, answer, _ = self.relay.request("POST", path, dict(body, model=model), headers=headers)
                    self.assertEqual(status, 200, answer)
                    self.assertEqual(usage(answer), (321, 45))
                    generation = self.generations(1)[0]
                    self.assertEqual(generation["id"], answer["id"])
                    self.assertEqual((generation["status"], generation["input_tokens"], generation["output_tokens"]),
                                     ("succeeded", 321, 45))
                    self.assertAlmostEqual(generation["cost_usd"], (321 * 3.0 + 45 * 15.0) / 1e6, places=12)
                    if metadata:
                        meta = answer["openrouter_metadata"]
                        self.assertEqual(meta["route"]["generation_id"], generation["id"])
                        self.assertEqual(meta["attempts"], generation["attempts"])
                        # One lane to choose from is still shown with its score when the metadata is asked for.
                        chosen = [c for c in meta["candidates"] if c["chosen"]]
                        self.assertEqual([c["model_id"] for c in chosen], [model])
                        self.assertIsInstance(chosen[0]["score"], float)
                    else:
                        self.assertNotIn("openrouter_metadata", answer)

    def test_a_lane_that_fails_before_the_first_byte_hands_over_to_the_next(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        refused = "http://127.0.0.1:%d/v1/chat/completions" % closed.getsockname()[1]
        closed.close()
        # One provider, so that the failures lower every lane's health alike and the order holds.
        lanes = [lane("a-refused", "openai_chat", quality=99, endpoint=refused, api_key_env="KEY_OPENAI_CHAT"),
                 lane("b-limited", "anthropic_messages", quality=95, api_key_env="KEY_ANTHROPIC_MESSAGES"),
                 lane("c-broken", "openai_responses", quality=90, api_key_env="KEY_OPENAI_RESPONSES"),
                 lane("d-slow", "openai_chat", quality=85, api_key_env="KEY_OPENAI_CHAT"),
                 lane("e-good", "anthropic_messages", quality=80, api_key_env="KEY_ANTHROPIC_MESSAGES")]
        for entry in lanes:
            entry["provider"] = "prov-same"
        self.start(lanes, policy={"strategy": "quality", "fallback_enabled": True, "max_fallbacks": 5,
                                  "allowed_providers": []}, demo=False, TESK_RELAY_UPSTREAM_TIMEOUT_S="1")
        self.upstream.script("/b-limited/v1/messages", Reply(status=429, retry_after=7))
        self.upstream.script("/c-broken/v1/responses", Reply(status=500))
        self.upstream.script("/d-slow/v1/chat/completions", Reply(first_token_delay_s=30))
        for stream in (False, True):
            with self.subTest(stream=stream):
                body = {"model": "auto", "messages": [{"role": "user", "content": "anyone?"}]}
                if stream:
                    status, events, _ = self.stream("v1/chat/completions", body)
                    self.assertEqual(status, 200, events)
                    text = read_stream("v1/chat/completions", events)[0]
                else:
                    status, answer, _ = self.call("v1/chat/completions", body)
                    self.assertEqual(status, 200, answer)
                    text = answer["choices"][0]["message"]["content"]
                self.assertEqual(text, "Answer from e-good-up: anyone?")
                generation = self.generations(1)[0]
                self.assertTrue(generation["fell_back"])
                # The lane that failed with a 500 had taken the request: insured, not spent.
                self.assertTrue(generation["zero_completion_insured"])
                self.assertGreater(generation["cost_usd"], 0)
                self.assertEqual([(a["model_id"], a["status"], a.get("error_code"), a.get("upstream_status"))
                                  for a in generation["attempts"]],
                                 [("a-refused", "failed", "upstream_unavailable", None),
                                  ("b-limited", "failed", "upstream_429", 429),
                                  ("c-broken", "failed", "upstream_500", 500),
                                  ("d-slow", "failed", "upstream_timeout", None),
                                  ("e-good", "succeeded", None, None)])
                self.assertGreaterEqual(generation["attempts"][3]["latency_ms"], 900)

    def test_an_answer_the_lane_cuts_short_is_a_502_and_a_failed_row(self):
        """The lane sends the head and part of a JSON answer, then closes."""
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        self.addCleanup(listener.close)

        def serve():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                with conn:
                    data = b""
                    while b"\r\n\r\n" not in data:
                        piece = conn.recv(65536)
                        if not piece:
                            break
                        data += piece
                    head, _, body = data.partition(b"\r\n\r\n")
                    length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
                    while len(body) < length:
                        piece = conn.recv(65536)
                        if not piece:
                            break
                        body += piece
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n"
                                 b'{"id": "cut", "choices": [{"index": 0, "mess')
        threading.Thread(target=serve, daemon=True).start()
        endpoint = "http://127.0.0.1:%d/v1/chat/completions" % listener.getsockname()[1]
        self.start([lane("cut", "openai_chat", endpoint=endpoint, api_key_env="KEY_OPENAI_CHAT")], demo=False)
        status, answer, _ = self.call("v1/chat/completions",
                                      {"model": "cut", "messages": [{"role": "user", "content": "all of it?"}]})
        self.assertEqual(status, 502, answer)
        self.assertIn("broke off its answer", answer["error"]["message"])
        generation = self.generations(1)[0]
        self.assertEqual((generation["status"], generation["cost_usd"], generation["output_tokens"]), ("failed", 0, 0))
        self.assertEqual([(a["model_id"], a["status"]) for a in generation["attempts"]], [("cut", "failed")])

    def test_every_lane_rate_limited_is_a_429_with_retry_after_in_each_envelope(self):
        self.start([lane("only", "openai_chat", api_key_env="KEY_OPENAI_CHAT")])
        self.upstream.script("/only/v1/chat/completions", Reply(status=429, retry_after=12))
        for path, body, kind in (
                ("v1/chat/completions", {"messages": [{"role": "user", "content": "x"}]}, "rate_limit_error"),
                ("v1/messages", {"messages": [{"role": "user", "content": "x"}], "max_tokens": 5}, "rate_limit_error"),
                ("v1/responses", {"input": "x"}, "rate_limit_error")):
            with self.subTest(path=path):
                status, answer, headers = self.call(path, dict(body, model="only"))
                self.assertEqual(status, 429, answer)
                self.assertEqual(headers.get("Retry-After"), "12")
                self.assertEqual(answer["error"]["type"], kind)
                if path == "v1/messages":
                    self.assertEqual(answer["type"], "error")
                else:
                    self.assertEqual(answer["error"]["code"], "upstream_429")

    def test_errors_come_in_each_client_protocols_envelope(self):
        self.start()
        chat = {"model": "auto", "messages": [{"role": "user", "content": "x"}]}
        cases = [
            ("v1/chat/completions", {"Authorization": "Bearer ovk_" + "0" * 48}, chat, 401, "authentication_error"),
            ("v1/messages", {"x-api-key": "nope"}, dict(chat, max_tokens=5), 401, "authentication_error"),
            ("v1/responses", None, {"model": "no-such-model", "input": "x"}, 404, "not_found_error"),
            ("v1/messages", None, {"model": "no-such-model", "max_tokens": 5, "messages": chat["messages"]}, 404,
             "not_found_error"),
            ("v1/chat/completions", None, {"model": "auto"}, 400, "invalid_request_error"),
            ("v1/messages", None, {"model": "auto", "messages": "x"}, 400, "invalid_request_error"),
        ]
        for path, headers, body, status_expected, kind in cases:
            with self.subTest(path=path, status=status_expected):
                status, answer, _ = self.relay.request("POST", path, body, headers=headers or self.headers(path))
                self.assertEqual(status, status_expected, answer)
                self.assertEqual(answer["error"]["type"], kind)
                self.assertTrue(answer["error"]["message"])
                if path == "v1/messages":
                    self.assertEqual(answer["type"], "error")
                else:
                    self.assertEqual(set(answer["error"]), {"message", "type", "code", "param"})

    def test_the_lanes_credential_never_appears_in_an_error_the_ledger_or_a_log(self):
        self.start()
        for protocol in PROTOCOLS:
            self.upstream.script("/%s%s" % (LANE_OF[protocol], {"openai_chat": "/v1/chat/completions",
                                                                "openai_responses": "/v1/responses",
                                                                "anthropic_messages": "/v1/messages"}[protocol]),
                                 Reply(status=400, error_message="bad request from", echo_key=True))
            with self.subTest(lane=protocol):
                status, answer, _ = self.call("v1/chat/completions", {
                    "model": LANE_OF[protocol], "messages": [{"role": "user", "content": "x"}]})
                self.assertEqual(status, 400, answer)
                self.assertIn("bad request from (key presented: ****)", answer["error"]["message"])
                self.assertNotIn(SECRETS[protocol][3:11], json.dumps(answer))
        stored = b""
        for suffix in ("", "-wal"):
            if os.path.exists(self.relay.db_path + suffix):
                with open(self.relay.db_path + suffix, "rb") as handle:
                    stored += handle.read()
        self.relay.stop()
        for secret in SECRETS.values():
            self.assertNotIn(secret[3:11].encode(), stored)
            self.assertNotIn(secret[3:11], self.relay.stderr_text() + self.relay.stdout_text)

    def test_a_redirect_is_not_followed(self):
        self.start([lane("moved", "openai_chat", api_key_env="KEY_OPENAI_CHAT")])
        self.upstream.script("/moved/v1/chat/completions", Reply(redirect_to=self.upstream.url("/elsewhere")))
        status, answer, _ = self.call("v1/chat/completions", {"model": "moved",
                                                             "messages": [{"role": "user", "content": "x"}]})
        self.assertEqual(status, 502, answer)
        self.assertIn("redirect", answer["error"]["message"])
        self.assertEqual([r["path"] for r in self.upstream.requests], ["/moved/v1/chat/completions"])

    def test_an_http_endpoint_off_loopback_is_never_called(self):
        lane_off = lane("plain", "openai_chat", endpoint="http://192.0.2.1/v1/chat/completions")
        call = upstream.UpstreamCall(lane_off, "sk-secret", {"model": "m"}, timeout_s=1)
        with self.assertRaises(upstream.UpstreamError) as caught:
            call.open()
        self.assertIn("may only use https", caught.exception.message)
        self.assertIsNone(call.conn)  # refused before any connection was made
        # The relay does not even take such a lane.
        self.start([lane_off])
        self.assertIn("skipping API lane 0", self.relay.stderr_text())

    def test_an_answer_above_the_bounds_is_refused(self):
        self.start([lane("huge", "openai_chat", api_key_env="KEY_OPENAI_CHAT")])
        # One streamed event larger than the relay takes from a lane.
        self.upstream.script("/huge/v1/chat/completions", Reply(text="x" * (upstream.MAX_EVENT_BYTES + 10),
                                                                chunks=1))
        status, answer, _ = self.stream("v1/chat/completions", {"model": "huge",
                                                               "messages": [{"role": "user", "content": "x"}]})
        self.assertEqual(status, 502, answer)
        self.assertIn("above the relay's bounds", answer["error"]["message"])
        self.assertEqual(self.generations(1)[0]["attempts"][0]["error_code"], "upstream_too_large")

    def test_a_slow_lane_holds_only_its_own_requests(self):
        self.start([lane("stuck", "openai_chat", api_key_env="KEY_OPENAI_CHAT"),
                    lane("quick", "anthropic_messages", api_key_env="KEY_ANTHROPIC_MESSAGES")])
        self.upstream.script("/stuck/v1/chat/completions", Reply(hold=True))
        results = []

        def wait_for_stuck():
            try:
                results.append(self.call("v1/chat/completions", {
                    "model": "stuck", "messages": [{"role": "user", "content": "x"}]}))
            except OSError:
                pass  # the relay stops at the end of the test
        stuck = [threading.Thread(target=wait_for_stuck) for _ in range(4)]
        for thread in stuck:
            thread.daemon = True
            thread.start()
        self.assertTrue(wait_until(lambda: len(self.upstream.requests_to("/stuck/v1/chat/completions")) == 4, 10))
        # Were the held requests in the way, these would wait with them until the test ends.
        for _ in range(5):
            status, answer, _ = self.call("v1/chat/completions", {"model": "quick",
                                                                 "messages": [{"role": "user", "content": "y"}]})
            self.assertEqual(status, 200, answer)
        self.assertEqual(results, [])


class CompleteTest(ForwardingCase):
    def test_v1_complete_with_a_session_and_with_a_key_reaches_the_lane(self):
        self.start()
        body = {"task": "code", "input": "write a haiku", "instructions": "be brief", "model": LANE_OF["openai_responses"],
                "max_output_tokens": 100}
        for headers in ({"Authorization": "Bearer " + self.token}, {"Authorization": "Bearer " + self.key}):
            status, answer, _ = self.relay.request("POST", "v1/complete", body, headers=headers)
            self.assertEqual(status, 200, answer)
            self.assertEqual(answer["output"], "Answer from openai-responses-up: write a haiku")
            sent = self.sent_to("openai_responses")[-1]["body"]
            self.assertEqual((sent["instructions"], sent["max_output_tokens"]), ("be brief", 100))
            self.assertEqual(answer["attempts"][-1]["upstream_id"], self.sent_to("openai_responses")[-1]["id"])
        # The relay's own envelope, with the lane's Retry-After.
        self.upstream.script("/%s/v1/responses" % LANE_OF["openai_responses"], Reply(status=429, retry_after=3))
        status, answer, headers = self.relay.request("POST", "v1/complete", body,
                                                     headers={"Authorization": "Bearer " + self.token})
        self.assert_envelope(status, answer, 429, "rate limited")
        self.assertEqual(headers.get("Retry-After"), "3")


class AfterAnswersTest(unittest.TestCase):
    """The work answers leave for after they are written (in the relay's own process)."""

    def test_jobs_run_in_order_once_and_a_failing_one_stops_none_of_the_others(self):
        after = AfterAnswers()
        ran = []
        after.append(lambda: ran.append(1))
        after.append(lambda: 1 / 0)
        after.append(lambda: ran.append(3))
        after.run()
        after.run()
        self.assertEqual(ran, [1, 3])

    def test_a_stop_that_interrupts_a_job_runs_it_again_and_leaves_none_out(self):
        """As the stop's signal handler does: run() called from inside a job."""
        after = AfterAnswers()
        ran = []

        def interrupted():
            ran.append("interrupted")
            if ran.count("interrupted") == 1:
                after.run()  # the stop, which runs what is left, this job included
        after.append(interrupted)
        after.append(lambda: ran.append("next"))
        after.run()
        self.assertEqual(ran, ["interrupted", "interrupted", "next"])
        after.run()
        self.assertEqual(ran, ["interrupted", "interrupted", "next"])

    def test_a_request_without_the_server_runs_the_job_at_once(self):
        request = Request("POST", "v1/x", {}, {}, "req_1", b"")
        ran = []
        request.after_answer(lambda: ran.append(1))
        self.assertEqual(ran, [1])
        request.after = AfterAnswers()
        request.after_answer(lambda: ran.append(2))
        self.assertEqual(ran, [1])
        request.after.run()
        self.assertEqual(ran, [1, 2])


if __name__ == "__main__":
    unittest.main()
