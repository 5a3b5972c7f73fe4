"""Translation of answers, the way back through the neutral conversation
(`translate`): a lane's answer in its protocol (openai_chat,
openai_responses, anthropic_messages), whole or streamed, is read into events
(text, a tool call starting, its arguments, the stop reason, usage, the
upstream's id), which are either collected into one answer or written to the
client as its protocol's own answer or event stream. Stop reasons keep their
meaning: a length stop stays a length stop.
"""

import json
import time

from relay.core.ids import new_id
from relay.gateway.protocols.translate import (CUSTOM_INPUT, STRUCTURED_TOOL, anthropic_error_type, joined,
                                                 openai_error_type)


# --- reading lane answers ------------------------------------------------------------

_CHAT_STOPS = {"stop": "stop", "length": "length", "tool_calls": "tool_calls", "function_call": "tool_calls",
               "content_filter": "content_filter"}
_ANTHROPIC_STOPS = {"end_turn": "stop", "stop_sequence": "stop", "pause_turn": "stop", "max_tokens": "length",
                    "model_context_window_exceeded": "length", "tool_use": "tool_calls", "refusal": "content_filter"}


def _count(value):
    return value if isinstance(value, int) and not isinstance(value, bool) and value >= 0 else 0


def usage_tokens(protocol, usage):
    """(input, output) tokens of a usage record, or None."""
    if not isinstance(usage, dict):
        return None
    if protocol == "openai_chat":
        return _count(usage.get("prompt_tokens")), _count(usage.get("completion_tokens"))
    input_tokens = _count(usage.get("input_tokens"))
    if protocol == "anthropic_messages":
        input_tokens += _count(usage.get("cache_creation_input_tokens")) + _count(usage.get("cache_read_input_tokens"))
    return input_tokens, _count(usage.get("output_tokens"))


class Collector:
    """Folds answer events into one answer: id, parts, stop, usage."""

    def __init__(self):
        self.id = None
        self.parts = []
        self.stop = None
        self.usage = None
        self._calls = {}

    def add(self, event):
        kind = event[0]
        if kind == "id":
            self.id = self.id or event[1]
        elif kind == "text":
            if self.parts and self.parts[-1]["type"] == "text":
                self.parts[-1]["text"] += event[1]
            else:
                self.parts.append({"type": "text", "text": event[1]})
        elif kind == "tool_start":
            call = {"type": "tool_call", "id": event[2], "name": event[3], "arguments": ""}
            self._calls[event[1]] = call
            self.parts.append(call)
        elif kind == "tool_args":
            self._calls[event[1]]["arguments"] += event[2]
        elif kind == "stop":
            self.stop = event[1]
        elif kind == "usage":
            previous = self.usage or (0, 0)
            self.usage = (event[1] if event[1] is not None else previous[0],
                          event[2] if event[2] is not None else previous[1])

    def text(self):
        return joined(self.parts)

    def tool_calls(self):
        return [p for p in self.parts if p["type"] == "tool_call"]

    def finish_stop(self):
        return self.stop or ("tool_calls" if self.tool_calls() else "stop")


class StructuredAnswer:
    """A lane's call of the tool structured output travels under (`translate.STRUCTURED_TOOL`) told as
    what it stands for: its input, the JSON answer, as the answer's text; the answer then ends as one
    that stopped, unless the lane called one of the client's tools as well."""

    def __init__(self):
        self.answering = set()  # the lane's indexes of its calls of the tool
        self.other_calls = False

    def feed(self, event):
        kind = event[0]
        if kind == "tool_start":
            if event[3] == STRUCTURED_TOOL:
                self.answering.add(event[1])
                return []
            self.other_calls = True
        elif kind == "tool_args" and event[1] in self.answering:
            return [("text", event[2])] if event[2] else []
        elif kind == "stop" and event[1] == "tool_calls" and self.answering and not self.other_calls:
            return [("stop", "stop")]
        return [event]

    def all(self, events):
        return [told for event in events for told in self.feed(event)]


