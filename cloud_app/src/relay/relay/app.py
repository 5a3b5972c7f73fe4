"""The relay application: its configuration, its endpoint modules wired to
one router and one database, and the check that answers only requests
addressed to the relay itself. server.py serves it."""

import os

from relay import classifiers, presets, projects, review
from relay.accounts import auth, connected_apps
from relay.capture import activity, improve, insights
from relay.core.routes import Router
from relay.gateway.ledger import ledger
from relay.gateway.routing import providers, router
from relay.gateway.serving import gateway
from relay.storage import settings
from relay.storage.db import Database


class Config:
    def __init__(self):
        self.port = settings.port()
        self.db_path = os.environ.get("TESK_RELAY_DB_PATH") or settings.default_db_path()
        self.local_auth = os.environ.get("TESK_RELAY_LOCAL_AUTH") == "1"
        self.complete_delay_ms = settings.int_setting("TESK_RELAY_COMPLETE_DELAY_MS", 0, 0)
        self.keepalive_s = settings.int_setting("TESK_RELAY_KEEPALIVE_S", 15, 1)
        self.api_lanes = providers.parse_lanes(providers.lanes_text())
        self.demo_lane = os.environ.get("TESK_RELAY_DEMO_LANE") == "1"
        self.failing_lanes = [name.strip() for name in os.environ.get("TESK_RELAY_FAIL_LANES", "").split(",")
                              if name.strip()]


class RelayApp:
    """Wires the endpoint modules to one router, one database and one bearer check."""

    def __init__(self, config):
        self.config = config
        self.db = Database(config.db_path)
        self.router = Router()
        self.router.add("GET", "v1/health", lambda request: {"status": "ok"}, auth=False, inline=True)
        # One endpoint family per module: its tables, its service, its routes. Later families
        # may use earlier ones (Improve adds to the queue's snapshot, routing resolves presets).
        self.auth = self._install(auth, auth.Auth)
        self.queue = self._install(review, review.ReviewQueue)
        self.activity = self._install(activity, activity.Activity)
        self.projects = self._install(projects, projects.Projects)
        self.presets = self._install(presets, presets.Presets)
        self.ledger = self._install(ledger, ledger.Ledger)
        self.routing = self._install(router, router.Routing)
        self.classifiers = self._install(classifiers, classifiers.Classifiers)
        self.providers = self._install(providers, providers.Providers)
        self.improve = self._install(improve, improve.Improve)
        self.connected_apps = self._install(connected_apps, connected_apps.ConnectedApps)
        self.insights = self._install(insights, insights.Insights)
        self.gateway = self._install(gateway, gateway.Gateway)

    def _install(self, module, service_class):
        self.db.apply_schema(module.SCHEMA)
        service = service_class(self)
        module.register(self.router, service)
        return service

    def authenticate(self, request):
        self.auth.authenticate(request)


LOOPBACK_NAMES = ("127.0.0.1", "localhost", "[::1]")


def host_allowed(host_header, port):
    """True when the Host header names this relay: a loopback name and our port.
    Any other name is refused (DNS rebinding): a browser sends the page's own
    host name, which the relay never answers to."""
    if host_header is None:
        return False
    host = host_header.strip().lower()
    names = {"%s:%d" % (name, port) for name in LOOPBACK_NAMES}
    if port == 80:
        names.update(LOOPBACK_NAMES)
    return host in names
