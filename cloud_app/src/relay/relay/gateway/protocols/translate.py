"""Translation between the gateway's three client protocols (OpenAI chat
completions, OpenAI Responses, Anthropic Messages, plus the relay's own
v1/complete) and the three lane protocols (openai_chat, openai_responses,
anthropic_messages), both ways, through one neutral conversation:

- system texts, then messages with the roles system, user, assistant and
  tool, each holding parts: text, tool calls (id, name, arguments as JSON
  text) and tool results (call id, text);
- tools (name, description, parameter schema) and the tool choice; a
  Responses client's namespaced and custom (free-form) tools, whether declared
  at the top or in an `additional_tools` input item, travel as plain function
  tools and are answered in the form the client declared them, its hosted
  tools go only to lanes that run them;
- the output limit, the sampling parameters, whether to stream.

An answer comes back the same way, through events (`translate_answers`).

Structured output (a chat `response_format`, a Responses `text.format`, a
Messages `output_config.format`) travels in the lane protocol's own field:
`response_format` to a chat lane, `text.format` to a Responses lane, and a JSON
schema in `output_config.format` to an Anthropic lane. Asked of an Anthropic
lane that declares it, it travels instead as a tool the lane must call, whose
input schema is the asked schema; its input comes back as the answer's text
(`translate_answers.StructuredAnswer`). A lane whose protocol has no field for
the asked format cannot serve the request (`format_refusal`): routing passes
it over, and when no lane is left the request is refused with a 400 that names
the parameter.

What cannot be carried (an image to a text lane, a file, an Anthropic
server-side tool, an earlier response named by `previous_response_id`, which
the gateway keeps no record of) is refused with a 400 that names the part;
fields the lane does not take are left out, and so are hosted tools for a lane
that cannot run them (they are an offer to the model, not content;
`left_out_tools` names them).
"""

import json

from relay.core.errors import ApiError
from relay.core.fields import MAX_TOKENS, field
from relay.core.ids import new_id

TEXT_PART_TYPES = ("text", "input_text", "output_text")
# Output limit sent to an Anthropic lane, which needs one, when the client gave none.
DEFAULT_ANTHROPIC_MAX_TOKENS = 4096
# The Responses API takes no output limit below this.
RESPONSES_MIN_OUTPUT_TOKENS = 16
# A namespaced Responses tool travels as "<namespace>__<name>".
NAMESPACE_JOINER = "__"
# The one string argument a custom (free-form) tool is carried with.
CUSTOM_INPUT = "input"
# The tool an Anthropic lane is made to call to give structured output; its input is the answer.
STRUCTURED_TOOL = "structured_output"
# The name a schema asked in output_config.format, which names none, travels under to an OpenAI lane.
OUTPUT_FORMAT_NAME = "output"
# Where each client protocol asks for structured output.
FORMAT_PARAMS = {"chat": "response_format", "responses": "text.format", "messages": "output_config.format"}
# History items of hosted tools: the provider's own record of what it ran, meaningful only to it.
RESPONSES_HOSTED_ITEMS = ("web_search_call", "file_search_call", "code_interpreter_call", "image_generation_call",
                          "tool_search_call", "tool_search_output", "mcp_list_tools")
_SAMPLING = (("temperature", float), ("top_p", float), ("top_k", int), ("seed", int),
             ("frequency_penalty", float), ("presence_penalty", float))


def gateway_error(status, message, code=None, param=None, headers=()):
    """An ApiError that also carries a machine code, the parameter at fault and headers."""
    error = ApiError(status, message)
    error.code = code
    error.param = param
    error.headers = list(headers)
    return error


def _cannot_carry(where, what):
    return gateway_error(400, "%s: %s cannot be carried to a model lane; the gateway forwards text, tool calls "
                              "and tool results" % (where, what), code="unsupported_content", param=where)


def _bad(where, message):
    return gateway_error(400, "%s %s" % (where, message), code="invalid_request", param=where)


class Conversation:
    """A request in neutral form."""

    def __init__(self):
        self.model = None
        self.shape = None       # the client protocol it came in
        self.task = "chat"
        self.system = []        # [{"text": str}]
        self.messages = []      # [{"role": system|user|assistant|tool, "parts": [part]}]
        self.tools = []         # [{"name", "description", "parameters"}], plus "namespace" and
                                # "client_name" for a namespace's member, "custom" for a free-form tool
        self.tool_choice = None  # None, "auto", "none", "required" or {"name": str}
        self.hosted_tools = []  # Responses tools run by the provider, as the client sent them
        self.hosted_choice = None  # a tool_choice naming one of them, as sent
        self.max_tokens = None
        self.params = {}        # sampling, "stop" (list) and "response_format"
        self.format_param = None  # where the client asked for structured output, when not its protocol's usual place
        self.stream = False
        self.include_usage = False

    # -- the texts content filters see ----------------------------------------

    def _slots(self):
        for entry in self.system:
            yield entry, "text"
        for message in self.messages:
            for part in message["parts"]:
                if part["type"] in ("text", "tool_result"):
                    yield part, "text"

    def texts(self):
        return [holder[key] for holder, key in self._slots()]

    def rewrite(self, texts):
        for (holder, key), text in zip(list(self._slots()), texts):
            holder[key] = text

    def image_places(self):
        """Where the request's images are ("messages[0].content[1]")."""
        return [p["where"] for m in self.messages for p in m["parts"] if p["type"] == "image"]

    def tool(self, name):
        for tool in self.tools:
            if tool["name"] == name:
                return tool
        return None

    def tool_schema(self, name):
        tool = self.tool(name)
        return tool["parameters"] if tool is not None else None

    def add(self, role, parts):
        if parts:
            self.messages.append({"role": role, "parts": parts})


