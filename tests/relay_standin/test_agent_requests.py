"""The gateway takes what the command-line agents send as they send it:
system turns between an Anthropic request's messages, and Responses requests
whose tools are namespaces, custom (free-form) tools and hosted tools,
declared at the top or, as Codex does for its newest models, in an
`additional_tools` input item with no tools at the top. Each is
served by a lane of each protocol on a loopback provider, streamed and not;
the lane sees plain function tools, the client gets its calls back in the
form it declared them; hosted tools reach only a Responses lane and the
client is told when they were left out. Also the token count of a messages
request."""

import copy
import json
import random
import sys
import time
import unittest

sys.dont_write_bytecode = True

from fake_upstream import Reply
from relay_harness import RELAY_DIR
from test_forwarding import LANE_OF, PROTOCOLS, ForwardingCase, lane

sys.path.insert(0, RELAY_DIR)
from relay.core.errors import ApiError  # noqa: E402
from relay.gateway.protocols import translate, translate_answers  # noqa: E402
from relay.gateway.routing import estimates  # noqa: E402

PATCH = "*** Begin Patch\n*** Add File: hello.txt\n+hi\n*** End Patch\n"
GRAMMAR = 'start: "*** Begin Patch" LF hunk+ "*** End Patch" LF?'
HOSTED = [{"type": "web_search", "external_web_access": False}, {"type": "tool_search"}]
# What Codex offers, cut down: a function, namespaces (one with a free-form member), a custom tool and
# hosted tools.
CODEX_TOOLS = [
    {"type": "function", "name": "exec_command", "description": "Runs a command.", "strict": False,
     "parameters": {"type": "object", "properties": {"cmd": {"type": "string"}}, "required": ["cmd"]}},
    {"type": "namespace", "name": "message_user", "description": "Ask the user questions.", "tools": [
        {"type": "function", "name": "request_user_input", "description": "Asks.", "strict": False,
         "parameters": {"type": "object", "properties": {"question": {"type": "string"}}}}]},
    {"type": "namespace", "name": "goals", "description": "Tools in the goals namespace.", "tools": [
        {"type": "function", "name": "get_goal", "description": "Reads the goal.",
         "parameters": {"type": "object", "properties": {"id": {"type": "string"}}, "required": ["id"]}}]},
    {"type": "custom", "name": "apply_patch", "description": "Edits files.",
     "format": {"type": "grammar", "syntax": "lark", "definition": GRAMMAR}},
    {"type": "namespace", "name": "functions", "description": "", "tools": [
        {"type": "custom", "name": "exec", "description": "Runs JavaScript.",
         "format": {"type": "grammar", "syntax": "lark", "definition": "start: /[\\s\\S]+/"}}]},
] + HOSTED
CARRIED_NAMES = ["exec_command", "message_user__request_user_input", "goals__get_goal", "apply_patch",
                 "functions__exec"]
PROGRAM = "text(await tools.exec_command({cmd: 'ls'}));"


def at_top(items):
    return {"input": items, "tools": CODEX_TOOLS}


def in_the_input(items):
    """The offer as Codex makes it for its newest models: an input item, and no tools at the top."""
    items = [{"role": "user", "content": items}] if isinstance(items, str) else items
    return {"input": [{"type": "additional_tools", "id": "at_1", "role": "developer", "tools": CODEX_TOOLS}] + items,
            "tools": []}


# The two places a Responses client declares its tools in.
OFFERS = (("at the top", at_top), ("in the input", in_the_input))
METADATA = {"X-OpenRouter-Metadata": "enabled"}


def offered(protocol, body):
    """(function tools by name, other tools as sent) of what a lane received."""
    functions, others = {}, []
    for tool in body.get("tools") or []:
        if protocol == "openai_chat":
            functions[tool["function"]["name"]] = tool["function"]
        elif protocol == "anthropic_messages":
            functions[tool["name"]] = dict(tool, parameters=tool["input_schema"])
        elif tool["type"] == "function":
            functions[tool["name"]] = tool
        else:
            others.append(tool)
    return functions, others


