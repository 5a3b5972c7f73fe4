"""The opt-in offline demo lane (TESK_RELAY_DEMO_LANE "1"): a lane that answers without leaving
the machine, so that routing, spend, budgets and the ledger can be tried without a provider
account."""

import asyncio
import json
import math

from relay.core.ids import new_id
from relay.gateway.routing.estimates import lane_output_limit

# Nothing leaves the machine, so it needs no credential and keeps no data. Its prices are
# nominal.
DEMO_LANE = {
    "id": "offline-demo", "routing_model": "offline-demo", "service_tier": "default", "provider": "orvanta-offline",
    "display_name": "Offline demo", "capabilities": ["chat", "code", "reason", "tools", "structured_output"],
    "context_window": 32000, "latency_ms": 150, "input_cost_per_million": 0.25, "output_cost_per_million": 1.25,
    "quality": 60, "protocol": "offline", "endpoint": "", "endpoint_slug": "offline", "api_key_env": "",
    "upstream_model": "offline-demo-1", "data_policy": "zdr",
    "supported_parameters": ["max_output_tokens", "tools", "response_format"], "available": True, "offline": True,
}

# What the lane puts for a required tool argument, by its schema type.
_SAMPLE_VALUES = {"string": "", "integer": 0, "number": 0, "boolean": False, "object": {}, "array": []}


async def offline_events(lane, conv, input_tokens):
    """The demo lane's answer as events: it calls the first tool offered
    (with a placeholder for each required property) unless the conversation
    has just given a tool result, and otherwise echoes the last turn, cut to
    the output limit. It takes the time a small hosted model would, so that
    its latency and throughput figures look like a lane's."""
    last = conv.messages[-1] if conv.messages else {"role": "user", "parts": []}
    said = " ".join(p.get("text", "") for p in last["parts"] if p["type"] in ("text", "tool_result"))
    summary = " ".join(said.split())
    if len(summary) > 400:
        summary = summary[:400] + "..."
    limit = lane_output_limit(conv, lane, input_tokens)
    yield ("id", new_id("up_"))
    seconds = lane["latency_ms"] / 1000.0 / 4
    if conv.tools and conv.tool_choice != "none" and last["role"] != "tool":
        tool = conv.tools[0]
        if isinstance(conv.tool_choice, dict):
            tool = next((t for t in conv.tools if t["name"] == conv.tool_choice["name"]), tool)
        properties = tool["parameters"].get("properties") or {}
        arguments = {}
        for name in tool["parameters"].get("required") or []:
            spec = properties.get(name)
            arguments[name] = _SAMPLE_VALUES.get(spec.get("type") if isinstance(spec, dict) else None, "")
        text = json.dumps(arguments)
        await asyncio.sleep(seconds)
        yield ("tool_start", 0, new_id("call_"), tool["name"])
        yield ("tool_args", 0, text)
        yield ("stop", "tool_calls")
    else:
        text = "Offline answer from %s for the task '%s' (%d characters of input): %s" % (
            lane["id"], conv.task, len(said), summary)
        cut = text[:limit * 4]
        words = cut.split(" ")
        took = seconds + len(cut) // 4 * 4 / 4000.0
        if not conv.stream:
            # A hosted model's whole answer comes at once, after the time it took to make.
            await asyncio.sleep(took)
        pause = took / max(1, len(words)) if conv.stream else 0
        for index, word in enumerate(words):
            if pause:
                await asyncio.sleep(pause)
            yield ("text", word if index == 0 else " " + word)
        yield ("stop", "length" if len(cut) < len(text) else "stop")
    yield ("usage", input_tokens, max(1, math.ceil(len(text[:limit * 4]) / 4)))
