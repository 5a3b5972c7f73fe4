"""What the desktop reports about local agent work: terminal sessions with
their captured chunks, run events, and the command-line agent status."""

import os
import shutil
import time

from relay_core import ApiError, field, new_id, parse_time_text, utc_now_text

# The tables of this module.
SCHEMA = """
CREATE TABLE IF NOT EXISTS terminal_sessions (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    source TEXT NOT NULL,
    started_at TEXT NOT NULL,
    started_epoch REAL NOT NULL,
    ended_at TEXT
);
CREATE INDEX IF NOT EXISTS terminal_sessions_by_user ON terminal_sessions(user_id);
CREATE INDEX IF NOT EXISTS terminal_sessions_by_source ON terminal_sessions(user_id, source, started_epoch);
CREATE TABLE IF NOT EXISTS terminal_chunks (
    session_id TEXT NOT NULL REFERENCES terminal_sessions(id),
    seq INTEGER NOT NULL,
    stream TEXT NOT NULL,
    data TEXT NOT NULL,
    ts TEXT NOT NULL,
    PRIMARY KEY (session_id, seq)
);
CREATE TABLE IF NOT EXISTS run_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    run_id TEXT NOT NULL,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    tokens INTEGER NOT NULL,
    cost_usd REAL NOT NULL,
    detail TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS run_events_by_run ON run_events(user_id, run_id, id);
-- Characters captured per session, counted as each chunk is stored (a chunk
-- sent again under a stored seq is not stored, so it is not counted twice):
-- today's totals read one row per session however much was captured.
CREATE TABLE IF NOT EXISTS terminal_session_chars (
    session_id TEXT PRIMARY KEY REFERENCES terminal_sessions(id),
    chars INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS terminal_chunks_count_chars AFTER INSERT ON terminal_chunks BEGIN
    INSERT INTO terminal_session_chars (session_id, chars) VALUES (NEW.session_id, LENGTH(NEW.data))
    ON CONFLICT(session_id) DO UPDATE SET chars = chars + excluded.chars;
END;
"""


CHUNK_STREAMS = ("input", "output")

# Command-line agents: program name on PATH, the folder under HOME that exists
# once the agent has been signed in, and the session source the orchestrator
# uses for its runs.
CLI_AGENTS = {
    "claude": {"program": "claude", "config_dir": ".claude", "source": "orchestrator:claude"},
    "codex": {"program": "codex", "config_dir": ".codex", "source": "orchestrator:codex"},
}


def cli_agent_state(name):
    """(installed, authenticated) of one command-line agent, by our rule:
    installed when its program is found on the relay's PATH; authenticated
    when installed and its configuration folder (~/.claude, ~/.codex) exists,
    which the agent creates when the user signs in."""
    agent = CLI_AGENTS[name]
    installed = shutil.which(agent["program"]) is not None
    home = os.path.expanduser("~")
    authenticated = installed and os.path.isdir(os.path.join(home, agent["config_dir"]))
    return installed, authenticated


def _start_of_local_day(now=None):
    local = time.localtime(time.time() if now is None else now)
    return time.mktime((local.tm_year, local.tm_mon, local.tm_mday, 0, 0, 0, 0, 0, -1))