def calls_sent(protocol, body):
    """(name, arguments object) of every earlier tool call a lane was shown, and the tool results' texts."""
    calls, results = [], []
    if protocol == "openai_responses":
        for item in body["input"]:
            if item.get("type") == "function_call":
                calls.append((item["name"], json.loads(item["arguments"])))
            elif item.get("type") == "function_call_output":
                results.append(item["output"])
        return calls, results
    for message in body["messages"]:
        if protocol == "openai_chat":
            calls += [(c["function"]["name"], json.loads(c["function"]["arguments"]))
                      for c in message.get("tool_calls") or []]
            if message["role"] == "tool":
                results.append(message["content"])
        elif isinstance(message["content"], list):
            calls += [(b["name"], b["input"]) for b in message["content"] if b["type"] == "tool_use"]
            results += [b["content"] for b in message["content"] if b["type"] == "tool_result"]
    return calls, results


class AgentRequestsCase(ForwardingCase):
    def lane_path(self, protocol):
        return self.lanes[PROTOCOLS.index(protocol)]["endpoint"].split(str(self.upstream.port), 1)[1]

    def responses_call(self, protocol, body, headers=None):
        return self.relay.request("POST", "v1/responses", dict(body, model=LANE_OF[protocol]),
                                  headers=dict(self.headers("v1/responses"), **(headers or {})))


