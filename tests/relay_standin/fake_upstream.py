"""A model provider on loopback for the relay's tests and benchmarks: one
server that speaks the three upstream protocols (OpenAI chat completions,
OpenAI Responses, Anthropic Messages) by the path's last two segments, as
JSON or as an event stream, with tool calls and usage.

Every request is recorded (path, headers, body, the answer's id and usage,
whether the caller closed the connection before the answer ended, and the
caller's address, which tells the caller's connections apart).
Behaviour is scripted per path with `script(path, Reply(...), ...)`: replies
are used in order, the last one for every request after it; a path without a
script gets the default reply. The default answer echoes the last user text
(or tool result) as "Answer from <model>: <text>", cut to the request's
output limit (then the stop reason is the protocol's length stop); when the
request offers tools and its last message is not a tool result, it calls the
first tool instead, with a value for each required property. A request that
asks for JSON in its protocol's own field (`response_format`, `text.format`,
`output_config.format`) is answered with an object holding a value for each
required property of the schema.
"""

import http.server
import json
import math
import select
import socket
import threading
import time
import uuid

PROTOCOL_PATHS = {
    "openai_chat": "/v1/chat/completions",
    "openai_responses": "/v1/responses",
    "anthropic_messages": "/v1/messages",
}
_SAMPLES = {"string": "value", "integer": 1, "number": 1.5, "boolean": True, "object": {}, "array": []}


class Reply:
    """One scripted behaviour. status/error_message: an error answer (with
    retry_after as Retry-After, echo_key to put the presented credential in
    the message); redirect_to: a 307 to that URL; hold: never answer until
    the caller goes away; text/tool_call/stop/usage: the answer itself;
    first_token_delay_s and chunk_delay_s: pauses in a stream (the first one
    also before a JSON answer); chunks: how many pieces the text streams in;
    fail_after_chunks: a stream that breaks off after that many pieces;
    json_only: one JSON answer even to a request for a stream; until_tool_result: the tool call
    only while the last turn is not a tool result, then the default answer (an agent's round trip)."""

    def __init__(self, status=200, error_message=None, retry_after=None, echo_key=False, redirect_to=None,
                 hold=False, text=None, tool_call=None, stop=None, usage=None, first_token_delay_s=0.0,
                 chunk_delay_s=0.0, chunks=None, fail_after_chunks=None, json_only=False,
                 until_tool_result=False):
        self.status = status
        self.error_message = error_message
        self.retry_after = retry_after
        self.echo_key = echo_key
        self.redirect_to = redirect_to
        self.hold = hold
        self.text = text
        self.tool_call = tool_call
        self.stop = stop
        self.usage = usage
        self.first_token_delay_s = first_token_delay_s
        self.chunk_delay_s = chunk_delay_s
        self.chunks = chunks
        self.fail_after_chunks = fail_after_chunks
        self.json_only = json_only
        self.until_tool_result = until_tool_result


def protocol_of(path):
    path = path.split("?", 1)[0]
    for protocol, suffix in PROTOCOL_PATHS.items():
        if path.endswith(suffix):
            return protocol
    return None


# --- reading what was asked ----------------------------------------------------

def _texts(content):
    if isinstance(content, str):
        return [content]
    if isinstance(content, list):
        found = []
        for part in content:
            if isinstance(part, dict):
                if isinstance(part.get("text"), str):
                    found.append(part["text"])
                elif isinstance(part.get("content"), (str, list)):
                    found.extend(_texts(part["content"]))
                elif isinstance(part.get("output"), str):
                    found.append(part["output"])
        return found
    return []


def last_turn(protocol, body):
    """(text of the last user message or tool result, whether it is a tool result)."""
    if protocol == "openai_responses":
        items = body.get("input")
        if isinstance(items, str):
            return items, False
        for item in reversed(items or []):
            if item.get("type") == "function_call_output":
                return " ".join(_texts(item.get("output"))), True
            if item.get("role") == "user":
                return " ".join(_texts(item.get("content"))), False
        return "", False
    for message in reversed(body.get("messages") or []):
        if protocol == "openai_chat" and message.get("role") == "tool":
            return " ".join(_texts(message.get("content"))), True
        if message.get("role") == "user":
            content = message.get("content")
            if isinstance(content, list) and any(isinstance(b, dict) and b.get("type") == "tool_result"
                                                 for b in content):
                return " ".join(_texts(content)), True
            return " ".join(_texts(content)), False
    return "", False