# --- reading client requests -------------------------------------------------------

def _positive(body, *keys):
    for key in keys:
        if body.get(key) is None:  # absent or null, as field() reads it
            continue
        value = field(body, key, int)
        if not 1 <= value <= MAX_TOKENS:
            raise gateway_error(400, "field '%s' must be between 1 and %d" % (key, MAX_TOKENS),
                                code="invalid_request", param=key)
        return value
    return None


def _sampling(conv, body):
    for key, kind in _SAMPLING:
        # Most requests set few of them: only those present are checked.
        if body.get(key) is not None:
            conv.params[key] = field(body, key, kind)


def _text_parts(content, where, role):
    """Text parts of a message content (text, a list of parts, or null)."""
    if content is None:
        return []
    if isinstance(content, str):
        return [{"type": "text", "text": content}]
    if not isinstance(content, list):
        raise _bad(where + ".content", "must be text or a list of parts")
    parts = []
    for index, part in enumerate(content):
        parts.extend(_one_part(part, "%s.content[%d]" % (where, index), role))
    return parts


def _one_part(part, place, role):
    """A content part as a list of at most one text part."""
    if not isinstance(part, dict):
        raise _bad(place, "must be an object")
    kind = part.get("type", "text")
    if kind in TEXT_PART_TYPES and isinstance(part.get("text"), str):
        return [{"type": "text", "text": part["text"]}]
    if kind == "refusal" and isinstance(part.get("refusal"), str) and role == "assistant":
        return [{"type": "text", "text": part["refusal"]}]
    if kind in ("thinking", "redacted_thinking", "reasoning"):
        return []  # the lane's own reasoning, meaningful only to the lane that wrote it
    url = _image_url(part, kind) if role == "user" else None
    if url is not None:
        return [{"type": "image", "url": url, "where": place}]
    raise _cannot_carry(place, "a '%s' part" % kind)


def _image_url(part, kind):
    """The image of a user's content part as a data: or http(s) URL, or None."""
    url = None
    if kind == "image_url":
        value = part.get("image_url")
        url = value.get("url") if isinstance(value, dict) else value
    elif kind == "input_image":
        url = part.get("image_url")
    elif kind == "image":
        source = part.get("source") if isinstance(part.get("source"), dict) else {}
        if source.get("type") == "base64" and isinstance(source.get("data"), str):
            url = "data:%s;base64,%s" % (source.get("media_type") or "image/png", source["data"])
        elif source.get("type") == "url":
            url = source.get("url")
    if isinstance(url, str) and url.startswith(("data:image/", "https://", "http://")):
        return url
    return None


def _tool_result_text(content, where):
    if isinstance(content, (str, list)) or content is None:
        return "".join(p["text"] for p in _text_parts(content, where, "tool"))
    raise _bad(where, "must be text or a list of text parts")


def _function_tool(where, name, description, parameters):
    if not isinstance(name, str) or not name:
        raise _bad(where, "needs a name")
    if parameters is None:
        parameters = {"type": "object", "properties": {}}
    if not isinstance(parameters, dict):
        raise _bad(where, "parameters must be a JSON schema object")
    return {"name": name, "description": description if isinstance(description, str) else "",
            "parameters": parameters}


def _choice(value, where, named):
    if value is None:
        return None
    if isinstance(value, str) and value in ("auto", "none", "required"):
        return value
    name = named(value) if isinstance(value, dict) else None
    if isinstance(name, str) and name:
        return {"name": name}
    raise _bad(where, "must be auto, none, required or a named function")


def _messages(body):
    """The request's messages, each with where it stands; there must be at least one, each an
    object."""
    messages = field(body, "messages", list)
    if not messages:
        raise _bad("messages", "must hold at least one message")
    for index, message in enumerate(messages):
        where = "messages[%d]" % index
        if not isinstance(message, dict):
            raise _bad(where, "must be an object")
        yield where, message


def _tools(body, kind, default=None):
    """The request's tools, each with where it stands; every one must be of `kind` (a tool without a
    type counts as `default`): any other kind cannot be carried."""
    for index, tool in enumerate(field(body, "tools", list, required=False) or []):
        where = "tools[%d]" % index
        if not isinstance(tool, dict) or tool.get("type", default) != kind:
            raise _cannot_carry(where, "a '%s' tool" % (tool.get("type") if isinstance(tool, dict) else tool))
        yield where, tool


