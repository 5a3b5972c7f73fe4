"""Whether a request is addressed to this relay: its Host field, an absolute-form target and the
origin of a page that made it. Anything else is refused (a page of another site, a name that is
not the relay's: the way a rebinding site reaches a local service)."""

from urllib.parse import urlsplit

from relay.core.errors import ApiError

# Most Host fields remembered as addressed to the relay (clients send one of a few).
HOSTS_KEPT = 16


class Addressing:
    """The names the relay on `port` answers to: those `host_allowed(host, port)` accepts, or
    127.0.0.1 and localhost with the port when it is None."""

    def __init__(self, host_allowed, port):
        self.host_allowed = host_allowed
        self.port = port
        # Host fields found addressed to this relay: the same few come with every request.
        self._hosts_allowed = set()

    def path_target(self, target):
        """The target as a path on this relay (from the absolute form too); ApiError for one
        naming another host or of any other form."""
        if not target.startswith("/"):
            target = self._origin_form(target)
            if target is None:
                raise ApiError(400, "the request target must be a path on this relay")
        if target.startswith("//"):
            target = "/" + target.lstrip("/")
        return target

    def check_host(self, host):
        """ApiError unless the Host field `host` names this relay."""
        if host not in self._hosts_allowed:
            if self.host_allowed is not None and not self.host_allowed(host, self.port):
                raise ApiError(403, "this relay only answers requests addressed to it "
                                    "(127.0.0.1, localhost or [::1])")
            if len(self._hosts_allowed) < HOSTS_KEPT:
                self._hosts_allowed.add(host)

    def check_origin(self, headers):
        """ApiError for a request a web page made from another origin."""
        if self._cross_site(headers):
            raise ApiError(403, "this relay does not answer requests made by other sites' pages")

    def _origin_form(self, target):
        """The path and query of an absolute-form target naming this relay; None for one naming
        another host or any other form. An asterisk is left to routing, which knows no such path."""
        if target == "*":
            return target
        try:
            split = urlsplit(target)
        except ValueError:
            return None
        if split.scheme.lower() not in ("http", "https") or not split.netloc or not self._names_us(split.netloc):
            return None
        return "/" + split.path.lstrip("/") + ("?" + split.query if split.query else "")

    def _names_us(self, authority):
        if self.host_allowed is not None:
            return self.host_allowed(authority, self.port)
        return authority.lower() in ("127.0.0.1:%d" % self.port, "localhost:%d" % self.port)

    def _cross_site(self, headers):
        """True for a request a web page made from another origin: its browser says so in
        Sec-Fetch-Site, or names the page's origin in Origin (programs send neither)."""
        if headers.get("Sec-Fetch-Site", "").strip().lower() == "cross-site":
            return True
        origins = headers.get_all("Origin")
        if not origins:
            return False
        if len(origins) > 1:
            return True
        try:
            split = urlsplit(origins[0].strip())
        except ValueError:
            return True
        return split.scheme != "http" or split.path or split.query or not self._names_us(split.netloc)
