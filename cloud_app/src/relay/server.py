#!/usr/bin/env python3
"""Orvanta local relay.

Serves the relay HTTP API on 127.0.0.1 for the desktop application: sign-in,
terminal capture, run events, command-line agent status, projects and shared
context, the review queue with its event stream, the model router with its
gateway (v1/models, v1/chat/completions, v1/messages, v1/responses and
v1/complete, which outside programs reach with gateway API keys), connected
apps and project insights.

Environment:
  TESK_RELAY_PORT       port to listen on (default 8787; 0 picks a free one)
  TESK_RELAY_DB_PATH    SQLite database (default relay.db in the user's data
                        folder, ~/.local/share/Orvanta/relay.db)
  TESK_RELAY_ENV_PATH   optional KEY=VALUE file read at start; variables
                        already set in the environment win
  TESK_RELAY_LOCAL_AUTH "1" enables the automatic local sign-in
  ROUTER_MODELS_JSON    API model lanes (JSON list); each lane's credential
                        comes from the variable its api_key_env names
  TESK_RELAY_DEMO_LANE  "1" adds the offline demo API lane "offline-demo"
                        (no provider account needed; nominal prices)
  TESK_RELAY_FAIL_LANES comma-separated API lane ids whose upstream attempts
                        fail, to exercise fallbacks offline
  TESK_RELAY_COMPLETE_DELAY_MS  wait before a completion answers (default 0)
  TESK_RELAY_KEEPALIVE_S        event-stream keep-alive interval (default 15)
  TESK_RELAY_PROBE_TIMEOUT_S    how long a lane probe waits for its upstream (default 15)
  TESK_RELAY_CONNECTED_APPS     "1" offers connected apps, completed on this
                                relay's own pages (default: not configured)

Once listening it prints one line, "listening on 127.0.0.1:PORT". Where the
machine has IPv6 loopback it listens on [::1] at the same port as well.

It runs one child process, relay_classifier_worker.py, which tags completions
for usage classifiers; the child ends when the relay does, killed or not.

Only requests whose Host header names the relay itself (127.0.0.1, localhost
or [::1], with the relay's port) are served; any other gets 403, so a web page
on a name that resolves to this machine cannot reach the relay.

Besides the desktop's endpoints it offers read-backs for tests and demos
(all need a session): GET v1/terminal/sessions/ID (a session with its chunks
in seq order), GET v1/events?run_id=ID (run events), GET
v1/stream/subscribers (open event streams of the caller) and POST
v1/interrupts (raise an interrupt as an agent would).

Sign-in codes are not mailed: a requested code is written to
login-codes/<sha256 of the e-mail>.txt next to the database (mode 0600).

Commands:
  server.py                              serve
  server.py set-totp EMAIL BASE32SECRET  give EMAIL a TOTP second factor
"""

import os
import signal
import socket
import sys
import threading

import relay_activity
import relay_auth
import relay_connected_apps
import relay_gateway
import relay_improve
import relay_ledger
import relay_insights
import relay_presets
import relay_classifiers
import relay_projects
import relay_providers
import relay_review
import relay_routing
from relay_core import RelayHTTPServer, RelayRequestHandler, Router, error_envelope, load_env_file, new_id
from relay_db import Database

DEFAULT_PORT = 8787


def keep_freed_memory():
    """Keeps large freed blocks in the process for the next request.

    Terminal capture sends bodies of a few megabytes several times a second.
    By default glibc maps every block that large afresh and gives it back when
    it is freed, so each request pays a page fault for every 4 KiB it touches,
    which costs more than parsing and storing the body. Where the C library is
    not glibc nothing changes.
    """
    try:
        import ctypes
        libc = ctypes.CDLL(None)
        mallopt = libc.mallopt
    except (OSError, AttributeError):
        return
    M_TRIM_THRESHOLD, M_MMAP_THRESHOLD = -1, -3
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024)  # the largest glibc accepts
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024)


class ConfigError(Exception):
    pass


def default_db_path():
    data_home = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(data_home, "Orvanta", "relay.db")


def _int_setting(name, default, minimum):
    text = os.environ.get(name, "").strip()
    if not text:
        return default
    try:
        value = int(text)
    except ValueError:
        raise ConfigError("%s must be a whole number" % name)
    if value < minimum:
        raise ConfigError("%s must be at least %d" % (name, minimum))
    return value


class Config:
    def __init__(self):
        self.port = _int_setting("TESK_RELAY_PORT", DEFAULT_PORT, 0)
        if self.port > 65535:
            raise ConfigError("TESK_RELAY_PORT must be a port number")
        self.db_path = os.environ.get("TESK_RELAY_DB_PATH") or default_db_path()
        self.local_auth = os.environ.get("TESK_RELAY_LOCAL_AUTH") == "1"
        self.complete_delay_ms = _int_setting("TESK_RELAY_COMPLETE_DELAY_MS", 0, 0)
        self.keepalive_s = _int_setting("TESK_RELAY_KEEPALIVE_S", 15, 1)
        self.api_lanes = relay_providers.parse_lanes(os.environ.get("ROUTER_MODELS_JSON", ""))
        self.demo_lane = os.environ.get("TESK_RELAY_DEMO_LANE") == "1"
        self.failing_lanes = [name.strip() for name in os.environ.get("TESK_RELAY_FAIL_LANES", "").split(",")
                              if name.strip()]