def read_chat(body):
    conv = Conversation()
    conv.model = field(body, "model", str)
    for where, message in _messages(body):
        role = message.get("role")
        content = message.get("content")
        if role in ("system", "developer"):
            conv.add("system", _text_parts(content, where, role))
        elif role == "user":
            conv.add("user", _text_parts(content, where, role))
        elif role == "assistant":
            parts = _text_parts(content, where, role)
            calls = message.get("tool_calls") or []
            if not isinstance(calls, list):
                raise _bad(where + ".tool_calls", "must be a list")
            for number, call in enumerate(calls):
                place = "%s.tool_calls[%d]" % (where, number)
                function = call.get("function") if isinstance(call, dict) else None
                if not isinstance(function, dict) or not isinstance(function.get("name"), str):
                    raise _bad(place, "must be a function call with a name")
                arguments = function.get("arguments")
                parts.append({"type": "tool_call", "id": str(call.get("id") or new_id("call_")),
                              "name": function["name"],
                              "arguments": arguments if isinstance(arguments, str) else json.dumps(arguments or {})})
            conv.add("assistant", parts)
        elif role == "tool":
            call_id = message.get("tool_call_id")
            if not isinstance(call_id, str):
                raise _bad(where, "needs a tool_call_id")
            conv.add("tool", [{"type": "tool_result", "call_id": call_id,
                               "text": _tool_result_text(content, where + ".content"), "is_error": False}])
        else:
            raise _cannot_carry(where, "the role '%s'" % role)
    for where, tool in _tools(body, "function", default="function"):
        function = tool.get("function")
        if not isinstance(function, dict):
            raise _cannot_carry(where, "a '%s' tool" % tool.get("type"))
        conv.tools.append(_function_tool(where, function.get("name"), function.get("description"),
                                         function.get("parameters")))
    conv.tool_choice = _choice(body.get("tool_choice"), "tool_choice",
                               lambda v: (v.get("function") or {}).get("name") if isinstance(v.get("function"), dict)
                               else v.get("name"))
    conv.max_tokens = _positive(body, "max_completion_tokens", "max_tokens")
    _sampling(conv, body)
    stop = body.get("stop")
    if isinstance(stop, str):
        conv.params["stop"] = [stop]
    elif isinstance(stop, list) and all(isinstance(s, str) for s in stop) and stop:
        conv.params["stop"] = stop
    if body.get("response_format") is not None:
        if not isinstance(body["response_format"], dict):
            raise _bad("response_format", "must be an object")
        if not isinstance(body["response_format"].get("json_schema", {}), dict):
            raise _bad("response_format.json_schema", "must be an object")
        conv.params["response_format"] = body["response_format"]
    conv.stream = field(body, "stream", bool, required=False) or False
    options = body.get("stream_options")
    conv.include_usage = isinstance(options, dict) and options.get("include_usage") is True
    return conv


def read_responses(body):
    conv = Conversation()
    conv.model = field(body, "model", str)
    if body.get("previous_response_id") is not None:
        # Answering as if the earlier turns were there would be an answer to another conversation.
        raise gateway_error(400, "previous_response_id cannot be served: the gateway keeps no record of earlier "
                                 "responses; send the whole conversation in input", code="unsupported_parameter",
                            param="previous_response_id")
    instructions = field(body, "instructions", str, required=False)
    if instructions:
        conv.system.append({"text": instructions})
    value = body.get("input")
    if isinstance(value, str):
        conv.add("user", [{"type": "text", "text": value}])
    elif isinstance(value, list):
        for index, item in enumerate(value):
            where = "input[%d]" % index
            if not isinstance(item, dict):
                raise _bad(where, "must be an object")
            kind = item.get("type", "message")
            if kind == "message":
                role = item.get("role")
                if role in ("system", "developer"):
                    conv.add("system", _text_parts(item.get("content"), where, role))
                elif role in ("user", "assistant"):
                    parts = _text_parts(item.get("content"), where, role)
                    if parts:
                        conv.add(role, parts)
                else:
                    raise _cannot_carry(where, "the role '%s'" % role)
            elif kind in ("function_call", "custom_tool_call"):
                call_id = item.get("call_id") or item.get("id")
                if not isinstance(item.get("name"), str) or not isinstance(call_id, str):
                    raise _bad(where, "needs a call_id and a name")
                if kind == "custom_tool_call":
                    if not isinstance(item.get("input"), str):
                        raise _bad(where, "needs an input text")
                    name, arguments = item["name"], json.dumps({CUSTOM_INPUT: item["input"]})
                else:
                    name, arguments = item["name"], item.get("arguments")
                if isinstance(item.get("namespace"), str):
                    name = flat_tool_name(item["namespace"], name)
                part = {"type": "tool_call", "id": call_id, "name": name,
                        "arguments": arguments if isinstance(arguments, str) else json.dumps(arguments or {})}
                last = conv.messages[-1] if conv.messages else None
                if last is not None and last["role"] == "assistant":
                    last["parts"].append(part)  # parallel calls belong to one assistant turn
                else:
                    conv.add("assistant", [part])
            elif kind in ("function_call_output", "custom_tool_call_output"):
                if not isinstance(item.get("call_id"), str):
                    raise _bad(where, "needs a call_id")
                conv.add("tool", [{"type": "tool_result", "call_id": item["call_id"],
                                   "text": _tool_result_text(item.get("output"), where + ".output"),
                                   "is_error": False}])
            elif kind == "additional_tools":
                # Newer clients declare their tools in the input, not at the top.
                tools = item.get("tools")
                if not isinstance(tools, list):
                    raise _bad(where, "needs a list of tools")
                _add_responses_tools(conv, tools, where + ".tools", redeclare=True)
            elif kind == "reasoning" or kind in RESPONSES_HOSTED_ITEMS:
                continue  # the lane's own records, meaningful only to the lane that wrote them
            else:
                raise _cannot_carry(where, "an item of type '%s'" % kind)
    else:
        raise _bad("input", "must be text or a list of items")
    if not conv.messages:
        raise _bad("input", "must hold at least one message")
    _add_responses_tools(conv, field(body, "tools", list, required=False) or [], "tools")
    choice = body.get("tool_choice")
    if isinstance(choice, dict) and choice.get("type") in [t["type"] for t in conv.hosted_tools]:
        conv.hosted_choice = choice
    else:
        conv.tool_choice = _choice(choice, "tool_choice", _responses_choice_name)
    conv.max_tokens = _positive(body, "max_output_tokens")
    _sampling(conv, body)
    text = body.get("text")
    if isinstance(text, dict) and isinstance(text.get("format"), dict) and text["format"].get("type") != "text":
        form = dict(text["format"])
        if form.get("type") == "json_schema":
            conv.params["response_format"] = {"type": "json_schema", "json_schema": {
                k: form[k] for k in ("name", "schema", "strict", "description") if k in form}}
        else:
            conv.params["response_format"] = {"type": form.get("type")}
    conv.stream = field(body, "stream", bool, required=False) or False
    conv.include_usage = True
    return conv