def _first_tool(protocol, body):
    tools = body.get("tools") or []
    if not tools or body.get("tool_choice") in ("none", {"type": "none"}):
        return None
    tool = tools[0]
    if protocol == "openai_chat":
        return tool["function"]["name"], tool["function"].get("parameters") or {}
    if protocol == "openai_responses":
        return tool["name"], tool.get("parameters") or {}
    return tool["name"], tool.get("input_schema") or {}


def _output_limit(protocol, body):
    if protocol == "openai_responses":
        return body.get("max_output_tokens")
    if protocol == "openai_chat":
        return body.get("max_completion_tokens") or body.get("max_tokens")
    return body.get("max_tokens")


def _asked_schema(protocol, body):
    """The JSON schema the request asks its answer to follow in its protocol's own field ({"type": "object"}
    for any JSON object), or None."""
    if protocol == "openai_chat":
        form = body.get("response_format") or {}
        schema = (form.get("json_schema") or {}).get("schema")
    elif protocol == "openai_responses":
        form = (body.get("text") or {}).get("format") or {}
        schema = form.get("schema")
    else:
        form = (body.get("output_config") or {}).get("format") or {}
        schema = form.get("schema")
    if form.get("type") == "json_object":
        return {"type": "object"}
    return schema if form.get("type") == "json_schema" else None


def _sample(schema):
    properties = schema.get("properties") or {}
    return {key: _SAMPLES.get((properties.get(key) or {}).get("type"), "value") for key in schema.get("required") or []}


def plan_answer(protocol, body, reply):
    """(text, tool call (id, name, arguments text) or None, stop in the canonical words, input, output tokens)."""
    said, after_tool = last_turn(protocol, body)
    tool = _first_tool(protocol, body)
    tool_call = None
    stop = reply.stop
    if reply.tool_call is not None and not (reply.until_tool_result and after_tool):
        name, arguments = reply.tool_call
        tool_call = ("call_" + uuid.uuid4().hex[:12], name, json.dumps(arguments))
    elif reply.text is None and tool is not None and not after_tool:
        name, schema = tool
        tool_call = ("call_" + uuid.uuid4().hex[:12], name, json.dumps(_sample(schema)))
    text = ""
    asked = _asked_schema(protocol, body)
    if tool_call is None and reply.text is None and asked is not None:
        text = json.dumps(_sample(asked))
    elif tool_call is None:
        text = reply.text if reply.text is not None else "Answer from %s: %s" % (body.get("model"),
                                                                                 " ".join(said.split()))
        limit = _output_limit(protocol, body)
        if isinstance(limit, int) and len(text) > limit * 4:
            text = text[:limit * 4]
            stop = stop or "length"
    stop = stop or ("tool_calls" if tool_call else "stop")
    if reply.usage is not None:
        input_tokens, output_tokens = reply.usage
    else:
        input_tokens = max(1, math.ceil(len(json.dumps(body.get("messages") or body.get("input") or "")) / 4))
        output_tokens = max(1, math.ceil(len(text or (tool_call[2] if tool_call else "")) / 4))
    return text, tool_call, stop, input_tokens, output_tokens


# --- writing answers -------------------------------------------------------------

_STOPS = {
    "openai_chat": {"stop": "stop", "length": "length", "tool_calls": "tool_calls"},
    "anthropic_messages": {"stop": "end_turn", "length": "max_tokens", "tool_calls": "tool_use"},
}


def json_answer(protocol, model, answer_id, text, tool_call, stop, input_tokens, output_tokens):
    if protocol == "openai_chat":
        message = {"role": "assistant", "content": text or None}
        if tool_call:
            message["tool_calls"] = [{"id": tool_call[0], "type": "function",
                                      "function": {"name": tool_call[1], "arguments": tool_call[2]}}]
        return {"id": answer_id, "object": "chat.completion", "created": int(time.time()), "model": model,
                "choices": [{"index": 0, "message": message, "finish_reason": _STOPS[protocol][stop]}],
                "usage": {"prompt_tokens": input_tokens, "completion_tokens": output_tokens,
                          "total_tokens": input_tokens + output_tokens}}
    if protocol == "anthropic_messages":
        content = [{"type": "text", "text": text}] if text else []
        if tool_call:
            content.append({"type": "tool_use", "id": tool_call[0], "name": tool_call[1],
                            "input": json.loads(tool_call[2])})
        return {"id": answer_id, "type": "message", "role": "assistant", "model": model, "content": content,
                "stop_reason": _STOPS[protocol][stop], "stop_sequence": None,
                "usage": {"input_tokens": input_tokens, "output_tokens": output_tokens}}
    return _response_object(answer_id, model, text, tool_call, stop, input_tokens, output_tokens)