def answer_events(protocol, answer):
    """The events of a whole (non-streamed) lane answer."""
    events = []
    if isinstance(answer.get("id"), str):
        events.append(("id", answer["id"]))
    calls = 0
    if protocol == "openai_chat":
        choices = answer.get("choices")
        choice = choices[0] if isinstance(choices, list) and choices and isinstance(choices[0], dict) else {}
        message = choice.get("message") if isinstance(choice.get("message"), dict) else {}
        if isinstance(message.get("content"), str) and message["content"]:
            events.append(("text", message["content"]))
        for call in message.get("tool_calls") or []:
            function = call.get("function") or {}
            events.append(("tool_start", calls, call.get("id") or new_id("call_"), function.get("name") or ""))
            events.append(("tool_args", calls, function.get("arguments") or ""))
            calls += 1
        stop = _CHAT_STOPS.get(choice.get("finish_reason"))
    elif protocol == "anthropic_messages":
        for block in answer.get("content") or []:
            if not isinstance(block, dict):
                continue
            if block.get("type") == "text" and block.get("text"):
                events.append(("text", block["text"]))
            elif block.get("type") == "tool_use":
                events.append(("tool_start", calls, block.get("id") or new_id("toolu_"), block.get("name") or ""))
                events.append(("tool_args", calls, json.dumps(block.get("input") or {})))
                calls += 1
        stop = _ANTHROPIC_STOPS.get(answer.get("stop_reason"))
    else:
        for item in answer.get("output") or []:
            if not isinstance(item, dict):
                continue
            if item.get("type") == "message":
                for part in item.get("content") or []:
                    if isinstance(part, dict) and part.get("type") == "output_text" and part.get("text"):
                        events.append(("text", part["text"]))
                    elif isinstance(part, dict) and part.get("type") == "refusal" and part.get("refusal"):
                        events.append(("text", part["refusal"]))
            elif item.get("type") == "function_call":
                events.append(("tool_start", calls, item.get("call_id") or new_id("call_"), item.get("name") or ""))
                events.append(("tool_args", calls, item.get("arguments") or ""))
                calls += 1
        stop = _responses_stop(answer, calls)
    if stop:
        events.append(("stop", stop))
    usage = usage_tokens(protocol, answer.get("usage"))
    if usage is not None:
        events.append(("usage",) + usage)
    return events


def _responses_stop(response, calls):
    details = response.get("incomplete_details")
    if response.get("status") == "incomplete" and isinstance(details, dict):
        return "content_filter" if details.get("reason") == "content_filter" else "length"
    return "tool_calls" if calls else "stop"


class LaneStreamError(Exception):
    """An error event in a lane's stream."""