class RelayApp:
    """Wires the endpoint modules to one router, one database and one bearer check."""

    def __init__(self, config):
        self.config = config
        self.db = Database(config.db_path)
        self.router = Router()
        self.router.add("GET", "v1/health", lambda request: {"status": "ok"}, auth=False)
        # One endpoint family per module: its tables, its service, its routes. Later families
        # may use earlier ones (Improve adds to the queue's snapshot, routing resolves presets).
        self.auth = self._install(relay_auth, relay_auth.Auth)
        self.queue = self._install(relay_review, relay_review.ReviewQueue)
        self.activity = self._install(relay_activity, relay_activity.Activity)
        self.projects = self._install(relay_projects, relay_projects.Projects)
        self.presets = self._install(relay_presets, relay_presets.Presets)
        self.ledger = self._install(relay_ledger, relay_ledger.Ledger)
        self.routing = self._install(relay_routing, relay_routing.Routing)
        self.classifiers = self._install(relay_classifiers, relay_classifiers.Classifiers)
        self.providers = self._install(relay_providers, relay_providers.Providers)
        self.improve = self._install(relay_improve, relay_improve.Improve)
        self.connected_apps = self._install(relay_connected_apps, relay_connected_apps.ConnectedApps)
        self.insights = self._install(relay_insights, relay_insights.Insights)
        self.gateway = self._install(relay_gateway, relay_gateway.Gateway)

    def _install(self, module, service_class):
        self.db.apply_schema(module.SCHEMA)
        service = service_class(self)
        module.register(self.router, service)
        return service

    def authenticate(self, request):
        self.auth.authenticate(request)


LOOPBACK_NAMES = ("127.0.0.1", "localhost", "[::1]")


def host_allowed(host_header, port):
    """True when the Host header names this relay: a loopback name and our port."""
    if host_header is None:
        return False
    host = host_header.strip().lower()
    names = {"%s:%d" % (name, port) for name in LOOPBACK_NAMES}
    if port == 80:
        names.update(LOOPBACK_NAMES)
    return host in names


class LoopbackOnlyRequestHandler(RelayRequestHandler):
    """Refuses requests addressed to any other name (DNS rebinding): a browser
    sends the page's own host name, which the relay never answers to."""

    def _dispatch(self, method):
        if not host_allowed(self.headers.get("Host"), self.server.server_address[1]):
            # The body is not read, so the connection cannot carry another request.
            self.close_connection = True
            request_id = new_id("req_")
            self.send_json(403, error_envelope("this relay only answers requests addressed to it "
                                               "(127.0.0.1, localhost or [::1])", request_id), request_id)
            return
        super()._dispatch(method)


class RelayHTTPServer6(RelayHTTPServer):
    address_family = socket.AF_INET6


def listen_on_ipv6_loopback(app, port):
    """The same relay on [::1]:port, or None where there is no IPv6 loopback
    or the port is taken there."""
    if not socket.has_ipv6:
        return None
    try:
        server = RelayHTTPServer6(("::1", port), app)
    except OSError:
        return None
    server.RequestHandlerClass = LoopbackOnlyRequestHandler
    return server


class _Stop(BaseException):
    # Not an Exception: socketserver swallows Exceptions raised while it accepts a connection,
    # and a SIGTERM arriving just then must still stop the relay.
    pass


def _raise_stop(signum, frame):
    raise _Stop()


def serve():
    keep_freed_memory()
    # Threads waiting on a socket take the interpreter lock back sooner from
    # threads that parse and store: health checks stay quick under load.
    sys.setswitchinterval(0.001)
    config = Config()
    app = RelayApp(config)
    try:
        server = RelayHTTPServer(("127.0.0.1", config.port), app)
    except OSError as exc:
        raise ConfigError("cannot listen on 127.0.0.1:%d (%s)" % (config.port, exc.strerror or exc))
    server.RequestHandlerClass = LoopbackOnlyRequestHandler
    server6 = listen_on_ipv6_loopback(app, server.server_address[1])
    # SIGTERM ends the relay at once: open streams are daemon threads and are
    # dropped with the process; the listening socket is closed first so the
    # next relay can bind the port straight away.
    signal.signal(signal.SIGTERM, _raise_stop)
    signal.signal(signal.SIGINT, _raise_stop)
    sys.stdout.write("listening on 127.0.0.1:%d\n" % server.server_address[1])
    sys.stdout.flush()
    if server6 is not None:
        threading.Thread(target=server6.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    try:
        server.serve_forever(poll_interval=0.2)
    except _Stop:
        pass
    finally:
        server.socket.close()
        if server6 is not None:
            server6.socket.close()
    return 0


def main(argv):
    os.umask(0o077)
    load_env_file(os.environ.get("TESK_RELAY_ENV_PATH"))
    try:
        if len(argv) >= 1 and argv[0] == "set-totp":
            if len(argv) != 3:
                sys.stderr.write("usage: server.py set-totp EMAIL BASE32SECRET\n")
                return 2
            db = Database(os.environ.get("TESK_RELAY_DB_PATH") or default_db_path())
            db.apply_schema(relay_auth.SCHEMA)
            try:
                relay_auth.set_totp(db, argv[1], argv[2])
            except ValueError as exc:
                sys.stderr.write("set-totp: %s\n" % exc)
                return 2
            except relay_auth.ApiError as exc:
                sys.stderr.write("set-totp: %s\n" % exc.message)
                return 2
            sys.stdout.write("TOTP configured for %s\n" % relay_auth.normalise_email(argv[1]))
            return 0
        if argv:
            sys.stderr.write(__doc__)
            return 2
        return serve()
    except ConfigError as exc:
        sys.stderr.write("relay: %s\n" % exc)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