def _response_object(answer_id, model, text, tool_call, stop, input_tokens, output_tokens, status=None):
    output = []
    if text:
        output.append({"type": "message", "id": "msg_" + answer_id, "status": "completed", "role": "assistant",
                       "content": [{"type": "output_text", "text": text, "annotations": []}]})
    if tool_call:
        output.append({"type": "function_call", "id": "fc_" + answer_id, "call_id": tool_call[0],
                       "name": tool_call[1], "arguments": tool_call[2], "status": "completed"})
    answer = {"id": answer_id, "object": "response", "created_at": int(time.time()), "model": model,
              "status": status or ("incomplete" if stop == "length" else "completed"), "output": output,
              "usage": {"input_tokens": input_tokens, "output_tokens": output_tokens,
                        "total_tokens": input_tokens + output_tokens}}
    if stop == "length":
        answer["incomplete_details"] = {"reason": "max_output_tokens"}
    return answer


def _pieces(text, count):
    if not text:
        return []
    count = max(1, min(count, len(text)))
    size = math.ceil(len(text) / count)
    return [text[i:i + size] for i in range(0, len(text), size)]


def stream_events(protocol, model, answer_id, text, tool_call, stop, input_tokens, output_tokens, chunks):
    """The answer as a list of (event name or None, data text), each one write;
    the text parts are marked so that pauses and breaks come between them."""
    events = []
    pieces = _pieces(text, chunks)
    if protocol == "openai_chat":
        def chunk(delta, finish=None, usage=None):
            value = {"id": answer_id, "object": "chat.completion.chunk", "created": int(time.time()),
                     "model": model, "choices": [] if usage else [{"index": 0, "delta": delta,
                                                                   "finish_reason": finish}]}
            if usage:
                value["usage"] = usage
            return None, json.dumps(value)
        events.append(chunk({"role": "assistant", "content": ""}))
        events.extend(("text",) + chunk({"content": piece}) for piece in pieces)
        if tool_call:
            events.append(chunk({"tool_calls": [{"index": 0, "id": tool_call[0], "type": "function",
                                                 "function": {"name": tool_call[1], "arguments": ""}}]}))
            half = len(tool_call[2]) // 2
            for part in (tool_call[2][:half], tool_call[2][half:]):
                events.append(chunk({"tool_calls": [{"index": 0, "function": {"arguments": part}}]}))
        events.append(chunk({}, _STOPS[protocol][stop]))
        events.append(chunk(None, usage={"prompt_tokens": input_tokens, "completion_tokens": output_tokens,
                                         "total_tokens": input_tokens + output_tokens}))
        events.append((None, "[DONE]"))
        return events
    if protocol == "anthropic_messages":
        def event(name, **data):
            return name, json.dumps(dict(type=name, **data))
        events.append(event("message_start", message={
            "id": answer_id, "type": "message", "role": "assistant", "model": model, "content": [],
            "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": input_tokens, "output_tokens": 1}}))
        index = 0
        if pieces:
            events.append(event("content_block_start", index=0, content_block={"type": "text", "text": ""}))
            events.append(event("ping"))
            events.extend(("text",) + event("content_block_delta", index=0,
                                            delta={"type": "text_delta", "text": piece}) for piece in pieces)
            events.append(event("content_block_stop", index=0))
            index = 1
        if tool_call:
            events.append(event("content_block_start", index=index, content_block={
                "type": "tool_use", "id": tool_call[0], "name": tool_call[1], "input": {}}))
            half = len(tool_call[2]) // 2
            for part in (tool_call[2][:half], tool_call[2][half:]):
                events.append(event("content_block_delta", index=index,
                                    delta={"type": "input_json_delta", "partial_json": part}))
            events.append(event("content_block_stop", index=index))
        events.append(event("message_delta", delta={"stop_reason": _STOPS[protocol][stop], "stop_sequence": None},
                            usage={"output_tokens": output_tokens}))
        events.append(event("message_stop"))
        return events
    sequence = [0]

    def event(name, **data):
        sequence[0] += 1
        return name, json.dumps(dict(type=name, sequence_number=sequence[0], **data))
    pending = _response_object(answer_id, model, "", None, "stop", 0, 0, status="in_progress")
    pending["output"], pending["usage"] = [], None
    events.append(event("response.created", response=pending))
    events.append(event("response.in_progress", response=pending))
    position = 0
    if pieces:
        item = {"type": "message", "id": "msg_" + answer_id, "status": "in_progress", "role": "assistant",
                "content": []}
        events.append(event("response.output_item.added", output_index=0, item=item))
        events.append(event("response.content_part.added", item_id=item["id"], output_index=0, content_index=0,
                            part={"type": "output_text", "text": "", "annotations": []}))
        events.extend(("text",) + event("response.output_text.delta", item_id=item["id"], output_index=0,
                                        content_index=0, delta=piece) for piece in pieces)
        events.append(event("response.output_text.done", item_id=item["id"], output_index=0, content_index=0,
                            text=text))
        position = 1
    if tool_call:
        item = {"type": "function_call", "id": "fc_" + answer_id, "call_id": tool_call[0], "name": tool_call[1],
                "arguments": "", "status": "in_progress"}
        events.append(event("response.output_item.added", output_index=position, item=item))
        half = len(tool_call[2]) // 2
        for part in (tool_call[2][:half], tool_call[2][half:]):
            events.append(event("response.function_call_arguments.delta", item_id=item["id"],
                                output_index=position, delta=part))
        events.append(event("response.function_call_arguments.done", item_id=item["id"], output_index=position,
                            arguments=tool_call[2]))
    final = _response_object(answer_id, model, text, tool_call, stop, input_tokens, output_tokens)
    events.append(event("response.incomplete" if stop == "length" else "response.completed", response=final))
    return events