class LaneStream:
    """Turns a lane's server-sent events into answer events; `done` once the
    lane's final event came."""

    def __init__(self, protocol):
        self.protocol = protocol
        self.done = False
        self._calls = {}   # the lane's own index of a tool call -> ours
        self._args_seen = set()

    def _call(self, key, call_id, name):
        index = len(self._calls)
        self._calls[key] = index
        return ("tool_start", index, call_id or new_id("call_"), name or "")

    def feed(self, name, data):
        if self.protocol == "openai_chat" and data.strip() == "[DONE]":
            self.done = True
            return []
        try:
            value = json.loads(data)
        except ValueError:
            return []
        if not isinstance(value, dict):
            return []
        return getattr(self, "_" + self.protocol)(name or value.get("type"), value)

    def _openai_chat(self, name, chunk):
        if "error" in chunk:
            raise LaneStreamError(_error_text(chunk["error"]))
        events = []
        if isinstance(chunk.get("id"), str):
            events.append(("id", chunk["id"]))
        usage = usage_tokens("openai_chat", chunk.get("usage"))
        for choice in chunk.get("choices") or []:
            delta = choice.get("delta") or {}
            if isinstance(delta.get("content"), str) and delta["content"]:
                events.append(("text", delta["content"]))
            for call in delta.get("tool_calls") or []:
                key = call.get("index", 0)
                function = call.get("function") or {}
                if key not in self._calls:
                    events.append(self._call(key, call.get("id"), function.get("name")))
                if function.get("arguments"):
                    events.append(("tool_args", self._calls[key], function["arguments"]))
            if choice.get("finish_reason"):
                events.append(("stop", _CHAT_STOPS.get(choice["finish_reason"], "stop")))
        if usage is not None:
            events.append(("usage",) + usage)
        return events

    def _anthropic_messages(self, name, event):
        kind = event.get("type", name)
        if kind == "message_start":
            message = event.get("message") or {}
            events = [("id", message["id"])] if isinstance(message.get("id"), str) else []
            usage = usage_tokens("anthropic_messages", message.get("usage"))
            if usage is not None:
                events.append(("usage", usage[0], None))
            return events
        if kind == "content_block_start":
            block = event.get("content_block") or {}
            if block.get("type") == "tool_use":
                return [self._call(event.get("index"), block.get("id"), block.get("name"))]
            if block.get("type") == "text" and block.get("text"):
                return [("text", block["text"])]
            return []
        if kind == "content_block_delta":
            delta = event.get("delta") or {}
            if delta.get("type") == "text_delta" and delta.get("text"):
                return [("text", delta["text"])]
            if delta.get("type") == "input_json_delta" and event.get("index") in self._calls:
                return [("tool_args", self._calls[event["index"]], delta.get("partial_json") or "")]
            return []
        if kind == "message_delta":
            events = []
            stop = (event.get("delta") or {}).get("stop_reason")
            if stop:
                events.append(("stop", _ANTHROPIC_STOPS.get(stop, "stop")))
            usage = event.get("usage")
            if isinstance(usage, dict):
                input_tokens = None
                if "input_tokens" in usage:
                    input_tokens = usage_tokens("anthropic_messages", usage)[0]
                events.append(("usage", input_tokens, _count(usage.get("output_tokens"))))
            return events
        if kind == "message_stop":
            self.done = True
            return []
        if kind == "error":
            raise LaneStreamError(_error_text(event.get("error")))
        return []

    def _openai_responses(self, name, event):
        kind = event.get("type", name)
        if kind in ("response.created", "response.in_progress"):
            response = event.get("response") or {}
            return [("id", response["id"])] if isinstance(response.get("id"), str) else []
        if kind == "response.output_text.delta" and event.get("delta"):
            return [("text", event["delta"])]
        if kind == "response.output_item.added":
            item = event.get("item") or {}
            if item.get("type") == "function_call":
                events = [self._call(event.get("output_index"), item.get("call_id"), item.get("name"))]
                if item.get("arguments"):
                    self._args_seen.add(event.get("output_index"))
                    events.append(("tool_args", events[0][1], item["arguments"]))
                return events
            return []
        if kind == "response.function_call_arguments.delta" and event.get("output_index") in self._calls:
            self._args_seen.add(event["output_index"])
            return [("tool_args", self._calls[event["output_index"]], event.get("delta") or "")]
        if kind == "response.function_call_arguments.done" and event.get("output_index") in self._calls:
            if event["output_index"] not in self._args_seen:
                return [("tool_args", self._calls[event["output_index"]], event.get("arguments") or "")]
            return []
        if kind in ("response.completed", "response.incomplete"):
            self.done = True
            response = event.get("response") or {}
            events = [("stop", _responses_stop(response, len(self._calls)))]
            usage = usage_tokens("openai_responses", response.get("usage"))
            if usage is not None:
                events.append(("usage",) + usage)
            return events
        if kind in ("response.failed", "error"):
            response = event.get("response") or {}
            raise LaneStreamError(_error_text(response.get("error") or event))
        return []


def _error_text(error):
    if isinstance(error, dict) and isinstance(error.get("message"), str):
        return error["message"]
    return error if isinstance(error, str) else "the lane reported an error"


# --- writing client answers ------------------------------------------------------------

_CLIENT_STOPS = {
    "chat": {"stop": "stop", "length": "length", "tool_calls": "tool_calls", "content_filter": "content_filter"},
    "messages": {"stop": "end_turn", "length": "max_tokens", "tool_calls": "tool_use", "content_filter": "refusal"},
}


def _anthropic_block(part):
    if part["type"] == "text":
        return {"type": "text", "text": part["text"]}
    try:
        arguments = json.loads(part["arguments"] or "{}")
    except ValueError:
        arguments = {}
    return {"type": "tool_use", "id": part["id"], "name": part["name"],
            "input": arguments if isinstance(arguments, dict) else {}}