class ResponsesToolsTest(AgentRequestsCase):
    def test_the_offer_reaches_each_lane_as_function_tools_and_hosted_tools_only_where_they_run(self):
        self.start()
        for (offer, request), protocol in ((o, p) for o in OFFERS for p in PROTOCOLS):
            with self.subTest(lane=protocol, offer=offer):
                status, answer, headers = self.responses_call(
                    protocol, dict(request("edit the file"), tool_choice="auto"), METADATA)
                self.assertEqual(status, 200, answer)
                functions, others = offered(protocol, self.sent_to(protocol)[-1]["body"])
                self.assertEqual(list(functions), CARRIED_NAMES)
                patch = functions["apply_patch"]
                self.assertEqual(patch["parameters"]["properties"], {"input": {
                    "type": "string", "description": "the tool's input"}})
                self.assertEqual(patch["parameters"]["required"], ["input"])
                # The grammar the free-form input follows is where the model reads it.
                self.assertIn(GRAMMAR, patch["description"])
                self.assertIn("Tools in the goals namespace.", functions["goals__get_goal"]["description"])
                stages = {s["stage"]: s for s in answer["openrouter_metadata"]["guardrails"]}
                if protocol == "openai_responses":
                    self.assertEqual(others, HOSTED)
                    self.assertNotIn("X-OpenRouter-Tools-Left-Out", headers)
                    self.assertNotIn("hosted_tools", stages)
                else:
                    self.assertEqual(headers.get("X-OpenRouter-Tools-Left-Out"), "web_search, tool_search")
                    self.assertEqual(stages["hosted_tools"], {"stage": "hosted_tools", "outcome": "left_out",
                                                              "left_out": ["web_search", "tool_search"]})
                # The provider called the first tool it was offered; the client gets it by its own name.
                self.assertEqual([(i["type"], i["name"]) for i in answer["output"]],
                                 [("function_call", "exec_command")])

    def test_a_lane_call_comes_back_in_the_form_the_client_declared_streamed_and_not(self):
        self.start()
        cases = [
            ("goals__get_goal", {"id": "g1"},
             {"type": "function_call", "name": "get_goal", "namespace": "goals"}),
            ("apply_patch", {"input": PATCH}, {"type": "custom_tool_call", "name": "apply_patch", "input": PATCH}),
            ("exec_command", {"cmd": "ls"}, {"type": "function_call", "name": "exec_command"}),
            ("functions__exec", {"input": PROGRAM},
             {"type": "custom_tool_call", "name": "exec", "namespace": "functions", "input": PROGRAM}),
        ]
        for (offer, request), protocol in ((o, p) for o in OFFERS for p in PROTOCOLS):
            body = request("go on")
            for called, arguments, expected in cases:
                with self.subTest(lane=protocol, call=called, offer=offer):
                    self.upstream.script(self.lane_path(protocol), Reply(tool_call=(called, arguments)))
                    status, answer, headers = self.responses_call(protocol, body)
                    self.assertEqual(status, 200, answer)
                    self.assert_call_item(answer["output"][-1], arguments, expected)

                    status, events, _ = self.stream("v1/responses", dict(body, model=LANE_OF[protocol]))
                    self.assertEqual(status, 200, events)
                    seen = list(events.json_events())
                    names = [name for name, _ in seen]
                    added = [d["item"] for n, d in seen if n == "response.output_item.added"]
                    done = [d["item"] for n, d in seen if n == "response.output_item.done"]
                    self.assertEqual(names[-1], "response.completed", names)
                    self.assert_call_item(done[-1], arguments, expected)
                    self.assertEqual({k: added[-1].get(k) for k in expected if k != "input"},
                                     {k: v for k, v in expected.items() if k != "input"})
                    self.assertEqual(seen[-1][1]["response"]["output"][-1], done[-1])
                    if expected["type"] == "custom_tool_call":
                        inputs = [d for n, d in seen if n.startswith("response.custom_tool_call_input.")]
                        self.assertEqual([d["type"] for d in inputs], ["response.custom_tool_call_input.delta",
                                                                       "response.custom_tool_call_input.done"])
                        self.assertEqual((inputs[0]["delta"], inputs[1]["input"]),
                                         (arguments["input"], arguments["input"]))
                        self.assertNotIn("response.function_call_arguments.delta", names)

    def assert_call_item(self, item, arguments, expected):
        self.assertEqual({k: item.get(k) for k in expected}, expected, item)
        self.assertTrue(item["call_id"], item)
        if expected["type"] == "function_call":
            self.assertEqual(json.loads(item["arguments"]), arguments)
            if "namespace" not in expected:
                self.assertNotIn("namespace", item)
        else:
            self.assertNotIn("arguments", item)

    def test_earlier_calls_and_the_tool_choice_reach_the_lane_under_the_carried_names(self):
        self.start()
        history = [
            {"role": "user", "content": [{"type": "input_text", "text": "fix it"}]},
            {"type": "web_search_call", "id": "ws_1", "status": "completed", "action": {"type": "search"}},
            {"type": "function_call", "status": "completed", "name": "get_goal", "namespace": "goals",
             "arguments": "{\"id\":\"g1\"}", "call_id": "call_ns"},
            {"type": "function_call_output", "call_id": "call_ns", "output": "no goal"},
            {"type": "custom_tool_call", "status": "completed", "call_id": "call_patch", "name": "apply_patch",
             "input": PATCH},
            {"type": "custom_tool_call_output", "call_id": "call_patch", "output": "Done!"},
            {"type": "custom_tool_call", "status": "completed", "call_id": "call_exec", "namespace": "functions",
             "name": "exec", "input": PROGRAM},
            {"type": "custom_tool_call_output", "call_id": "call_exec", "output": [
                {"type": "input_text", "text": "file.txt"}]},
        ]
        choices = [
            ({"type": "function", "namespace": "goals", "name": "get_goal"}, "goals__get_goal"),
            ({"type": "function", "name": "goals__get_goal"}, "goals__get_goal"),
            ({"type": "custom", "name": "apply_patch"}, "apply_patch"),
            ({"type": "web_search"}, None),
        ]
        lane_choice = {
            "openai_chat": lambda name: {"type": "function", "function": {"name": name}},
            "openai_responses": lambda name: {"type": "function", "name": name},
            "anthropic_messages": lambda name: {"type": "tool", "name": name},
        }
        for (offer, request), protocol in ((o, p) for o in OFFERS for p in PROTOCOLS):
            for choice, carried in choices:
                with self.subTest(lane=protocol, choice=choice, offer=offer):
                    status, answer, _ = self.responses_call(protocol, dict(request(history), tool_choice=choice))
                    self.assertEqual(status, 200, answer)
                    sent = self.sent_to(protocol)[-1]["body"]
                    self.assertEqual(calls_sent(protocol, sent), (
                        [("goals__get_goal", {"id": "g1"}), ("apply_patch", {"input": PATCH}),
                         ("functions__exec", {"input": PROGRAM})], ["no goal", "Done!", "file.txt"]))
                    if carried is not None:
                        self.assertEqual(sent["tool_choice"], lane_choice[protocol](carried))
                    elif protocol == "openai_responses":
                        self.assertEqual(sent["tool_choice"], choice)
                    else:
                        self.assertNotIn("tool_choice", sent)

    def test_offers_that_cannot_be_told_apart_or_carried_are_refused_naming_the_tool(self):
        self.start()
        cases = [
            # A plain function named like a namespace's member: a call could go to either.
            ([{"type": "function", "name": "goals__get_goal"}] + CODEX_TOOLS[2:3], "tools[1]", "a second time"),
            ([{"type": "namespace", "name": "n"}], "tools[0]", "needs a name and a list of tools"),
            ([{"type": "custom"}], "tools[0]", "needs a name"),
            (["web_search"], "tools[0]", "must be a tool object with a type"),
        ]
        asked = [{"role": "user", "content": "x"}]
        cases = [({"input": "x", "tools": tools}, where, message) for tools, where, message in cases] + [
            ({"input": [{"type": "additional_tools", "role": "developer", "tools": tools}] + asked},
             "input[0]." + where, message) for tools, where, message in cases] + [
            ({"input": [{"type": "additional_tools", "role": "developer"}] + asked}, "input[0]",
             "needs a list of tools"),
            ({"input": [{"type": "additional_tools", "tools": [{"type": "namespace", "name": "n", "tools": [
                {"type": "web_search"}]}]}] + asked}, "input[0].tools[0].tools[0]",
             "a 'web_search' tool inside a namespace")]
        for body, where, message in cases:
            with self.subTest(where=where, message=message):
                status, answer, _ = self.responses_call("openai_chat", body)
                self.assert_envelope(status, answer, 400, message)
                self.assertEqual(answer["error"]["param"], where)
        self.assertEqual(self.sent_to("openai_chat"), [])


