"""The routing table: each route's method, path pattern, handler and what it asks of a request
before its body is read (a session, credentials of its own, the body's media types)."""

import asyncio
import re
from urllib.parse import unquote

# The body type of every route that does not name others.
JSON_BODIES = ("application/json",)


class Route:
    __slots__ = ("method", "regex", "_handler", "on_loop", "auth", "inline", "credentials", "body_types",
                 "reads_items")

    def __init__(self, method, pattern, handler, auth, inline, credentials, body_types, reads_items=False):
        self.method = method
        self.regex = _compile_pattern(pattern)
        self.handler = handler
        self.auth = auth
        self.inline = inline
        self.credentials = credentials
        self.body_types = body_types
        self.reads_items = reads_items

    @property
    def handler(self):
        return self._handler

    @handler.setter
    def handler(self, handler):
        self._handler = handler
        # A coroutine runs on the loop, anything else on a handler thread: told once, not per request.
        self.on_loop = asyncio.iscoroutinefunction(handler)


def _compile_pattern(pattern):
    # "v1/projects/{project_id}/context" -> one named group per segment
    parts = []
    for segment in pattern.split("/"):
        m = re.fullmatch(r"\{(\w+)\}", segment)
        parts.append("(?P<%s>[^/]+)" % m.group(1) if m else re.escape(segment))
    return re.compile("/".join(parts))


class Router:
    def __init__(self):
        self.routes = []
        self._fixed = set()  # patterns without parameters
        self._resolved = {}  # (method, one of those paths) -> what resolve() found for it

    def add(self, method, pattern, handler, auth=True, inline=False, credentials=None, body_types=JSON_BODIES,
            reads_items=False):
        """auth: the caller's session is checked (from the head, before the body is read).
        credentials: for a route without a session that takes credentials of its own, the check of
        them, called with the Request before its body is read (raises ApiError to refuse); a route
        with neither may only receive a small body.
        body_types: the media types its body may have.
        reads_items: its handler reads a large JSON body an item at a time (json_list_items), never
        holding it whole.
        inline: the handler is answered on the event loop itself, without a
        thread; only for handlers that take no time and touch no storage. A
        coroutine function handler also runs on the loop (see off_loop)."""
        self.routes.append(Route(method, pattern, handler, auth, inline, credentials, tuple(body_types),
                                 reads_items))
        if "{" not in pattern:
            self._fixed.add(pattern)
        self._resolved.clear()

    def resolve(self, method, path):
        """Return (route, params); route None with params 'method' when only
        the method is wrong; (None, None) for an unknown path. What a path of a
        pattern without parameters resolves to is kept: those are the busy ones
        (the gateway's), and they are few."""
        if path in self._fixed:
            found = self._resolved.get((method, path))
            if found is None:
                found = self._resolved[(method, path)] = self._scan(method, path)
            route, params = found
            return route, (dict(params) if route is not None else params)
        return self._scan(method, path)

    def _scan(self, method, path):
        path_known = False
        for route in self.routes:
            m = route.regex.fullmatch(path)
            if not m:
                continue
            path_known = True
            if route.method == method:
                return route, {k: unquote(v) for k, v in m.groupdict().items()}
        return None, ("method" if path_known else None)
