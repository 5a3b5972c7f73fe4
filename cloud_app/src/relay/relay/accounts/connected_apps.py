"""Connected apps (the v1/composio family): the toolkits a user can connect
and their connections.

This relay reaches no outside connected-apps service. By default it reports
connected apps as not configured and refuses the toolkit and connection
calls. With TESK_RELAY_CONNECTED_APPS=1 it offers a small fixed list of
toolkits and completes connections itself: connecting creates an "INITIATED"
connection whose redirect_url is a single-use page on this relay, and opening
that page turns the connection "ACTIVE". The page link carries an unguessable
token; only its SHA-256 is stored, and it expires after LINK_LIFETIME_S.

Every step is also kept as an event (initiated, activated), which the
insights count as integration activity.
"""

import hashlib
import html
import os
import secrets
import time

from relay.core.answers import RawAnswer
from relay.core.errors import ApiError
from relay.core.fields import field
from relay.core.ids import new_id
from relay.core.times import utc_now_text

# The tables of this module.
SCHEMA = """
CREATE TABLE IF NOT EXISTS connected_apps (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    toolkit TEXT NOT NULL,
    status TEXT NOT NULL,
    link_token_sha256 TEXT UNIQUE,
    link_expires_epoch REAL,
    created_at TEXT NOT NULL,
    created_epoch REAL NOT NULL,
    activated_at TEXT
);
CREATE INDEX IF NOT EXISTS connected_apps_by_user ON connected_apps(user_id, toolkit);
CREATE TABLE IF NOT EXISTS connected_app_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    toolkit TEXT NOT NULL,
    kind TEXT NOT NULL,
    at_epoch REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS connected_app_events_by_user ON connected_app_events(user_id, at_epoch);
"""

ENABLE_VARIABLE = "TESK_RELAY_CONNECTED_APPS"

# The toolkits of the configured mode, in the order they are listed.
TOOLKITS = (
    {"slug": "github", "name": "GitHub", "description": "Issues, pull requests and repositories."},
    {"slug": "slack", "name": "Slack", "description": "Read and post channel messages."},
    {"slug": "linear", "name": "Linear", "description": "Create and update issues and projects."},
    {"slug": "notion", "name": "Notion", "description": "Read and write pages and databases."},
)
TOOLKIT_NAMES = {toolkit["slug"]: toolkit["name"] for toolkit in TOOLKITS}

# How long a connect page stays valid.
LINK_LIFETIME_S = 10 * 60

# Activity newer than this counts as recent.
RECENT_WINDOW_S = 7 * 24 * 3600

NOT_CONFIGURED = "connected apps are not configured on this relay"
NOT_CONFIGURED_REASON = ("Connected apps are not configured on this relay: start it with %s=1 "
                         "(in its environment or relay.env) to offer them." % ENABLE_VARIABLE)


def _token_hash(token):
    return hashlib.sha256(token.encode("utf-8")).hexdigest()


# The status a listed connection shows: a pending link past its lifetime has expired.
_SHOWN_STATUS = ("CASE WHEN status = 'INITIATED' AND link_expires_epoch < ? THEN 'EXPIRED' ELSE status END")