class MessagesTest(AgentRequestsCase):
    def test_system_turns_between_the_messages_are_carried_as_system_text_at_their_place(self):
        self.start()
        body = {"max_tokens": 100, "system": [{"type": "text", "text": "You are Claude Code."}], "messages": [
            {"role": "user", "content": [{"type": "text", "text": "say hi"}]},
            {"role": "system", "content": [{"type": "text", "text": "# Environment", "cache_control": {
                "type": "ephemeral"}}]},
            {"role": "developer", "content": "Be brief."}]}
        for protocol in PROTOCOLS:
            with self.subTest(lane=protocol):
                status, answer, _ = self.call("v1/messages?beta=true", dict(body, model=LANE_OF[protocol]))
                self.assertEqual(status, 200, answer)
                self.assertEqual(answer["content"], [{"type": "text", "text": "Answer from %s-up: say hi"
                                                      % LANE_OF[protocol]}])
                sent = self.sent_to(protocol)[-1]["body"]
                if protocol == "openai_chat":
                    self.assertEqual(sent["messages"], [
                        {"role": "system", "content": "You are Claude Code."},
                        {"role": "user", "content": "say hi"},
                        {"role": "system", "content": "# Environment"}, {"role": "system", "content": "Be brief."}])
                elif protocol == "openai_responses":
                    self.assertEqual(sent["instructions"], "You are Claude Code.")
                    self.assertEqual([(i["role"], i["content"][0]["text"]) for i in sent["input"]],
                                     [("user", "say hi"), ("developer", "# Environment"), ("developer", "Be brief.")])
                else:
                    # An Anthropic lane takes instructions only at the top.
                    self.assertEqual([b["text"] for b in sent["system"]],
                                     ["You are Claude Code.", "# Environment", "Be brief."])
                    self.assertEqual(sent["messages"], [{"role": "user", "content": [
                        {"type": "text", "text": "say hi"}]}])

    def test_a_model_name_that_is_no_lane_is_answered_with_where_the_lane_ids_are(self):
        self.start()
        status, answer, _ = self.call("v1/messages", {"model": "claude-opus-4-5", "max_tokens": 10,
                                                      "messages": [{"role": "user", "content": "hi"}]})
        self.assertEqual((status, answer["type"], answer["error"]["type"]), (404, "error", "not_found_error"))
        self.assertIn("unknown model 'claude-opus-4-5'", answer["error"]["message"])
        self.assertIn("v1/models", answer["error"]["message"])


