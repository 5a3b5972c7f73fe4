"""Provider lanes: the API model lanes handed over in ROUTER_MODELS_JSON, their
credentials (one environment variable per lane, named by its api_key_env) and
the one-token probe that tests a lane against its upstream.

The desktop validates every lane before it launches the relay; the relay checks
them again, because ROUTER_MODELS_JSON may also come from relay.env or a hand
launch. A lane that breaks a rule is skipped with a note on stderr; the note
names the lane's place and the rule, never a value.

The probe sends one minimal request in the lane's own protocol to the lane's
endpoint through the upstream client (`upstream`) that also forwards the
gateway's requests: https, or plain http on a loopback host; no redirect is
followed; the wait is bounded (TESK_RELAY_PROBE_TIMEOUT_S, default 15 seconds,
below the desktop's 60-second request limit). An upstream failure is answered with 502 (504 for a
time-out) and a message that carries the upstream's status; the lane's
credential is masked wherever the upstream echoes it.
"""

import functools
import json
import math
import os
import re
import stat
import sys
import time
from urllib.parse import urlsplit

from relay.core.errors import ApiError, error_envelope
from relay.core.fields import field
from relay.core.handler_threads import off_loop
from relay.core.ids import new_id
from relay.gateway.protocols import translate_answers
from relay.gateway.upstream import upstream
from relay.gateway.upstream.upstream import LOOPBACK_HOSTS, MAX_UPSTREAM_BODY, mask_credential

# The tables of this module.
SCHEMA = ""

GATEWAY_PROTOCOLS = ("openai_responses", "openai_chat", "anthropic_messages")
SERVICE_TIERS = ("default", "flex", "priority")
DATA_POLICIES = ("standard", "zdr")
CREDENTIAL_NAME = re.compile(r"[A-Z][A-Z0-9_]{2,127}")

# Variables the launch or the interpreter relies on: a credential under one of these names
# would change how the relay starts or runs (its port, its database, the module path, the
# libraries loaded). The desktop refuses them too.
RESERVED_NAMES = frozenset(("ROUTER_MODELS_JSON", "ROUTER_MODELS_FILE", "PATH", "HOME"))
RESERVED_PREFIXES = ("TESK_RELAY_", "LD_", "PYTHON")

DEFAULT_PROBE_TIMEOUT_S = 15

# Request parameters each wire protocol takes, in the gateway's own vocabulary.
_PROTOCOL_PARAMETERS = {
    "openai_responses": ("max_tokens", "temperature", "top_p"),
    "openai_chat": ("frequency_penalty", "max_tokens", "presence_penalty", "seed", "stop", "temperature", "top_p"),
    "anthropic_messages": ("max_tokens", "stop", "temperature", "top_k", "top_p"),
}
# Parameters a capability adds on every protocol (the relay translates them).
_CAPABILITY_PARAMETERS = {
    "structured_output": ("response_format",),
    "tools": ("tool_choice", "tools"),
    "reasoning": ("reasoning",),
}

_LANE_FIELDS = (
    ("id", str), ("provider", str), ("display_name", str), ("capabilities", "list_of_str"),
    ("context_window", int), ("latency_ms", int), ("input_cost_per_million", float),
    ("output_cost_per_million", float), ("quality", int), ("protocol", str), ("endpoint", str),
    ("api_key_env", str), ("upstream_model", str), ("data_policy", str),
    ("supported_parameters", "list_of_str"), ("available", bool),
)


class LaneError(Exception):
    pass


def is_reserved_name(name):
    return name in RESERVED_NAMES or name.startswith(RESERVED_PREFIXES)


_CONTROL_CHARACTER = re.compile("[\x00-\x1f\x7f-\x9f]")


def has_control_character(text):
    return _CONTROL_CHARACTER.search(text) is not None


def _blank(text):
    return not text.strip()