def _custom_input(arguments):
    """What a custom tool was called with: the string argument it was carried with, else the arguments as the
    lane wrote them."""
    try:
        value = json.loads(arguments or "{}")
    except ValueError:
        return arguments
    if isinstance(value, dict) and isinstance(value.get(CUSTOM_INPUT), str):
        return value[CUSTOM_INPUT]
    return arguments


def response_call_item(conv, item_id, call_id, name, arguments, status="completed"):
    """A lane's tool call as the Responses output item of the tool the client declared: a function call
    (with its namespace for a namespace's member) or a custom tool call."""
    tool = conv.tool(name) if conv is not None else None
    if tool is not None and tool.get("custom"):
        item = {"type": "custom_tool_call", "id": item_id, "call_id": call_id, "name": name,
                "input": _custom_input(arguments), "status": status}
    else:
        item = {"type": "function_call", "id": item_id, "call_id": call_id, "name": name, "arguments": arguments,
                "status": status}
    if tool is not None and "namespace" in tool:
        item.update(name=tool["client_name"], namespace=tool["namespace"])
    return item


def _response_items(response_id, parts, conv):
    items = []
    text = joined(parts)
    if text:
        items.append({"type": "message", "id": "msg_" + response_id, "status": "completed", "role": "assistant",
                      "content": [{"type": "output_text", "text": text, "annotations": []}]})
    for number, part in enumerate(p for p in parts if p["type"] == "tool_call"):
        items.append(response_call_item(conv, "fc_%s_%d" % (response_id, number), part["id"], part["name"],
                                        part["arguments"]))
    return items


def _response_object(meta, parts, stop, usage, status=None, conv=None):
    input_tokens, output_tokens = usage
    response = {"id": meta["id"], "object": "response", "created_at": meta["created"],
                "status": status or ("incomplete" if stop in ("length", "content_filter") else "completed"),
                "model": meta["model"], "output": _response_items(meta["id"], parts, conv),
                "output_text": joined(parts), "error": None, "incomplete_details": None,
                "usage": {"input_tokens": input_tokens, "output_tokens": output_tokens,
                          "total_tokens": input_tokens + output_tokens}}
    if response["status"] == "incomplete":
        response["incomplete_details"] = {"reason": "max_output_tokens" if stop == "length" else "content_filter"}
    return response


def client_answer(shape, meta, collected, usage, conv=None):
    """The whole answer in the client's protocol. `meta`: id, model, created; `conv` the request, whose
    tools say how a Responses client declared the tool a call goes to."""
    parts, stop = collected.parts, collected.finish_stop()
    input_tokens, output_tokens = usage
    if shape == "chat":
        calls = collected.tool_calls()
        message = {"role": "assistant", "content": collected.text() or (None if calls else "")}
        if calls:
            message["tool_calls"] = [{"id": c["id"], "type": "function",
                                      "function": {"name": c["name"], "arguments": c["arguments"]}} for c in calls]
        return {"id": meta["id"], "object": "chat.completion", "created": meta["created"], "model": meta["model"],
                "choices": [{"index": 0, "message": message, "finish_reason": _CLIENT_STOPS["chat"][stop]}],
                "usage": {"prompt_tokens": input_tokens, "completion_tokens": output_tokens,
                          "total_tokens": input_tokens + output_tokens}}
    if shape == "messages":
        return {"id": meta["id"], "type": "message", "role": "assistant", "model": meta["model"],
                "content": [_anthropic_block(p) for p in parts], "stop_reason": _CLIENT_STOPS["messages"][stop],
                "stop_sequence": None, "usage": {"input_tokens": input_tokens, "output_tokens": output_tokens}}
    return _response_object(meta, parts, stop, usage, conv=conv)


def _sse(name, payload):
    data = payload if isinstance(payload, str) else json.dumps(payload, separators=(",", ":"))
    return (("event: %s\n" % name) if name else "").encode("utf-8") + b"data: " + data.encode("utf-8") + b"\n\n"