def flat_tool_name(namespace, name):
    return namespace + NAMESPACE_JOINER + name


def _responses_choice_name(value):
    name = value.get("name")
    if isinstance(value.get("namespace"), str) and isinstance(name, str):
        return flat_tool_name(value["namespace"], name)
    return name


def _custom_tool(where, tool):
    """A free-form tool as a function taking one string; the grammar its input follows, if any, is told
    in the description, where the model reads it."""
    description = tool.get("description") if isinstance(tool.get("description"), str) else ""
    form = tool.get("format")
    if isinstance(form, dict) and form.get("type") == "grammar" and isinstance(form.get("definition"), str):
        description += "\n\nThe %s input follows this %s grammar:\n%s" % (
            CUSTOM_INPUT, form.get("syntax") or "", form["definition"])
    entry = _function_tool(where, tool.get("name"), description, {
        "type": "object", "properties": {CUSTOM_INPUT: {"type": "string", "description": "the tool's input"}},
        "required": [CUSTOM_INPUT], "additionalProperties": False})
    entry["custom"] = True
    return entry


def _namespace_tools(where, tool):
    """A namespace's members (functions and free-form tools) as function tools named after both."""
    namespace, members = tool.get("name"), tool.get("tools")
    if not isinstance(namespace, str) or not namespace or not isinstance(members, list):
        raise _bad(where, "needs a name and a list of tools")
    outline = tool.get("description") if isinstance(tool.get("description"), str) else ""
    entries = []
    for number, member in enumerate(members):
        place = "%s.tools[%d]" % (where, number)
        kind = member.get("type", "function") if isinstance(member, dict) else None
        if kind == "function":
            entry = _function_tool(place, member.get("name"), member.get("description"), member.get("parameters"))
        elif kind == "custom":
            entry = _custom_tool(place, member)
        else:
            raise _cannot_carry(place, "a '%s' tool inside a namespace" % (kind if kind is not None else member))
        if outline:
            entry["description"] = "%s: %s\n\n%s" % (namespace, outline, entry["description"])
        entry.update(name=flat_tool_name(namespace, entry["name"]), namespace=namespace, client_name=entry["name"])
        entries.append(entry)
    return entries


def _add_responses_tools(conv, tools, place, redeclare=False):
    """Function tools as they are, namespaces and custom tools as function tools, and the rest, which
    the provider runs, kept aside as sent. With `redeclare` (tools declared again in the input, as the
    set a client offers changes between turns) a later declaration of a name takes the earlier one's
    place."""
    here = set()  # the names this list declares
    for index, tool in enumerate(tools):
        where = "%s[%d]" % (place, index)
        if not isinstance(tool, dict) or not isinstance(tool.get("type"), str):
            raise _bad(where, "must be a tool object with a type")
        kind = tool["type"]
        if kind == "function":
            entries = [_function_tool(where, tool.get("name"), tool.get("description"), tool.get("parameters"))]
        elif kind == "namespace":
            entries = _namespace_tools(where, tool)
        elif kind == "custom":
            entries = [_custom_tool(where, tool)]
        else:
            if not (redeclare and tool in conv.hosted_tools):
                conv.hosted_tools.append(tool)
            continue
        for entry in entries:
            earlier = conv.tool(entry["name"])
            if earlier is not None and redeclare and entry["name"] not in here:
                conv.tools.remove(earlier)
            elif earlier is not None:
                # A call to it could not be told apart from a call to the other one.
                raise _bad(where, "declares the tool name '%s' a second time" % entry["name"])
            conv.tools.append(entry)
            here.add(entry["name"])