def validate_lane(lane):
    """The desktop's rules, in its order and with its messages, plus the reserved names."""
    routing_model = lane.get("routing_model")
    client_model = lane["id"] if routing_model is None else routing_model
    if any(_blank(text) for text in (lane["id"], client_model, lane["provider"], lane["display_name"],
                                     lane["upstream_model"])):
        raise LaneError("Lane id, client model, provider, display name, and upstream model are required.")
    tier = lane.get("service_tier")
    if (tier if tier is not None else "default") not in SERVICE_TIERS:
        raise LaneError("Service tier must be default, flex, or priority.")
    try:
        parts = urlsplit(lane["endpoint"])
        scheme = parts.scheme.lower()
        host = (parts.hostname or "").lower()
    except ValueError:
        raise LaneError("Endpoint must be an absolute HTTP(S) URL.")
    if scheme not in ("http", "https") or not host:
        raise LaneError("Endpoint must be an absolute HTTP(S) URL.")
    if scheme != "https" and host not in LOOPBACK_HOSTS:
        raise LaneError("Provider endpoints must use HTTPS unless they are loopback-only.")
    if not CREDENTIAL_NAME.fullmatch(lane["api_key_env"]):
        raise LaneError("Credential environment name is invalid.")
    if is_reserved_name(lane["api_key_env"]):
        raise LaneError("Credential environment name is reserved for the relay's own settings.")
    if lane["context_window"] < 1 or lane["latency_ms"] < 0:
        raise LaneError("Context window must be positive and latency cannot be negative.")
    for price in (lane["input_cost_per_million"], lane["output_cost_per_million"]):
        if not math.isfinite(price) or price < 0:
            raise LaneError("Model prices must be finite and non-negative.")
    if not 0 <= lane["quality"] <= 100:
        raise LaneError("Quality must be between 0 and 100.")
    if lane["data_policy"] not in DATA_POLICIES:
        raise LaneError("Data policy must be standard or zdr.")
    if lane["protocol"] not in GATEWAY_PROTOCOLS:
        raise LaneError("Protocol must be openai_responses, openai_chat, or anthropic_messages.")


def supported_parameters(protocol, capabilities, declared=()):
    """What a lane's adapter accepts: its protocol's parameters, those its capabilities add,
    and any the lane declares itself; sorted, without repeats."""
    names = set(_PROTOCOL_PARAMETERS.get(protocol, ()))
    for capability in capabilities:
        names.update(_CAPABILITY_PARAMETERS.get(capability, ()))
    names.update(declared)
    return sorted(names)


def _read_lane(entry):
    if not isinstance(entry, dict):
        raise LaneError("not an object")
    try:
        lane = {key: field(entry, key, kind) for key, kind in _LANE_FIELDS}
        routing_model = field(entry, "routing_model", str, required=False)
        tier = field(entry, "service_tier", str, required=False)
    except ApiError as err:
        raise LaneError(err.message)
    lane["routing_model"] = routing_model
    lane["service_tier"] = tier
    validate_lane(lane)
    # What the router works with: the lane id stands in for an absent client model.
    lane["routing_model"] = lane["id"] if routing_model is None else routing_model
    lane["service_tier"] = "default" if tier is None else tier
    lane["supported_parameters"] = supported_parameters(lane["protocol"], lane["capabilities"],
                                                        lane["supported_parameters"])
    return lane


def lanes_text(environ=None, stderr=None):
    """The JSON of the API lanes: ROUTER_MODELS_JSON, or, when that is absent or empty, the file
    ROUTER_MODELS_FILE names. The desktop hands a large inventory over in a file, since one
    environment string is limited in length (128 KiB on Linux)."""
    environ = os.environ if environ is None else environ
    stderr = sys.stderr if stderr is None else stderr
    text = environ.get("ROUTER_MODELS_JSON", "")
    path = environ.get("ROUTER_MODELS_FILE", "")
    if text.strip() or not path:
        return text
    try:
        # Non-blocking and regular files only: a FIFO at the path must not hold the start.
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        with os.fdopen(descriptor, "rb") as file:
            if not stat.S_ISREG(os.fstat(file.fileno()).st_mode):
                raise OSError("not a regular file")
            return file.read().decode("utf-8")
    except (OSError, ValueError) as err:
        stderr.write("relay: cannot read ROUTER_MODELS_FILE (%s); no API lanes\n" % err)
        return ""