class ChatStream:
    """chat.completion.chunk events, then usage when asked, then [DONE]."""

    def __init__(self, meta, conv):
        self.meta = meta
        self.include_usage = conv.include_usage

    def _chunk(self, delta, finish=None):
        return _sse(None, {"id": self.meta["id"], "object": "chat.completion.chunk", "created": self.meta["created"],
                           "model": self.meta["model"],
                           "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]})

    def start(self):
        return self._chunk({"role": "assistant", "content": ""})

    def event(self, event):
        kind = event[0]
        if kind == "text":
            return self._chunk({"content": event[1]})
        if kind == "tool_start":
            return self._chunk({"tool_calls": [{"index": event[1], "id": event[2], "type": "function",
                                                "function": {"name": event[3], "arguments": ""}}]})
        if kind == "tool_args" and event[2]:
            return self._chunk({"tool_calls": [{"index": event[1], "function": {"arguments": event[2]}}]})
        return b""

    def finish(self, collected, usage):
        data = self._chunk({}, _CLIENT_STOPS["chat"][collected.finish_stop()])
        if self.include_usage:
            data += _sse(None, {"id": self.meta["id"], "object": "chat.completion.chunk",
                                "created": self.meta["created"], "model": self.meta["model"], "choices": [],
                                "usage": {"prompt_tokens": usage[0], "completion_tokens": usage[1],
                                          "total_tokens": usage[0] + usage[1]}})
        return data + _sse(None, "[DONE]")

    def error(self, status, message, code):
        return _sse(None, {"error": {"message": message, "type": openai_error_type(status), "code": code,
                                     "param": None}})


class MessagesStream:
    """message_start, content blocks, message_delta with the stop reason and usage, message_stop."""

    def __init__(self, meta, conv):
        self.meta = meta
        self.block = None      # (our index, kind) of the open content block
        self.next_index = 0
        self.tool_blocks = {}

    def start(self):
        return _sse("message_start", {"type": "message_start", "message": {
            "id": self.meta["id"], "type": "message", "role": "assistant", "model": self.meta["model"],
            "content": [], "stop_reason": None, "stop_sequence": None,
            "usage": {"input_tokens": self.meta["input_tokens"], "output_tokens": 0}}})

    def _close_block(self):
        if self.block is None:
            return b""
        index, self.block = self.block[0], None
        return _sse("content_block_stop", {"type": "content_block_stop", "index": index})

    def _open(self, kind, block):
        data = self._close_block()
        self.block = (self.next_index, kind)
        self.next_index += 1
        return data + _sse("content_block_start", {"type": "content_block_start", "index": self.block[0],
                                                   "content_block": block})

    def event(self, event):
        kind = event[0]
        if kind == "text":
            data = b"" if self.block and self.block[1] == "text" else self._open(
                "text", {"type": "text", "text": ""})
            return data + _sse("content_block_delta", {"type": "content_block_delta", "index": self.block[0],
                                                       "delta": {"type": "text_delta", "text": event[1]}})
        if kind == "tool_start":
            data = self._open("tool", {"type": "tool_use", "id": event[2], "name": event[3], "input": {}})
            self.tool_blocks[event[1]] = self.block[0]
            return data
        if kind == "tool_args" and event[2]:
            return _sse("content_block_delta", {"type": "content_block_delta", "index": self.tool_blocks[event[1]],
                                                "delta": {"type": "input_json_delta", "partial_json": event[2]}})
        return b""

    def finish(self, collected, usage):
        return self._close_block() + _sse("message_delta", {
            "type": "message_delta", "delta": {"stop_reason": _CLIENT_STOPS["messages"][collected.finish_stop()],
                                               "stop_sequence": None},
            "usage": {"input_tokens": usage[0], "output_tokens": usage[1]}}) + _sse(
            "message_stop", {"type": "message_stop"})

    def error(self, status, message, code):
        return _sse("error", {"type": "error", "error": {"type": anthropic_error_type(status), "message": message}})


class ResponsesStream:
    """response.created, output items with their deltas, response.completed (or .incomplete)."""

    def __init__(self, meta, conv):
        self.meta = meta
        self.conv = conv
        self.sequence = 0
        self.item = None       # the open output item
        self.output = []       # parts sent so far, for the closing items
        self.position = -1
        self.tool_items = {}
        self.done_items = []

    def _event(self, name, **data):
        self.sequence += 1
        return _sse(name, dict(type=name, sequence_number=self.sequence, **data))

    def _pending(self):
        response = _response_object(self.meta, [], "stop", (0, 0), status="in_progress")
        response["usage"] = None
        return response

    def start(self):
        pending = self._pending()
        return self._event("response.created", response=pending) + self._event("response.in_progress",
                                                                                 response=pending)

    def _close_item(self):
        item, self.item = self.item, None
        if item is None:
            return b""
        if item["type"] == "message":
            text = item["text"]
            done = {"type": "message", "id": item["id"], "status": "completed", "role": "assistant",
                    "content": [{"type": "output_text", "text": text, "annotations": []}]}
            self.done_items.append(done)
            return (self._event("response.output_text.done", item_id=item["id"], output_index=item["index"],
                                content_index=0, text=text)
                    + self._event("response.content_part.done", item_id=item["id"], output_index=item["index"],
                                  content_index=0, part={"type": "output_text", "text": text, "annotations": []})
                    + self._event("response.output_item.done", output_index=item["index"], item=done))
        done = response_call_item(self.conv, item["id"], item["call_id"], item["name"], item["text"])
        self.done_items.append(done)
        if done["type"] == "custom_tool_call":
            # The lane wrote the input as a JSON argument: it is told whole once the call is complete.
            data = (self._event("response.custom_tool_call_input.delta", item_id=item["id"],
                                output_index=item["index"], delta=done["input"])
                    + self._event("response.custom_tool_call_input.done", item_id=item["id"],
                                  output_index=item["index"], input=done["input"]))
        else:
            data = self._event("response.function_call_arguments.done", item_id=item["id"],
                               output_index=item["index"], arguments=item["text"])
        return data + self._event("response.output_item.done", output_index=item["index"], item=done)

    def event(self, event):
        kind = event[0]
        if kind == "text":
            data = b""
            if self.item is None or self.item["type"] != "message":
                data = self._close_item()
                self.position += 1
                self.item = {"type": "message", "id": "msg_%s_%d" % (self.meta["id"], self.position),
                             "index": self.position, "text": ""}
                data += self._event("response.output_item.added", output_index=self.position, item={
                    "type": "message", "id": self.item["id"], "status": "in_progress", "role": "assistant",
                    "content": []})
                data += self._event("response.content_part.added", item_id=self.item["id"],
                                    output_index=self.position, content_index=0,
                                    part={"type": "output_text", "text": "", "annotations": []})
            self.item["text"] += event[1]
            return data + self._event("response.output_text.delta", item_id=self.item["id"],
                                      output_index=self.item["index"], content_index=0, delta=event[1])
        if kind == "tool_start":
            data = self._close_item()
            self.position += 1
            self.item = {"type": "function_call", "id": "fc_%s_%d" % (self.meta["id"], self.position),
                         "index": self.position, "call_id": event[2], "name": event[3], "text": ""}
            self.tool_items[event[1]] = self.item
            added = response_call_item(self.conv, self.item["id"], event[2], event[3], "", "in_progress")
            self.item["custom"] = added["type"] == "custom_tool_call"
            return data + self._event("response.output_item.added", output_index=self.position, item=added)
        if kind == "tool_args" and event[2]:
            item = self.tool_items[event[1]]
            item["text"] += event[2]
            if item["custom"]:
                return b""
            return self._event("response.function_call_arguments.delta", item_id=item["id"],
                               output_index=item["index"], delta=event[2])
        return b""

    def finish(self, collected, usage):
        stop = collected.finish_stop()
        response = _response_object(self.meta, collected.parts, stop, usage)
        data = self._close_item()
        response["output"] = self.done_items  # the items as streamed, with their ids
        name = "response.completed" if response["status"] == "completed" else "response.incomplete"
        return data + self._event(name, response=response)

    def error(self, status, message, code):
        """The error event, then the response ended as failed, which is what a client waits for to end
        its turn."""
        code = code or "server_error"
        response = self._pending()
        response.update(status="failed", output=self.done_items, error={"code": code, "message": message})
        return (self._event("error", code=code, message=message, param=None)
                + self._event("response.failed", response=response))


STREAM_WRITERS = {"chat": ChatStream, "messages": MessagesStream, "responses": ResponsesStream}


def now_meta(response_id, model, input_tokens=0):
    return {"id": response_id, "model": model, "created": int(time.time()), "input_tokens": input_tokens}