class CountTokensTest(AgentRequestsCase):
    def count(self, body, key=None):
        return self.relay.request("POST", "v1/messages/count_tokens?beta=true", body, headers={
            "x-api-key": key or self.key, "anthropic-version": "2023-06-01"})

    def test_the_count_is_an_estimate_that_grows_with_the_request_and_reaches_no_lane(self):
        self.start()
        short = {"model": LANE_OF["anthropic_messages"], "messages": [{"role": "user", "content": "hi"}]}
        longer = dict(short, system="You are Claude Code. " * 50, tools=[
            {"name": "Bash", "description": "Runs a command.", "input_schema": {"type": "object"}}])
        counts = []
        for body in (short, longer):
            status, answer, _ = self.count(body)
            self.assertEqual(status, 200, answer)
            self.assertEqual(list(answer), ["input_tokens"])
            counts.append(answer["input_tokens"])
        self.assertGreaterEqual(counts[0], 1)
        self.assertGreater(counts[1], counts[0] + 200)
        self.assertEqual(self.upstream.requests, [])
        self.assertEqual(self.generations(), [])

    def test_text_outside_ascii_counts_at_least_a_token_a_character(self):
        # Tokenizers give CJK, Cyrillic, Greek or emoji one token or more each, where four ASCII
        # characters make about one.
        self.start()
        cases = [
            # (text, fewest tokens, most tokens)
            ("\u6f22" * 1000, 1000, 1010),
            ("\u043f\u0440\u0438\u0432\u0435\u0442 " * 200, 1200, 1260),
            ("\U0001f600" * 300, 300, 310),
            ("abcd" * 1000, 1000, 1010),
            ("abcd" * 500 + "\u6f22" * 500, 1000, 1010),
        ]
        for text, fewest, most in cases:
            with self.subTest(text=text[:12]):
                status, answer, _ = self.count({"model": LANE_OF["anthropic_messages"],
                                                "messages": [{"role": "user", "content": text}]})
                self.assertEqual(status, 200, answer)
                self.assertGreaterEqual(answer["input_tokens"], fewest)
                self.assertLessEqual(answer["input_tokens"], most)

    def test_a_bad_key_or_request_is_refused_in_the_anthropic_envelope(self):
        self.start()
        cases = [({"model": "x", "messages": [{"role": "user", "content": "hi"}]}, "ovk_" + "0" * 48, 401,
                  "authentication_error"),
                 ({"model": "x", "messages": []}, None, 400, "invalid_request_error"),
                 ({"model": "x", "messages": [{"role": "user", "content": [{"type": "document"}]}]}, None, 400,
                  "invalid_request_error"),
                 # A model v1/messages would refuse is refused here too, as it would be there.
                 ({"model": "claude-opus-4-5", "messages": [{"role": "user", "content": "hi"}]}, None, 404,
                  "not_found_error")]
        for body, key, status_expected, kind in cases:
            with self.subTest(status=status_expected, body=body):
                status, answer, _ = self.count(body, key)
                self.assert_envelope(status, answer, status_expected)
                self.assertEqual((answer["type"], answer["error"]["type"]), ("error", kind))


# A lane of each protocol that takes tools, tool choices and structured output.
UNIT_LANES = [lane(LANE_OF[protocol], protocol, supported_parameters=["tools", "tool_choice", "response_format"])
              for protocol in PROTOCOLS]
# And a lane of each protocol that declares none of them.
PLAIN_LANES = [lane(LANE_OF[protocol], protocol) for protocol in PROTOCOLS]
# Requests as the clients send them, the seeds of the mutated ones below.
SEEDS = [
    ("responses", in_the_input([{"role": "user", "content": [{"type": "input_text", "text": "go"}]},
                                {"type": "custom_tool_call", "namespace": "functions", "name": "exec",
                                 "call_id": "c1", "input": PROGRAM},
                                {"type": "custom_tool_call_output", "call_id": "c1", "output": "ok"}])),
    ("responses", dict(at_top("go"), text={"format": {"type": "json_schema", "name": "p", "schema": {
        "type": "object", "properties": {"a": {"type": "string"}}}}})),
    ("chat", {"messages": [{"role": "user", "content": "hi"}], "response_format": {"type": "json_object"},
              "tools": [{"type": "function", "function": {"name": "f", "parameters": {"type": "object"}}}]}),
    ("chat", {"messages": [{"role": "user", "content": "hi"}], "tool_choice": "none", "response_format": {
        "type": "json_schema", "json_schema": {"name": "p", "description": "d", "schema": {"type": "object"}}},
              "tools": [{"type": "function", "function": {"name": "f", "parameters": {"type": "object"}}}]}),
    ("messages", {"max_tokens": 10, "messages": [{"role": "user", "content": [{"type": "text", "text": "hi"}]}],
                  "tools": [{"name": "f", "input_schema": {"type": "object"}}]}),
    ("messages", {"max_tokens": 10, "messages": [{"role": "user", "content": "hi"}], "output_config": {
        "effort": "low", "format": {"type": "json_schema", "schema": {
            "type": "object", "properties": {"a": {"type": "string"}}, "required": ["a"]}}}}),
]
JUNK = [None, True, 0, -1, 1.5, "", "x", "function", "namespace", "custom", "additional_tools", [], {}, [{}],
        {"type": "namespace"}, {"type": "custom", "name": "c"}, "\ud800", "a" * 300]