def parse_lanes(text, stderr=None):
    """API lanes from ROUTER_MODELS_JSON, in their order; lanes that break a rule, and a
    second lane with an id already taken, are skipped with a note."""
    stderr = sys.stderr if stderr is None else stderr
    if not text or not text.strip():
        return []
    try:
        entries = json.loads(text)
    except ValueError:
        stderr.write("relay: ROUTER_MODELS_JSON is not valid JSON; no API lanes\n")
        return []
    if not isinstance(entries, list):
        stderr.write("relay: ROUTER_MODELS_JSON is not a list; no API lanes\n")
        return []
    lanes, seen = [], set()
    for index, entry in enumerate(entries):
        try:
            lane = _read_lane(entry)
            if lane["id"] in seen:
                raise LaneError("duplicate id")
        except LaneError as err:
            stderr.write("relay: skipping API lane %d of ROUTER_MODELS_JSON: %s\n" % (index, err))
            continue
        seen.add(lane["id"])
        lanes.append(lane)
    stderr.flush()
    return lanes


def credential(lane, environ=None):
    """The lane's credential, or None when its variable is unset, blank, or holds a control
    character (which could split the header it is sent in)."""
    environ = os.environ if environ is None else environ
    return _usable_credential(environ.get(lane["api_key_env"], ""))


@functools.lru_cache(maxsize=64)
def _usable_credential(value):
    """A variable's value as a credential (checked once per value: every request asks)."""
    value = value.strip()
    if not value or has_control_character(value):
        return None
    return value


# --- the probe ------------------------------------------------------------------

def _probe_body(lane):
    """The smallest request the lane's protocol takes."""
    model = lane["upstream_model"]
    protocol = lane["protocol"]
    if protocol in ("anthropic_messages", "openai_chat"):
        return {"model": model, "max_tokens": 1, "messages": [{"role": "user", "content": "ping"}]}
    # The Responses API takes no limit below 16 output tokens.
    return {"model": model, "input": "ping", "max_output_tokens": 16}


class Providers:
    def __init__(self, app):
        self.app = app
        self.lanes = app.config.api_lanes
        self.timeout_s = _probe_timeout()

    def lane(self, model_id):
        for lane in self.lanes:
            if lane["id"] == model_id:
                return lane
        return None

    def _probed_lane(self, request):
        """(lane, credential) the probe asks for, or the ApiError that refuses it."""
        body = request.json()
        model_id = field(body, "model_id", str)
        lane = self.lane(model_id)
        if lane is None:
            raise ApiError(404, "unknown model '%s'" % model_id)
        key = credential(lane)
        if key is None:
            raise ApiError(409, "lane '%s' has no usable credential: the relay was launched without %s"
                           % (lane["id"], lane["api_key_env"]))
        return lane, key

    async def probe(self, request):
        lane, key = await off_loop(self._probed_lane, request)
        started = time.monotonic()
        try:
            data = await self._send(lane, key)
        except upstream.UpstreamError as err:
            message = mask_credential(err.message, key)
            envelope = error_envelope(message, request.request_id)
            if err.upstream_status is not None:
                envelope["error"]["upstream_status"] = err.upstream_status
            return err.status, envelope
        latency_ms = int((time.monotonic() - started) * 1000)
        try:
            answer = json.loads(data.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            answer = None
        # A 2xx whose body is no JSON object is not an answer the router could use.
        ok = isinstance(answer, dict)
        usage = translate_answers.usage_tokens(lane["protocol"], answer.get("usage") if ok else None)
        input_tokens, output_tokens = usage or (0, 0)
        cost = (input_tokens * lane["input_cost_per_million"]
                + output_tokens * lane["output_cost_per_million"]) / 1_000_000.0
        return {
            "ok": ok,
            "generation_id": new_id("gen_"),
            "model": lane["id"],
            "provider": lane["provider"],
            "latency_ms": latency_ms,
            "cost_usd": cost,
        }

    async def _send(self, lane, key):
        """The body of a 2xx answer; anything else raises UpstreamError."""
        call = upstream.UpstreamCall(lane, key, _probe_body(lane), timeout_s=self.timeout_s)
        await call.open()
        return await call.read_bytes(MAX_UPSTREAM_BODY)


def _probe_timeout():
    text = os.environ.get("TESK_RELAY_PROBE_TIMEOUT_S", "").strip()
    if not text:
        return DEFAULT_PROBE_TIMEOUT_S
    try:
        value = int(text)
    except ValueError:
        return DEFAULT_PROBE_TIMEOUT_S
    return min(max(value, 1), 50)


def register(router, providers):
    router.add("POST", "v1/router/probe", providers.probe)
