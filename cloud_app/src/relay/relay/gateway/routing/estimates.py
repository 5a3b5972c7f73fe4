"""What a request is reckoned to use before a lane answers, and what it used once it has: the
input tokens it is ranked and refused by, the worst case its spend is held at while in flight,
and the tokens of an answer whose lane reported none."""

import json
import math

from relay.gateway.ledger.money import lane_cost_nanos
from relay.gateway.protocols import translate

# Output tokens assumed in a lane's cost estimate when a request sets no limit.
DEFAULT_OUTPUT_ESTIMATE = 1024
# Input tokens assumed for an image before a lane counts them.
IMAGE_TOKEN_ESTIMATE = 1000
# Tokens a lane may add around each message of the input (role markers and separators), beyond
# the bytes of its text; chat formats use three or four.
MESSAGE_FRAME_TOKENS = 8


def _input_texts(conv):
    """What a request's input is made of besides its images: its texts, the arguments of its tool
    calls and its tool definitions."""
    yield from conv.texts()
    yield from (p.get("arguments", "") for m in conv.messages for p in m["parts"])
    yield from (json.dumps(t["parameters"]) + t["name"] + t["description"] for t in conv.tools)


def worst_case_nanos(conv, lane, model, input_tokens):
    """The most an attempt on a lane can bill, which its hold holds: not a guess, so that a lane
    that counts more tokens than the relay expects cannot take a limit past what the requests in
    flight hold."""
    return lane_cost_nanos(model["input_cost_per_million"], model["output_cost_per_million"],
                           worst_case_input_tokens(conv), worst_case_output_tokens(conv, lane, input_tokens))


def text_tokens(texts):
    """The tokens of texts before a lane counts them: four ASCII characters a token, and at least a token
    for every other character (a tokenizer gives CJK and most non-Latin text one or more each)."""
    ascii_size = other = 0
    for text in texts:
        ascii_length = len(text) if text.isascii() else len(text.encode("ascii", "ignore"))
        ascii_size += ascii_length
        other += len(text) - ascii_length
    return math.ceil(ascii_size / 4) + other


def estimate_tokens(conv):
    """A request's input tokens before a lane counts them: those of its texts, and a nominal count per
    image."""
    return max(1, text_tokens(_input_texts(conv)) + IMAGE_TOKEN_ESTIMATE * len(conv.image_places()))


def worst_case_input_tokens(conv):
    """The most input tokens a lane can count for a request: no token is shorter than a byte, so
    the UTF-8 length of its texts, with each message's framing and the nominal count per image."""
    size = sum(len(text.encode("utf-8", "surrogatepass")) for text in _input_texts(conv))
    return size + MESSAGE_FRAME_TOKENS * (len(conv.messages) + 1) + IMAGE_TOKEN_ESTIMATE * len(conv.image_places())


def lane_output_limit(conv, lane, input_tokens):
    """The output tokens a request is reckoned to use on a lane: the
    client's limit (or the default estimate) clamped to the lane's room."""
    return min(conv.max_tokens or DEFAULT_OUTPUT_ESTIMATE, translate.lane_room(lane, input_tokens))


def worst_case_output_tokens(conv, lane, input_tokens):
    """The most output tokens a lane can give a request: the limit sent with it, else all the room
    the lane has after the input; the offline lane keeps to its own limit."""
    if lane.get("offline"):
        return lane_output_limit(conv, lane, input_tokens)
    sent = translate.sent_output_limit(conv, lane, input_tokens)
    return sent if sent is not None else translate.lane_room(lane, input_tokens)


def used_tokens(collected, estimated_input):
    """(input, output) tokens of an answer: the lane's usage, estimates where it gave none."""
    estimated_output = text_tokens([collected.text()] + [c["arguments"] for c in collected.tool_calls()])
    usage = collected.usage or (0, 0)
    return usage[0] or estimated_input, usage[1] or estimated_output