def read_messages(body):
    conv = Conversation()
    conv.model = field(body, "model", str)
    system = body.get("system")
    if isinstance(system, str):
        if system:
            conv.system.append({"text": system})
    elif isinstance(system, list):
        for part in _text_parts(system, "system", "system"):
            conv.system.append({"text": part["text"]})
    elif system is not None:
        raise _bad("system", "must be text or a list of text blocks")
    for where, message in _messages(body):
        role = message.get("role")
        content = message.get("content")
        if role in ("system", "developer"):
            # Agents put instructions between the turns; they stay system text at their place.
            conv.add("system", _text_parts(content, where, role))
            continue
        if role not in ("user", "assistant"):
            raise _cannot_carry(where, "the role '%s'" % role)
        if isinstance(content, str) or content is None:
            conv.add(role, _text_parts(content, where, role))
            continue
        if not isinstance(content, list):
            raise _bad(where + ".content", "must be text or a list of blocks")
        parts, results = [], []
        for number, block in enumerate(content):
            place = "%s.content[%d]" % (where, number)
            kind = block.get("type") if isinstance(block, dict) else None
            if kind == "tool_use" and role == "assistant":
                if not isinstance(block.get("name"), str) or not isinstance(block.get("id"), str):
                    raise _bad(place, "needs an id and a name")
                parts.append({"type": "tool_call", "id": block["id"], "name": block["name"],
                              "arguments": json.dumps(block.get("input") or {})})
            elif kind == "tool_result" and role == "user":
                if not isinstance(block.get("tool_use_id"), str):
                    raise _bad(place, "needs a tool_use_id")
                results.append({"type": "tool_result", "call_id": block["tool_use_id"],
                                "text": _tool_result_text(block.get("content"), place + ".content"),
                                "is_error": block.get("is_error") is True})
            else:
                parts.extend(_one_part(block, place, role))
        for result in results:
            conv.add("tool", [result])
        if parts or not results:
            conv.add(role, parts)
    for where, tool in _tools(body, "custom", default="custom"):
        conv.tools.append(_function_tool(where, tool.get("name"), tool.get("description"),
                                         tool.get("input_schema")))
    choice = body.get("tool_choice")
    if isinstance(choice, dict):
        kind = choice.get("type")
        mapped = {"auto": "auto", "any": "required", "none": "none"}.get(kind)
        if mapped is None and kind == "tool" and isinstance(choice.get("name"), str):
            mapped = {"name": choice["name"]}
        if mapped is None:
            raise _bad("tool_choice", "must be auto, any, none or a named tool")
        conv.tool_choice = mapped
    conv.max_tokens = _positive(body, "max_tokens")
    _sampling(conv, body)
    stop = body.get("stop_sequences")
    if isinstance(stop, list) and stop and all(isinstance(s, str) for s in stop):
        conv.params["stop"] = stop
    _output_config_format(conv, body)
    conv.stream = field(body, "stream", bool, required=False) or False
    conv.include_usage = True
    return conv


def _output_config_format(conv, body):
    """A Messages request's structured output (`output_config.format`, a JSON schema the answer must
    follow), held as the chat protocol's strict json_schema format, which every lane protocol reads.
    Clients written for the earlier form send it as a top-level `output_format`: carried the same way."""
    config = body.get("output_config")
    if config is not None and not isinstance(config, dict):
        raise _bad("output_config", "must be an object")
    form = config.get("format") if config is not None else None
    where = "output_config.format"
    earlier = body.get("output_format")
    if earlier is not None:
        if form is not None and earlier != form:
            raise _bad("output_format", "asks for another format than output_config.format: give one of them")
        form, where = earlier, "output_format"
        conv.format_param = where
    if form is None:
        return
    if not isinstance(form, dict) or form.get("type") != "json_schema" or not isinstance(form.get("schema"), dict):
        raise _bad(where, "must be a json_schema format with a schema object")
    conv.params["response_format"] = {"type": "json_schema", "json_schema": {
        "name": OUTPUT_FORMAT_NAME, "schema": form["schema"], "strict": True}}


