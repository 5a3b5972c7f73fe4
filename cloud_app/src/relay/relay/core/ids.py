"""The relay's ids: random, URL-safe text with a prefix that names the kind of record."""

import os
import secrets
import threading

# Random bytes for ids, drawn from the system in blocks per thread: each draw gives up the
# interpreter lock, and a request on the event loop makes several ids.
_ID_BYTES = 16
_ID_BLOCK = 4096
_id_random = threading.local()
# A forked child must not give out the ids its parent gives out.
os.register_at_fork(after_in_child=_id_random.__dict__.clear)


def new_id(prefix=""):
    """URL-safe identifier: clients insert ids into paths unchanged."""
    kept = _id_random.__dict__
    block = kept.get("block")
    at = kept.get("at", _ID_BLOCK)
    if block is None or at >= _ID_BLOCK:
        block = kept["block"] = secrets.token_bytes(_ID_BLOCK)
        at = 0
    kept["at"] = at + _ID_BYTES
    return prefix + block[at:at + _ID_BYTES].hex()
