"""The gateway's response cache, opted into per request by headers:
X-OpenRouter-Cache: true answers an identical earlier request of the same
credential from memory, without calling a lane; X-OpenRouter-Cache-TTL sets
how long a stored answer lives (1 to 86400 seconds, five minutes when not
given); X-OpenRouter-Cache-Clear: true drops the request's entry first, so
the request is served afresh.

Entries are kept in memory only, scoped to the credential (a gateway key, or
the signed-in user for the desktop's own completions), bounded in count and
size, and dropped when they expire or the relay stops. Answers are stored as
the client received them; nothing of them reaches the disk or the ledger.
"""

import collections
import copy
import hashlib
import json
import threading
import time

from relay.gateway.protocols.translate import gateway_error

CACHE_HEADER = "X-OpenRouter-Cache"
TTL_HEADER = "X-OpenRouter-Cache-TTL"
CLEAR_HEADER = "X-OpenRouter-Cache-Clear"
METADATA_HEADER = "X-OpenRouter-Metadata"
DEFAULT_TTL_S = 300
MAX_TTL_S = 86400
MAX_ENTRIES = 1000
MAX_TOTAL_BYTES = 32 * 1024 * 1024
MAX_ENTRY_BYTES = 1024 * 1024


def _flag(headers, name, word="true"):
    return (headers.get(name) or "").strip().lower() == word


class CacheOptions:
    """What a request's headers ask of the cache and of the metadata."""

    def __init__(self, enabled=False, ttl_s=DEFAULT_TTL_S, clear=False, metadata=False):
        self.enabled = enabled
        self.ttl_s = ttl_s
        self.clear = clear
        self.metadata = metadata

    @classmethod
    def read(cls, headers):
        ttl_s = DEFAULT_TTL_S
        text = headers.get(TTL_HEADER)
        if text is not None:
            text = text.strip()
            if not (text.isascii() and text.isdigit() and 1 <= int(text) <= MAX_TTL_S):
                raise gateway_error(400, "%s must be a whole number of seconds from 1 to %d" % (TTL_HEADER, MAX_TTL_S),
                                    code="invalid_request", param=TTL_HEADER)
            ttl_s = int(text)
        return cls(_flag(headers, CACHE_HEADER), ttl_s, _flag(headers, CLEAR_HEADER),
                   _flag(headers, METADATA_HEADER, "enabled"))


def entry_key(scope, shape, body):
    """The identity of a request within its credential's scope: its shape and
    its whole body, written canonically."""
    text = json.dumps([scope, shape, body], sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


class _Entry:
    __slots__ = ("answer", "expires", "size", "model_id", "provider", "service_tier")

    def __init__(self, answer, expires, size, served_by):
        self.answer = answer
        self.expires = expires
        self.size = size
        self.model_id, self.provider, self.service_tier = served_by


class ResponseCache:
    def __init__(self, max_entries=MAX_ENTRIES, max_total_bytes=MAX_TOTAL_BYTES, clock=time.monotonic):
        self._entries = collections.OrderedDict()  # least recently used first
        self._lock = threading.Lock()
        self._bytes = 0
        self._max_entries = max_entries
        self._max_total_bytes = max_total_bytes
        self._clock = clock

    def _remove(self, key):
        entry = self._entries.pop(key, None)
        if entry is not None:
            self._bytes -= entry.size

    def get(self, key):
        """(a copy of the stored answer, (model id, provider, service tier)) or None."""
        with self._lock:
            entry = self._entries.get(key)
            if entry is None:
                return None
            if entry.expires <= self._clock():
                self._remove(key)
                return None
            self._entries.move_to_end(key)
            return copy.deepcopy(entry.answer), (entry.model_id, entry.provider, entry.service_tier)

    def put(self, key, answer, ttl_s, served_by):
        size = len(json.dumps(answer, separators=(",", ":")))
        if size > MAX_ENTRY_BYTES:
            return
        with self._lock:
            self._remove(key)
            now = self._clock()
            for old in [k for k, e in self._entries.items() if e.expires <= now]:
                self._remove(old)
            while self._entries and (len(self._entries) >= self._max_entries
                                     or self._bytes + size > self._max_total_bytes):
                self._remove(next(iter(self._entries)))
            self._entries[key] = _Entry(copy.deepcopy(answer), now + ttl_s, size, served_by)
            self._bytes += size

    def drop(self, key):
        with self._lock:
            self._remove(key)