def read_complete(body):
    """The relay's own v1/complete: a task, an input text, optional instructions and tools."""
    conv = Conversation()
    conv.task = field(body, "task", str)
    conv.model = field(body, "model", str, required=False)
    instructions = field(body, "instructions", str, required=False)
    if instructions:
        conv.system.append({"text": instructions})
    conv.add("user", [{"type": "text", "text": field(body, "input", str)}])
    conv.max_tokens = field(body, "max_output_tokens", int, minimum=1, maximum=MAX_TOKENS)
    tools = field(body, "tools", list, required=False) or []
    for index, tool in enumerate(tools):
        function = tool.get("function") if isinstance(tool, dict) else None
        if (not isinstance(function, dict) or not isinstance(function.get("name"), str)
                or not isinstance(function.get("parameters", {}), dict)):
            raise gateway_error(400, "field 'tools[%d]' must be a function tool with a name" % index)
        conv.tools.append(_function_tool("tools[%d]" % index, function["name"], function.get("description"),
                                         function.get("parameters")))
    return conv


READERS = {"chat": read_chat, "responses": read_responses, "messages": read_messages, "complete": read_complete}


def read_request(shape, body):
    conv = READERS[shape](body)
    conv.shape = shape
    return conv


# --- writing lane requests -----------------------------------------------------------

def joined(parts):
    return "".join(p["text"] for p in parts if p["type"] == "text")


def lane_room(lane, input_tokens):
    """The output tokens a lane can give after the input."""
    return max(1, lane["context_window"] - input_tokens)


def output_limit(conv, lane, input_tokens):
    """The client's limit clamped to what the lane can give, or None."""
    return None if conv.max_tokens is None else min(conv.max_tokens, lane_room(lane, input_tokens))


def sent_output_limit(conv, lane, input_tokens):
    """The output limit the request to `lane` carries, or None when it carries none."""
    limit = output_limit(conv, lane, input_tokens)
    if lane["protocol"] == "openai_chat":
        return limit
    if lane["protocol"] == "openai_responses":
        return None if limit is None else max(RESPONSES_MIN_OUTPUT_TOKENS, limit)
    return limit if limit is not None else min(DEFAULT_ANTHROPIC_MAX_TOKENS, lane_room(lane, input_tokens))


def _arguments_object(part):
    try:
        value = json.loads(part["arguments"] or "{}")
    except ValueError:
        value = None
    if not isinstance(value, dict):
        raise gateway_error(400, "the arguments of tool call '%s' are not a JSON object" % part["id"],
                            code="invalid_request")
    return value


def _chat_messages(conv):
    messages = []
    if conv.system:
        messages.append({"role": "system", "content": "\n\n".join(s["text"] for s in conv.system)})
    for message in conv.messages:
        role, parts = message["role"], message["parts"]
        if role == "user" and any(p["type"] == "image" for p in parts):
            messages.append({"role": "user", "content": [
                {"type": "image_url", "image_url": {"url": p["url"]}} if p["type"] == "image"
                else {"type": "text", "text": p["text"]} for p in parts]})
        elif role in ("system", "user"):
            messages.append({"role": role, "content": joined(parts)})
        elif role == "assistant":
            entry = {"role": "assistant", "content": joined(parts) or None}
            calls = [{"id": p["id"], "type": "function", "function": {"name": p["name"], "arguments": p["arguments"]}}
                     for p in parts if p["type"] == "tool_call"]
            if calls:
                entry["tool_calls"] = calls
            messages.append(entry)
        else:
            for part in parts:
                messages.append({"role": "tool", "tool_call_id": part["call_id"], "content": part["text"]})
    return messages


def _responses_input(conv):
    items = []
    for message in conv.messages:
        role, parts = message["role"], message["parts"]
        if role == "user" and any(p["type"] == "image" for p in parts):
            items.append({"role": "user", "content": [
                {"type": "input_image", "image_url": p["url"]} if p["type"] == "image"
                else {"type": "input_text", "text": p["text"]} for p in parts]})
        elif role in ("system", "user"):
            items.append({"role": "developer" if role == "system" else "user",
                          "content": [{"type": "input_text", "text": joined(parts)}]})
        elif role == "assistant":
            text = joined(parts)
            if text:
                items.append({"role": "assistant", "content": [{"type": "output_text", "text": text}]})
            for part in parts:
                if part["type"] == "tool_call":
                    items.append({"type": "function_call", "call_id": part["id"], "name": part["name"],
                                  "arguments": part["arguments"]})
        else:
            for part in parts:
                items.append({"type": "function_call_output", "call_id": part["call_id"], "output": part["text"]})
    return items


def _anthropic_image_source(url):
    if url.startswith("data:"):
        header, _, data = url.partition(",")
        return {"type": "base64", "media_type": header[5:].split(";", 1)[0], "data": data}
    return {"type": "url", "url": url}