class ConnectedApps:
    def __init__(self, app):
        self.app = app
        self.db = app.db
        self.configured = os.environ.get(ENABLE_VARIABLE) == "1"

    def _require_configured(self):
        if not self.configured:
            raise ApiError(503, NOT_CONFIGURED)

    # -- endpoints -------------------------------------------------------------

    def status(self, request):
        if not self.configured:
            # The reason says what to change: asking again later would get the same answer.
            return {"configured": False, "toolkits": [], "reason": NOT_CONFIGURED_REASON}
        return {"configured": True, "toolkits": [toolkit["slug"] for toolkit in TOOLKITS]}

    def toolkits(self, request):
        self._require_configured()
        return [dict(toolkit) for toolkit in TOOLKITS]

    def connections(self, request):
        self._require_configured()
        # Per toolkit the client keeps the first connection listed: an active one
        # comes first, otherwise the newest.
        rows = self.db.query(
            "SELECT id, toolkit, " + _SHOWN_STATUS + " AS shown, created_at FROM connected_apps "
            "WHERE user_id = ? ORDER BY shown = 'ACTIVE' DESC, created_epoch DESC, rowid DESC",
            (time.time(), request.user["id"]))
        return [{"id": row["id"], "toolkit": row["toolkit"], "status": row["shown"], "created_at": row["created_at"]}
                for row in rows]

    def connect(self, request):
        self._require_configured()
        toolkit = field(request.json(), "toolkit", str)
        if toolkit not in TOOLKIT_NAMES:
            raise ApiError(404, "unknown toolkit")
        user_id = request.user["id"]
        token = secrets.token_urlsafe(32)
        now = time.time()
        connection_id = new_id("ca_")
        with self.db.transaction() as conn:
            # One pending link per toolkit: a new attempt retires the previous one.
            conn.execute("UPDATE connected_apps SET status = 'EXPIRED', link_token_sha256 = NULL "
                         "WHERE user_id = ? AND toolkit = ? AND status = 'INITIATED'", (user_id, toolkit))
            conn.execute("INSERT INTO connected_apps (id, user_id, toolkit, status, link_token_sha256, "
                         "link_expires_epoch, created_at, created_epoch) VALUES (?, ?, ?, 'INITIATED', ?, ?, ?, ?)",
                         (connection_id, user_id, toolkit, _token_hash(token), now + LINK_LIFETIME_S,
                          utc_now_text(now), now))
            conn.execute("INSERT INTO connected_app_events (user_id, toolkit, kind, at_epoch) VALUES (?, ?, ?, ?)",
                         (user_id, toolkit, "initiated", now))
        port = request.server_port
        return {"redirect_url": "http://127.0.0.1:%d/v1/composio/connect/%s" % (port, token),
                "connected_account_id": connection_id}

    def connect_page(self, request):
        """The page a redirect_url opens, in the user's browser: no session."""
        token = request.params["token"]
        now = time.time()
        toolkit = None
        if self.configured:
            with self.db.transaction() as conn:
                row = conn.execute("SELECT id, user_id, toolkit, status, link_expires_epoch FROM connected_apps "
                                   "WHERE link_token_sha256 = ?", (_token_hash(token),)).fetchone()
                if row is not None:
                    # Used or not, a link works once.
                    live = row["status"] == "INITIATED" and row["link_expires_epoch"] >= now
                    conn.execute("UPDATE connected_apps SET link_token_sha256 = NULL, status = ?, "
                                 "activated_at = ? WHERE id = ?",
                                 ("ACTIVE" if live else "EXPIRED", utc_now_text(now) if live else None, row["id"]))
                    if live:
                        conn.execute("INSERT INTO connected_app_events (user_id, toolkit, kind, at_epoch) "
                                     "VALUES (?, ?, ?, ?)", (row["user_id"], row["toolkit"], "activated", now))
                        toolkit = row["toolkit"]
        if toolkit is None:
            return self._page(404, "Link expired",
                              "This connection link has expired or was already used. "
                              "Start the connection again from Orvanta.")
        return self._page(200, "Connected",
                          "%s is connected to Orvanta. You can close this window." % TOOLKIT_NAMES[toolkit])

    @staticmethod
    def _page(status, title, text):
        body = ("<!doctype html><html><head><meta charset=\"utf-8\"><title>%s</title></head>"
                "<body style=\"font-family: monospace; margin: 3em\"><h1>%s</h1><p>%s</p></body></html>"
                % (html.escape(title), html.escape(title.upper()), html.escape(text))).encode("utf-8")
        return RawAnswer(status, body, [
            ("Content-Type", "text/html; charset=utf-8"),
            ("Cache-Control", "no-store"),
            ("Referrer-Policy", "no-referrer"),
            ("X-Content-Type-Options", "nosniff"),
            ("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"),
        ])

    # -- figures for the insights ------------------------------------------------

    def insight_figures(self, user_id):
        """connected_apps (toolkits with an active connection, in list order),
        integration_activity (events per toolkit) and recent_external_activity
        (events of the last seven days)."""
        active = {row["toolkit"] for row in self.db.query(
            "SELECT DISTINCT toolkit FROM connected_apps WHERE user_id = ? AND status = 'ACTIVE'", (user_id,))}
        activity = {row["toolkit"]: int(row["n"]) for row in self.db.query(
            "SELECT toolkit, COUNT(*) AS n FROM connected_app_events WHERE user_id = ? GROUP BY toolkit", (user_id,))}
        recent = self.db.query_one("SELECT COUNT(*) AS n FROM connected_app_events WHERE user_id = ? AND at_epoch >= ?",
                                   (user_id, time.time() - RECENT_WINDOW_S))["n"]
        ordered = [toolkit["slug"] for toolkit in TOOLKITS if toolkit["slug"] in active]
        ordered += sorted(active - set(ordered))
        return {
            "connected_apps": ordered,
            "integration_activity": activity,
            "recent_external_activity": int(recent),
        }

    def unfinished_toolkits(self, user_id):
        """Toolkits the user started to connect that have no active connection, in list order."""
        rows = self.db.query("SELECT DISTINCT toolkit FROM connected_apps WHERE user_id = ? EXCEPT "
                             "SELECT toolkit FROM connected_apps WHERE user_id = ? AND status = 'ACTIVE'",
                             (user_id, user_id))
        names = {row["toolkit"] for row in rows}
        return [toolkit["slug"] for toolkit in TOOLKITS if toolkit["slug"] in names]


def register(router, apps):
    router.add("GET", "v1/composio/status", apps.status, auth=False)
    router.add("GET", "v1/composio/toolkits", apps.toolkits)
    router.add("GET", "v1/composio/connections", apps.connections)
    router.add("POST", "v1/composio/connections", apps.connect)
    router.add("GET", "v1/composio/connect/{token}", apps.connect_page, auth=False)
