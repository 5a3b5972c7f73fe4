"""Checks of a request body's fields.

Every record the relay sends back is read by a strict client, so what we store must have the
right JSON type from the start, and a number a value that makes sense."""

import math

from relay.core.errors import ApiError

_MISSING = object()

# Bounds of the numbers the relay stores.
MAX_TOKENS = 100_000_000  # a token count or limit: far above any context window
MAX_USD = 1_000_000_000  # an amount of dollars: in nanodollars it still fits the ledger's 64-bit integers
MAX_LATENCY_MS = 86_400_000  # a day


def field(body, key, kind, required=True, default=None, minimum=None, maximum=None):
    """Return body[key] checked against kind: str, int, float, bool, list_of_str; a number also
    against `minimum` and `maximum` where given."""
    value = body.get(key, _MISSING)
    if value is _MISSING or value is None:
        if required:
            raise ApiError(400, "missing field '%s'" % key)
        return default
    if kind is str:
        ok = isinstance(value, str)
    elif kind is bool:
        ok = isinstance(value, bool)
    elif kind is int:
        ok = isinstance(value, int) and not isinstance(value, bool)
        if ok and not (-(2 ** 63) <= value < 2 ** 63):
            ok = False
    elif kind is float:
        ok = isinstance(value, (int, float)) and not isinstance(value, bool)
        if ok:
            try:
                value = float(value)
            except OverflowError:
                ok = False
            else:
                ok = math.isfinite(value)
    elif kind == "list_of_str":
        ok = isinstance(value, list) and all(isinstance(v, str) for v in value)
    elif kind is dict:
        ok = isinstance(value, dict)
    elif kind is list:
        ok = isinstance(value, list)
    else:  # pragma: no cover - programming error
        raise AssertionError("unknown field kind")
    if not ok:
        raise ApiError(400, "field '%s' has the wrong type" % key)
    if (minimum is not None and value < minimum) or (maximum is not None and value > maximum):
        if maximum is None:
            bounds = "at least %s" % minimum
        elif minimum is None:
            bounds = "at most %s" % maximum
        else:
            bounds = "from %s to %s" % (minimum, maximum)
        raise ApiError(400, "field '%s' must be %s" % (key, bounds))
    return value