def mutated(value, rng):
    """`value` with one of its parts replaced, removed or doubled."""
    if isinstance(value, dict) and value and rng.random() < 0.8:
        key = rng.choice(list(value))
        choice = rng.random()
        if choice < 0.2:
            del value[key]
        elif choice < 0.5:
            value[key] = rng.choice(JUNK)
        else:
            value[key] = mutated(value[key], rng)
        return value
    if isinstance(value, list) and value and rng.random() < 0.8:
        index = rng.randrange(len(value))
        choice = rng.random()
        if choice < 0.2:
            value.append(copy.deepcopy(value[index]))
        elif choice < 0.4:
            value[index] = rng.choice(JUNK)
        else:
            value[index] = mutated(value[index], rng)
        return value
    return copy.deepcopy(rng.choice(JUNK))


class TranslationTest(unittest.TestCase):
    def test_tools_declared_in_the_input_reach_each_lane_protocol_and_calls_come_back_as_declared(self):
        conv = translate.read_request("responses", dict(in_the_input("go"), model="m"))
        for protocol, unit_lane in zip(PROTOCOLS, UNIT_LANES):
            with self.subTest(lane=protocol):
                functions, others = offered(protocol, translate.lane_request(conv, unit_lane, 10))
                self.assertEqual(list(functions), CARRIED_NAMES)
                self.assertEqual(others, HOSTED if protocol == "openai_responses" else [])
        item = translate_answers.response_call_item(conv, "fc_1", "c1", "functions__exec",
                                                    json.dumps({"input": PROGRAM}))
        self.assertEqual({k: item[k] for k in ("type", "namespace", "name", "input")},
                         {"type": "custom_tool_call", "namespace": "functions", "name": "exec", "input": PROGRAM})

    def test_a_later_declaration_in_the_input_takes_the_earlier_ones_place(self):
        again = [{"type": "namespace", "name": "goals", "description": "", "tools": [
            {"type": "function", "name": "get_goal", "description": "Reads it again."}]}]
        body = in_the_input([{"role": "user", "content": "go"},
                             {"type": "additional_tools", "role": "developer", "tools": again}])
        conv = translate.read_request("responses", dict(body, model="m"))
        self.assertEqual([t["name"] for t in conv.tools].count("goals__get_goal"), 1)
        self.assertEqual(conv.tool("goals__get_goal")["description"], "Reads it again.")

    def test_structured_output_becomes_the_answers_text(self):
        cases = [
            # (lane events, what the client is told)
            ([("tool_start", 0, "t1", translate.STRUCTURED_TOOL), ("tool_args", 0, '{"a": '),
              ("tool_args", 0, '"b"}'), ("stop", "tool_calls")],
             [("text", '{"a": '), ("text", '"b"}'), ("stop", "stop")]),
            # A call of one of the client's own tools stays one, and so does its stop.
            ([("tool_start", 0, "t1", "get_weather"), ("tool_args", 0, "{}"), ("stop", "tool_calls")],
             [("tool_start", 0, "t1", "get_weather"), ("tool_args", 0, "{}"), ("stop", "tool_calls")]),
            ([("text", "Sure."), ("stop", "stop")], [("text", "Sure."), ("stop", "stop")]),
        ]
        for events, told in cases:
            with self.subTest(events=events):
                self.assertEqual(translate_answers.StructuredAnswer().all(events), told)

    def test_an_answer_whose_lane_reports_no_usage_is_counted_as_a_requests_text_is(self):
        for text, output_tokens in (("abcd" * 100, 100), ("\u6f22" * 100, 100), ("ab" + "\u6f22" * 10, 11)):
            with self.subTest(text=text[:8]):
                collected = translate_answers.Collector()
                collected.add(("text", text))
                self.assertEqual(estimates.used_tokens(collected, 7), (7, output_tokens))

    def test_mutated_requests_are_carried_or_refused_with_a_400(self):
        rng = random.Random(58)
        deadline = time.monotonic() + 3
        tried = 0
        while time.monotonic() < deadline:
            shape, seed = rng.choice(SEEDS)
            body = mutated(copy.deepcopy(dict(seed, model="m")), rng)
            try:
                conv = translate.read_request(shape, body) if isinstance(body, dict) else None
                for unit_lane in UNIT_LANES + PLAIN_LANES if conv is not None else ():
                    json.dumps(translate.lane_request(conv, unit_lane, 10))
            except ApiError as err:
                self.assertEqual(err.status, 400, (body, err.message))
            except Exception as exc:  # noqa: BLE001 - the fault this test is for
                self.fail("%r on %s" % (exc, json.dumps(body)[:2000]))
            tried += 1
        self.assertGreater(tried, 100)


if __name__ == "__main__":
    unittest.main()