def error_body(protocol, status, message):
    if protocol == "anthropic_messages":
        kind = {400: "invalid_request_error", 401: "authentication_error", 429: "rate_limit_error",
                529: "overloaded_error"}.get(status, "api_error")
        return {"type": "error", "error": {"type": kind, "message": message}}
    kind = {400: "invalid_request_error", 401: "invalid_request_error", 429: "rate_limit_exceeded"}.get(
        status, "server_error")
    return {"error": {"message": message, "type": kind, "param": None, "code": None}}


# --- the server ------------------------------------------------------------------

class _Server(http.server.ThreadingHTTPServer):
    # Room for many connections opened at once (the default backlog of 5
    # resets some of 50 concurrent streams before they are accepted).
    request_queue_size = 128


class FakeUpstream:
    def __init__(self):
        self.requests = []
        self.scripts = {}
        self.lock = threading.Lock()
        self.release = threading.Event()
        upstream = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # As a provider's front end: an answer's head and body do not wait for each other.
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def do_POST(self):
                upstream._serve(self)

        self.server = _Server(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server.server_address[1]

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def endpoint(self, protocol, tag=""):
        """The endpoint of a lane of `protocol`; a tag keeps lanes' scripts and requests apart."""
        return self.url(("/" + tag if tag else "") + PROTOCOL_PATHS[protocol])

    def script(self, path, *replies):
        with self.lock:
            self.scripts[path] = list(replies)

    def requests_to(self, path):
        with self.lock:
            return [r for r in self.requests if r["path"].split("?", 1)[0] == path]

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()

    def _next_reply(self, path):
        with self.lock:
            replies = self.scripts.get(path.split("?", 1)[0])
            if not replies:
                return Reply()
            return replies.pop(0) if len(replies) > 1 else replies[0]

    def _serve(self, handler):
        length = int(handler.headers.get("Content-Length") or 0)
        raw = handler.rfile.read(length)
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            body = None
        record = {"path": handler.path, "headers": dict(handler.headers.items()), "body": body,
                  "id": None, "usage": None, "closed_early": threading.Event(), "finished": threading.Event(),
                  "peer": handler.client_address}
        with self.lock:
            self.requests.append(record)
        reply = self._next_reply(handler.path)
        protocol = protocol_of(handler.path)
        try:
            self._answer(handler, record, reply, protocol, body if isinstance(body, dict) else {})
        except (BrokenPipeError, ConnectionResetError, socket.timeout, OSError):
            record["closed_early"].set()
            handler.close_connection = True
        finally:
            record["finished"].set()

    @staticmethod
    def _send(handler, status, payload, headers=()):
        data = json.dumps(payload).encode("utf-8")
        handler.send_response(status)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            handler.send_header(name, value)
        handler.end_headers()
        handler.wfile.write(data)
        handler.wfile.flush()

    def _wait(self, handler, seconds):
        """Pauses, and tells whether the caller went away meanwhile."""
        deadline = time.monotonic() + seconds
        sock = handler.connection
        while not self.release.is_set():
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            readable, _, _ = select.select([sock], [], [], min(remaining, 0.05))
            if readable:
                try:
                    if sock.recv(1, socket.MSG_PEEK) == b"":
                        return True
                except OSError:
                    return True
        return True

    def _answer(self, handler, record, reply, protocol, body):
        if reply.hold:
            if self._wait(handler, 600):
                record["closed_early"].set()
            handler.close_connection = True
            return
        if reply.redirect_to:
            handler.send_response(307)
            handler.send_header("Location", reply.redirect_to)
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            return
        if protocol is None:
            self._send(handler, 404, {"error": {"message": "no such path"}})
            return
        if reply.status != 200:
            message = reply.error_message or "upstream failure"
            if reply.echo_key:
                presented = (handler.headers.get("x-api-key")
                             or handler.headers.get("Authorization", "").partition(" ")[2])
                message += " (key presented: %s)" % presented
            headers = [("Retry-After", str(reply.retry_after))] if reply.retry_after is not None else []
            self._send(handler, reply.status, error_body(protocol, reply.status, message), headers)
            return
        model = body.get("model")
        answer_id = {"openai_chat": "chatcmpl-", "openai_responses": "resp_",
                     "anthropic_messages": "msg_"}[protocol] + uuid.uuid4().hex[:20]
        text, tool_call, stop, input_tokens, output_tokens = plan_answer(protocol, body, reply)
        record["id"], record["usage"] = answer_id, (input_tokens, output_tokens)
        if reply.first_token_delay_s and self._wait(handler, reply.first_token_delay_s):
            record["closed_early"].set()
            handler.close_connection = True
            return
        if not body.get("stream") or reply.json_only:
            self._send(handler, 200, json_answer(protocol, model, answer_id, text, tool_call, stop, input_tokens,
                                                 output_tokens))
            return
        # In chunks on a kept connection, as the providers stream.
        handler.send_response(200)
        handler.send_header("Content-Type", "text/event-stream")
        handler.send_header("Cache-Control", "no-cache")
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        sent_text = 0
        for entry in stream_events(protocol, model, answer_id, text, tool_call, stop, input_tokens, output_tokens,
                                   reply.chunks or 3):
            is_text = len(entry) == 3
            name, data = entry[-2:]
            if is_text:
                if reply.fail_after_chunks is not None and sent_text >= reply.fail_after_chunks:
                    handler.close_connection = True
                    handler.connection.shutdown(socket.SHUT_RDWR)
                    return
                if sent_text and reply.chunk_delay_s and self._wait(handler, reply.chunk_delay_s):
                    handler.close_connection = True
                    record["closed_early"].set()
                    return
                sent_text += 1
            frame = (("event: %s\n" % name if name else "") + "data: %s\n\n" % data).encode("utf-8")
            handler.wfile.write(b"%x\r\n%s\r\n" % (len(frame), frame))
            handler.wfile.flush()
        handler.wfile.write(b"0\r\n\r\n")
        handler.wfile.flush()


def on_loopback(upstream, lanes):
    """Lanes with their endpoints on a made-up host (".example") moved to `upstream`, each under a
    path of its own id."""
    moved = []
    for lane in lanes:
        if (isinstance(lane, dict) and lane.get("protocol") in PROTOCOL_PATHS and "id" in lane
                and ".example" in lane.get("endpoint", "")):
            lane = dict(lane, endpoint=upstream.endpoint(lane["protocol"], lane["id"]))
        moved.append(lane)
    return moved


if __name__ == "__main__":  # a standing upstream for trying the relay by hand
    upstream = FakeUpstream()
    for protocol in PROTOCOL_PATHS:
        print(protocol, upstream.endpoint(protocol), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        upstream.close()