class Activity:
    def __init__(self, app):
        self.app = app
        self.db = app.db
        self._count_chars_stored_before_totals()

    # -- captured characters ---------------------------------------------------

    def _count_chars_stored_before_totals(self):
        """A database written before the per-session totals existed gets them
        once, from its stored chunks; from then on every stored chunk adds to them."""
        with self.db.transaction() as conn:
            if conn.execute("SELECT 1 FROM terminal_session_chars LIMIT 1").fetchone() is None:
                conn.execute("INSERT INTO terminal_session_chars (session_id, chars) "
                             "SELECT session_id, SUM(LENGTH(data)) FROM terminal_chunks GROUP BY session_id")

    def _runs_and_chars_since(self, user_id, source, since):
        """(runs, captured characters) of the sessions from `source` started at
        or after `since`."""
        row = self.db.query_one(
            "SELECT COUNT(*) AS runs, COALESCE(SUM(t.chars), 0) AS chars "
            "FROM terminal_sessions s LEFT JOIN terminal_session_chars t ON t.session_id = s.id "
            "WHERE s.user_id = ? AND s.source = ? AND s.started_epoch >= ?", (user_id, source, since))
        return int(row["runs"]), int(row["chars"])

    # -- command-line agent status -------------------------------------------

    def cli_status(self, request):
        answer = {}
        since = _start_of_local_day()
        for name, agent in CLI_AGENTS.items():
            installed, authenticated = cli_agent_state(name)
            # Today's counts come from the runs recorded today: one message per
            # orchestrated run of that agent, and its captured text at about
            # four characters per token.
            runs, chars = self._runs_and_chars_since(request.user["id"], agent["source"], since)
            answer[name] = {
                "installed": installed,
                "authenticated": authenticated,
                "tokens_today": chars // 4,
                "messages_today": runs,
            }
        return answer

    # -- terminal sessions -----------------------------------------------------

    def _own_session(self, request):
        row = self.db.query_one("SELECT id, source, started_at, ended_at FROM terminal_sessions "
                                "WHERE id = ? AND user_id = ?", (request.params["session_id"], request.user["id"]))
        if row is None:
            raise ApiError(404, "unknown terminal session")
        return row

    def create_session(self, request):
        source = field(request.json(), "source", str)
        session_id = new_id("ts_")
        now = time.time()
        started_at = utc_now_text(now)
        with self.db.transaction() as conn:
            conn.execute("INSERT INTO terminal_sessions (id, user_id, source, started_at, started_epoch) "
                         "VALUES (?, ?, ?, ?, ?)", (session_id, request.user["id"], source, started_at, now))
        return 201, {"id": session_id, "started_at": started_at}

    def append_events(self, request):
        chunks = field(request.json(), "chunks", list)
        session_id = request.params["session_id"]
        rows = []
        # A batch carries thousands of chunks stamped with a handful of
        # distinct seconds: each distinct time is checked once.
        checked_times = set()
        for chunk in chunks:
            if not isinstance(chunk, dict):
                raise ApiError(400, "every chunk must be an object")
            seq = field(chunk, "seq", int)
            if seq < 1:
                raise ApiError(400, "field 'seq' must be at least 1 (the session's first chunk)")
            stream = field(chunk, "stream", str)
            if stream not in CHUNK_STREAMS:
                raise ApiError(400, "field 'stream' must be input or output")
            data = field(chunk, "data", str)
            ts = field(chunk, "ts", str)
            if ts not in checked_times:
                try:
                    parse_time_text(ts)
                except ValueError:
                    raise ApiError(400, "field 'ts' must be an RFC 3339 time with whole seconds")
                checked_times.add(ts)
            rows.append((session_id, seq, stream, data, ts))
        # One transaction per request: the ownership check and every row.
        # Failed batches are sent again: a chunk already stored under its seq
        # is kept as it is. Chunks that arrive after the end are still stored.
        with self.db.transaction() as conn:
            owned = conn.execute("SELECT 1 FROM terminal_sessions WHERE id = ? AND user_id = ?",
                                 (session_id, request.user["id"])).fetchone()
            if owned is None:
                raise ApiError(404, "unknown terminal session")
            stored = conn.executemany(
                "INSERT INTO terminal_chunks (session_id, seq, stream, data, ts) VALUES (?, ?, ?, ?, ?) "
                "ON CONFLICT(session_id, seq) DO NOTHING", rows).rowcount
        return {"accepted": len(rows), "stored": stored}

    def end_session(self, request):
        session = self._own_session(request)
        with self.db.transaction() as conn:
            conn.execute("UPDATE terminal_sessions SET ended_at = ? WHERE id = ? AND ended_at IS NULL",
                         (utc_now_text(), session["id"]))
            ended_at = conn.execute("SELECT ended_at FROM terminal_sessions WHERE id = ?",
                                    (session["id"],)).fetchone()["ended_at"]
        return {"id": session["id"], "ended_at": ended_at}

    def read_session(self, request):
        session = self._own_session(request)
        chunks = self.db.query("SELECT seq, stream, data, ts FROM terminal_chunks WHERE session_id = ? ORDER BY seq",
                               (session["id"],))
        return {
            "id": session["id"],
            "source": session["source"],
            "started_at": session["started_at"],
            "ended_at": session["ended_at"],
            "chunks": [dict(row) for row in chunks],
        }

    # -- run events --------------------------------------------------------------

    def record_event(self, request):
        body = request.json()
        values = (
            request.user["id"],
            field(body, "run_id", str),
            field(body, "name", str),
            field(body, "type", str),
            field(body, "tokens", int),
            field(body, "cost_usd", float),
            field(body, "detail", str),
            utc_now_text(),
        )
        with self.db.transaction() as conn:
            conn.execute("INSERT INTO run_events (user_id, run_id, name, type, tokens, cost_usd, detail, created_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?)", values)
        # The queue's "running" count follows the runs' events.
        self.app.queue.publish(request.user["id"])
        return {"accepted": True}

    def list_events(self, request):
        run_id = request.query_value("run_id")
        if run_id is None:
            rows = self.db.query("SELECT * FROM (SELECT id, run_id, name, type, tokens, cost_usd, detail, created_at "
                                 "FROM run_events WHERE user_id = ? ORDER BY id DESC LIMIT 1000) ORDER BY id",
                                 (request.user["id"],))
        else:
            rows = self.db.query("SELECT id, run_id, name, type, tokens, cost_usd, detail, created_at "
                                 "FROM run_events WHERE user_id = ? AND run_id = ? ORDER BY id",
                                 (request.user["id"], run_id))
        return [{key: row[key] for key in row.keys() if key != "id"} for row in rows]


def register(router, activity):
    router.add("GET", "v1/cli/status", activity.cli_status)
    router.add("POST", "v1/terminal/sessions", activity.create_session)
    router.add("GET", "v1/terminal/sessions/{session_id}", activity.read_session)
    router.add("POST", "v1/terminal/sessions/{session_id}/events", activity.append_events)
    router.add("POST", "v1/terminal/sessions/{session_id}/end", activity.end_session)
    router.add("POST", "v1/events", activity.record_event)
    router.add("GET", "v1/events", activity.list_events)