def _anthropic_messages(conv):
    system = [s["text"] for s in conv.system]
    messages = []
    for message in conv.messages:
        role, parts = message["role"], message["parts"]
        if role == "system":
            # Anthropic lanes take instructions only at the top.
            system.append(joined(parts))
            continue
        blocks = []
        for part in parts:
            if part["type"] == "text" and part["text"]:
                blocks.append({"type": "text", "text": part["text"]})
            elif part["type"] == "image":
                blocks.append({"type": "image", "source": _anthropic_image_source(part["url"])})
            elif part["type"] == "tool_call":
                blocks.append({"type": "tool_use", "id": part["id"], "name": part["name"],
                               "input": _arguments_object(part)})
            elif part["type"] == "tool_result":
                result = {"type": "tool_result", "tool_use_id": part["call_id"], "content": part["text"]}
                if part.get("is_error"):
                    result["is_error"] = True
                blocks.append(result)
        if not blocks:
            continue
        wire_role = "assistant" if role == "assistant" else "user"
        if messages and messages[-1]["role"] == wire_role:
            messages[-1]["content"].extend(blocks)
        else:
            messages.append({"role": wire_role, "content": blocks})
    return [{"type": "text", "text": text} for text in system if text], messages


def _asked_format(conv):
    """The structured output a request asks for (its response format), or None when it asks for text."""
    form = conv.params.get("response_format")
    return None if form is None or form.get("type") == "text" else form


def _asked_schema(form):
    """The schema of a json_schema format, or None."""
    spec = form.get("json_schema") if isinstance(form.get("json_schema"), dict) else {}
    return spec.get("schema") if form.get("type") == "json_schema" else None


def _format_refused(conv, why):
    where = conv.format_param or FORMAT_PARAMS.get(conv.shape, "response_format")
    return gateway_error(400, "%s: %s" % (where, why), code="unsupported_parameter", param=where)


def structured_schema(conv, lane):
    """The schema of the structured output `conv` asks of an Anthropic `lane` that declares it, carried
    as the forced STRUCTURED_TOOL; None when there is none to carry that way."""
    form = _asked_format(conv)
    if lane["protocol"] != "anthropic_messages" or "response_format" not in lane["supported_parameters"] \
            or form is None:
        return None
    if form.get("type") not in ("json_schema", "json_object"):
        raise _format_refused(conv, "the format '%s' cannot be carried to an Anthropic lane, which gives "
                                    "json_schema and json_object" % form.get("type"))
    schema = _asked_schema(form)
    if schema is None:
        schema = {"type": "object"}
    if not isinstance(schema, dict) or schema.get("type") != "object":
        raise _format_refused(conv, "an Anthropic lane gives structured output as a JSON object only; the "
                                    "schema's type must be object")
    if conv.tool(STRUCTURED_TOOL) is not None:
        raise _format_refused(conv, "the tool name '%s' is the one structured output travels under on this lane"
                              % STRUCTURED_TOOL)
    return schema


def _responses_text_format(conv):
    """The structured output asked for as a Responses lane's `text.format`, or None."""
    form = _asked_format(conv)
    if form is None:
        return None
    if form.get("type") not in ("json_schema", "json_object"):
        raise _format_refused(conv, "the format '%s' cannot be carried to a Responses lane, which takes "
                                    "json_schema and json_object" % form.get("type"))
    return dict(form.get("json_schema") or {}, type=form["type"])


def _anthropic_output_format(conv):
    """The structured output asked of an Anthropic lane that does not declare it, as its protocol's
    `output_config.format`, which takes a JSON schema only; None when none is asked."""
    form = _asked_format(conv)
    if form is None:
        return None
    schema = _asked_schema(form)
    if not isinstance(schema, dict):
        raise _format_refused(conv, "this Anthropic lane takes structured output as a JSON schema only (it does "
                                    "not declare structured output); the format '%s' without a schema cannot be "
                                    "carried to it" % form.get("type"))
    return {"type": "json_schema", "schema": schema}


def _lane_format(conv, lane):
    """How the structured output `conv` asks for travels to `lane`: (the body's field, its value), with
    STRUCTURED_TOOL and the schema for the tool the lane must call; None when nothing travels. Raises the
    400 naming the parameter when the lane's protocol has no field for it."""
    protocol = lane["protocol"]
    if protocol == "openai_chat":
        # The protocol's own field, whatever the lane declares.
        form = conv.params.get("response_format")
        return None if form is None else ("response_format", form)
    if protocol == "openai_responses":
        form = _responses_text_format(conv)
        return None if form is None else ("text", {"format": form})
    if protocol != "anthropic_messages":
        return None  # the offline lane answers by itself
    if "response_format" in lane["supported_parameters"]:
        schema = structured_schema(conv, lane)
        return None if schema is None else (STRUCTURED_TOOL, schema)
    form = _anthropic_output_format(conv)
    return None if form is None else ("output_config", {"format": form})


def format_refusal(conv, lane):
    """The 400 naming the parameter when `lane`'s protocol cannot carry the structured output `conv` asks
    for, else None."""
    if "response_format" not in conv.params:
        return None
    try:
        _lane_format(conv, lane)
    except ApiError as err:
        return err
    return None


def _anthropic_structured(body, conv, schema, choice):
    """The structured output as a tool the lane must call (or, with the client's own tools, one it may call
    among them when it must call one)."""
    spec = conv.params["response_format"].get("json_schema") or {}
    description = spec.get("description") if isinstance(spec.get("description"), str) else ""
    body["tools"] = body.get("tools", []) if choice != "none" else []
    body["tools"].append({"name": STRUCTURED_TOOL, "input_schema": schema, "description": (
        "Give your final answer by calling this tool: its input is the answer. " + description).strip()})
    if isinstance(choice, dict):
        body["tool_choice"] = {"type": "tool", "name": choice["name"]}
    elif len(body["tools"]) > 1:
        body["tool_choice"] = {"type": "any"}
    else:
        body["tool_choice"] = {"type": "tool", "name": STRUCTURED_TOOL}


def lane_request(conv, lane, input_tokens):
    """The body sent to `lane` for `conv`: its protocol's shape, its upstream
    model, only the parameters it supports, the output limit clamped to it."""
    protocol = lane["protocol"]
    supported = set(lane["supported_parameters"])
    limit = sent_output_limit(conv, lane, input_tokens)
    params = {k: v for k, v in conv.params.items() if k in supported}
    use_tools = conv.tools and "tools" in supported
    choice = conv.tool_choice if use_tools and "tool_choice" in supported else None
    body = {"model": lane["upstream_model"]}
    if protocol == "openai_chat":
        body["messages"] = _chat_messages(conv)
        if limit is not None:
            body["max_tokens"] = limit
        for key in ("temperature", "top_p", "seed", "frequency_penalty", "presence_penalty", "stop"):
            if key in params:
                body[key] = params[key]
        if use_tools:
            body["tools"] = [{"type": "function", "function": {"name": t["name"], "description": t["description"],
                                                               "parameters": t["parameters"]}} for t in conv.tools]
            if choice is not None:
                body["tool_choice"] = choice if isinstance(choice, str) else {
                    "type": "function", "function": {"name": choice["name"]}}
        if conv.stream:
            body["stream"] = True
            body["stream_options"] = {"include_usage": True}
    elif protocol == "openai_responses":
        body["input"] = _responses_input(conv)
        if conv.system:
            body["instructions"] = "\n\n".join(s["text"] for s in conv.system)
        if limit is not None:
            body["max_output_tokens"] = limit
        for key in ("temperature", "top_p"):
            if key in params:
                body[key] = params[key]
        if use_tools:
            body["tools"] = [{"type": "function", "name": t["name"], "description": t["description"],
                              "parameters": t["parameters"]} for t in conv.tools]
            if choice is not None:
                body["tool_choice"] = choice if isinstance(choice, str) else {"type": "function",
                                                                              "name": choice["name"]}
        if conv.hosted_tools and "tools" in supported:
            body["tools"] = body.get("tools", []) + conv.hosted_tools
            if conv.hosted_choice is not None and "tool_choice" in supported:
                body["tool_choice"] = conv.hosted_choice
        if conv.stream:
            body["stream"] = True
    else:
        system, messages = _anthropic_messages(conv)
        body["max_tokens"] = limit
        if system:
            body["system"] = system
        body["messages"] = messages
        for key in ("temperature", "top_p", "top_k"):
            if key in params:
                body[key] = params[key]
        if "stop" in params:
            body["stop_sequences"] = params["stop"]
        if use_tools:
            body["tools"] = [{"name": t["name"], "description": t["description"], "input_schema": t["parameters"]}
                             for t in conv.tools]
            if choice is not None:
                body["tool_choice"] = ({"type": "tool", "name": choice["name"]} if isinstance(choice, dict)
                                       else {"type": {"auto": "auto", "required": "any", "none": "none"}[choice]})
        if conv.stream:
            body["stream"] = True
    carried = _lane_format(conv, lane)
    if carried is not None:
        name, value = carried
        if name == STRUCTURED_TOOL:
            _anthropic_structured(body, conv, value, choice)
        else:
            body[name] = value
    return body


def left_out_tools(conv, lane):
    """The types of the hosted tools `lane` is sent without: all of them unless it speaks Responses and
    takes tools."""
    if lane["protocol"] == "openai_responses" and "tools" in lane["supported_parameters"]:
        return []
    return list(dict.fromkeys(t["type"] for t in conv.hosted_tools))


# --- errors in each protocol's envelope --------------------------------------------

def openai_error_type(status):
    return {400: "invalid_request_error", 401: "authentication_error", 402: "insufficient_quota",
            403: "permission_error", 404: "not_found_error", 409: "invalid_request_error",
            413: "invalid_request_error", 422: "invalid_request_error",
            429: "rate_limit_error"}.get(status, "server_error" if status >= 500 else "invalid_request_error")


def anthropic_error_type(status):
    return {400: "invalid_request_error", 401: "authentication_error", 402: "billing_error",
            403: "permission_error", 404: "not_found_error", 413: "request_too_large", 429: "rate_limit_error",
            503: "overloaded_error", 529: "overloaded_error"}.get(
        status, "api_error" if status >= 500 else "invalid_request_error")


def error_payload(shape, status, message, request_id, code=None, param=None):
    if shape == "messages":
        return {"type": "error", "error": {"type": anthropic_error_type(status), "message": message},
                "request_id": request_id}
    return {"error": {"message": message, "type": openai_error_type(status), "code": code, "param": param},
            "request_id": request_id}
