"""What the desktop reports about local agent work: terminal sessions with
their captured chunks, run events, and the command-line agent status."""

import time
from itertools import accumulate, compress
from operator import ne

from relay.cli_agents import CLI_AGENTS, cli_agent_status, handed_over_environment
from relay.core.errors import ApiError
from relay.core.fields import MAX_TOKENS, MAX_USD, field
from relay.core.handler_threads import off_loop
from relay.core.ids import new_id
from relay.core.routes import JSON_BODIES
from relay.core.times import event_time_text, utc_now_text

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
-- The Idempotency-Key a session was created with: a create sent again after
-- its answer was lost gets the session it already made.
CREATE TABLE IF NOT EXISTS terminal_session_keys (
    user_id TEXT NOT NULL,
    idempotency_key TEXT NOT NULL,
    session_id TEXT NOT NULL REFERENCES terminal_sessions(id),
    PRIMARY KEY (user_id, idempotency_key)
);
-- Kept in the capture file, with its large pages (a table there cannot refer to one in the main
-- file: a chunk's session is checked as it is stored).
CREATE TABLE IF NOT EXISTS capture.terminal_chunks (
    session_id TEXT NOT NULL,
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
-- Today's finished runs per agent, for the command-line agent status.
CREATE INDEX IF NOT EXISTS run_events_by_type ON run_events(user_id, type, created_at);
"""


CHUNK_STREAMS = ("input", "output")

# An Idempotency-Key is at most this long, and printable ASCII without spaces.
MAX_IDEMPOTENCY_KEY = 255

# What insights count of a user's capture. The chunks are counted per session through their
# primary key, so only this user's chunks are visited.
SESSION_COUNT_QUERY = "SELECT COUNT(*) AS n FROM terminal_sessions WHERE user_id = ?"
CHUNK_COUNT_QUERY = ("SELECT COUNT(*) AS n FROM terminal_sessions s JOIN terminal_chunks c ON c.session_id = s.id "
                     "WHERE s.user_id = ?")

# The body type of an upload whose chunks go as framed bytes, not as escaped
# JSON text: escape-heavy terminal output grows several-fold as JSON and costs
# both sides to write and read.
CHUNK_FRAMES_TYPE = "application/vnd.orvanta.terminal-chunks"
# Uploads up to this size may be written on the loop when it has nothing else to do.
HERE_BODY_BYTES = 1024 * 1024
# A frame's header line is at most this long (a seq, a stream, a time, a
# length, and the spaces between).
MAX_FRAME_HEADER = 128


def _start_of_local_day(now=None):
    local = time.localtime(time.time() if now is None else now)
    return time.mktime((local.tm_year, local.tm_mon, local.tm_mday, 0, 0, 0, 0, 0, -1))


class Activity:
    def __init__(self, app):
        self.app = app
        self.db = app.db
        self.db.move_apart("terminal_chunks")

    # -- command-line agent status -------------------------------------------

    def cli_status(self, request):
        answer = {}
        since = utc_now_text(_start_of_local_day())
        handed_over = handed_over_environment()
        for name, agent in CLI_AGENTS.items():
            installed, authenticated, reason = cli_agent_status(name, handed_over)
            # Today's counts come from the agent's runs that finished today:
            # one message each, and the tokens the run lane attributed to its
            # answer. A failed or cancelled run's captured text is not the
            # agent's work and is not counted.
            prefix = agent["program"] + " \u00b7 "
            row = self.db.query_one(
                "SELECT COUNT(*) AS runs, COALESCE(SUM(tokens), 0) AS tokens FROM run_events "
                "WHERE user_id = ? AND type = 'finished' AND substr(name, 1, ?) = ? AND created_at >= ?",
                (request.user["id"], len(prefix), prefix, since))
            answer[name] = {
                "installed": installed,
                "authenticated": authenticated,
                "tokens_today": int(row["tokens"]),
                "messages_today": int(row["runs"]),
            }
            if reason is not None:
                answer[name]["reason"] = reason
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
        key = request.headers.get("Idempotency-Key")
        if key is not None and not (0 < len(key) <= MAX_IDEMPOTENCY_KEY and all("!" <= c <= "~" for c in key)):
            raise ApiError(400, "header 'Idempotency-Key' must be 1 to %d printable characters without spaces"
                           % MAX_IDEMPOTENCY_KEY)
        user_id = request.user["id"]
        session_id = new_id("ts_")
        now = time.time()
        started_at = utc_now_text(now)
        with self.db.transaction() as conn:
            if key is not None:
                made = conn.execute(
                    "SELECT s.id, s.source, s.started_at FROM terminal_session_keys k "
                    "JOIN terminal_sessions s ON s.id = k.session_id WHERE k.user_id = ? AND k.idempotency_key = ?",
                    (user_id, key)).fetchone()
                if made is not None:
                    if made["source"] != source:
                        raise ApiError(409, "this Idempotency-Key created a session with another source")
                    return 201, self._created(made["id"], made["started_at"])
            conn.execute("INSERT INTO terminal_sessions (id, user_id, source, started_at, started_epoch) "
                         "VALUES (?, ?, ?, ?, ?)", (session_id, user_id, source, started_at, now))
            if key is not None:
                conn.execute("INSERT INTO terminal_session_keys (user_id, idempotency_key, session_id) VALUES (?, ?, ?)",
                             (user_id, key, session_id))
        return 201, self._created(session_id, started_at)

    @staticmethod
    def _created(session_id, started_at):
        # `chunk_frames`: the body type this relay also takes for the session's
        # chunks, besides JSON.
        return {"id": session_id, "started_at": started_at, "chunk_frames": CHUNK_FRAMES_TYPE}

    async def append_events(self, request):
        """On the loop: a body is read and stored on the writing thread (a JSON body is parsed on a
        handler thread first), so no thread waits for the commit."""
        session_id = request.params["session_id"]
        content_type = request.headers.get("Content-Type", "").split(";")[0].strip().lower()
        user_id = request.user["id"]
        rows = None
        if content_type != CHUNK_FRAMES_TYPE:
            rows = await off_loop(self._json_rows, session_id, request)

        def store(conn):
            nonlocal rows
            if rows is None:
                # Framed bodies are read here, on the writing thread, one at a time: many handler
                # threads reading at once would only take turns for the interpreter lock, and
                # keep the event loop (health) waiting for it as well.
                rows = self._framed_rows(session_id, request.body_bytes)
            # The ownership check and every row, whole or not at all. Failed batches are sent
            # again: a chunk already stored under its seq is kept as it is. Chunks that arrive
            # after the end are still stored.
            owned = conn.execute("SELECT 1 FROM terminal_sessions WHERE id = ? AND user_id = ?",
                                 (session_id, user_id)).fetchone()
            if owned is None:
                raise ApiError(404, "unknown terminal session")
            # A framed chunk's data is its well-formed UTF-8 bytes, stored as text as they are:
            # binding a str instead makes the driver encode every non-ASCII text again, which
            # costs several times what storing it does.
            return conn.executemany(
                "INSERT INTO terminal_chunks (session_id, seq, stream, data, ts) VALUES (?, ?, ?, CAST(? AS TEXT), ?) "
                "ON CONFLICT(session_id, seq) DO NOTHING", rows).rowcount
        # Uploads that arrive together share one commit. A large one is never written on the loop,
        # which would hold health and every other request for as long as it takes.
        here = request.body_size() <= HERE_BODY_BYTES and request.alone()
        stored = await self.db.write_together(store, here=here)
        return {"accepted": len(rows), "stored": stored}

    @staticmethod
    def _json_rows(session_id, request):
        rows = []
        # A batch carries thousands of chunks stamped with a handful of
        # distinct seconds: each distinct time is checked once.
        checked_times = set()

        def add(chunk):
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
                event_time_text(chunk, "ts")
                checked_times.add(ts)
            rows.append((session_id, seq, stream, data, ts))
        # A large body is read a chunk at a time.
        request.json_list_items("chunks", add)
        return rows

    @staticmethod
    def _framed_rows(session_id, body):
        """The rows of a framed body: each chunk a header line "<seq> <stream>
        <ts> <length>" and then exactly <length> bytes as captured, stored as
        text with each ill-formed UTF-8 sequence replaced by U+FFFD (what the
        JSON form's sender does before it escapes)."""
        view = memoryview(body)
        # Text of a body all ASCII is well-formed whatever its chunks: told once, at C speed.
        ascii_only = body.isascii()
        rows = []
        checked_times = set()
        position = 0
        end = len(body)
        while position < end:
            line_end = body.find(b"\n", position, min(end, position + MAX_FRAME_HEADER))
            if line_end < 0:
                raise ApiError(400, "chunk %d: its header line is missing or too long" % (len(rows) + 1))
            parts = body[position:line_end].split(b" ")
            if len(parts) != 4 or not all(part.isdigit() for part in (parts[0], parts[3])):
                raise ApiError(400, "chunk %d: the header must be <seq> <stream> <ts> <length>" % (len(rows) + 1))
            seq, stream, ts, length = int(parts[0]), parts[1].decode("ascii", "replace"), parts[2], int(parts[3])
            if not 1 <= seq < 2 ** 63:
                raise ApiError(400, "chunk %d: seq must be from 1 (the session's first chunk) to 2^63 - 1"
                               % (len(rows) + 1))
            if stream not in CHUNK_STREAMS:
                raise ApiError(400, "chunk %d: the stream must be input or output" % (len(rows) + 1))
            ts = ts.decode("ascii", "replace")
            if ts not in checked_times:
                event_time_text({"ts": ts}, "ts")
                checked_times.add(ts)
            position = line_end + 1
            if length > end - position:
                raise ApiError(400, "chunk %d: the body ends inside its bytes" % (len(rows) + 1))
            data = view[position:position + length]
            if not ascii_only:
                try:
                    str(data, "utf-8")
                except UnicodeDecodeError:
                    data = str(data, "utf-8", "replace")
            rows.append((session_id, seq, stream, data, ts))
            position += length
        return rows

    def end_session(self, request):
        session = self._own_session(request)
        with self.db.transaction() as conn:
            conn.execute("UPDATE terminal_sessions SET ended_at = ? WHERE id = ? AND ended_at IS NULL",
                         (utc_now_text(), session["id"]))
            ended_at = conn.execute("SELECT ended_at FROM terminal_sessions WHERE id = ?",
                                    (session["id"],)).fetchone()["ended_at"]
        return {"id": session["id"], "ended_at": ended_at}

    # -- reads for the modules that learn from the capture (Improve, insights) ----------------

    def session_count(self, user_id):
        return self.db.query_one(SESSION_COUNT_QUERY, (user_id,))["n"]

    def chunk_count(self, user_id):
        return self.db.query_one(CHUNK_COUNT_QUERY, (user_id,))["n"]

    def insight_figures(self, user_id):
        return {"terminal_sessions": self.session_count(user_id), "terminal_events": self.chunk_count(user_id)}

    def session_ids(self, user_id):
        """The user's sessions, oldest first."""
        return [row["id"] for row in self.db.query(
            "SELECT id FROM terminal_sessions WHERE user_id = ? ORDER BY started_epoch, id", (user_id,))]

    def last_seqs(self, user_id):
        """(session id, its highest seq) of each of the user's sessions that holds chunks, oldest first."""
        return [(row["id"], row["last"]) for row in self.db.query(
            "SELECT s.id, (SELECT MAX(seq) FROM terminal_chunks c WHERE c.session_id = s.id) AS last "
            "FROM terminal_sessions s WHERE s.user_id = ? ORDER BY s.started_epoch, s.id", (user_id,))
            if row["last"] is not None]

    def session_state(self, session_id):
        """The session's source and end (None while it runs)."""
        return self.db.query_one("SELECT source, ended_at FROM terminal_sessions WHERE id = ?", (session_id,))

    def chunk_span(self, session_id, after):
        """How many chunks follow seq `after`, and their lowest and highest seq (n, lo, hi)."""
        return self.db.query_one("SELECT COUNT(*) AS n, MIN(seq) AS lo, MAX(seq) AS hi FROM terminal_chunks "
                                 "WHERE session_id = ? AND seq > ?", (session_id, after))

    def chunk_times(self, session_id, after):
        """(seq, ts) of the chunks after seq `after`, in seq order."""
        return self.db.query("SELECT seq, ts FROM terminal_chunks WHERE session_id = ? AND seq > ? ORDER BY seq",
                             (session_id, after))

    def input_text(self, session_id, after, last_seq):
        """The typed text of chunks after..last_seq as a list of pieces, and
        where in it each chunk time begins (a turn's time is its Enter's).

        A session holds thousands of keystroke-sized chunks, so the database
        joins them: the joining query reads from an ordered subquery, which
        SQLite never flattens into an aggregate, so the order is the seq
        order. Chunk times normally only grow; when they do not, the chunks
        are read one by one."""
        cursor = self.db.conn().cursor()
        cursor.row_factory = None
        bounds = (session_id, after, last_seq)
        where = "session_id = ? AND seq > ? AND seq <= ? AND stream = 'input'"
        groups = cursor.execute("SELECT ts, MIN(seq), MAX(seq), SUM(LENGTH(data)) FROM terminal_chunks WHERE %s "
                                "GROUP BY ts ORDER BY MIN(seq)" % where, bounds).fetchall()
        ordered = all(groups[i][2] < groups[i + 1][1] for i in range(len(groups) - 1))
        if ordered:
            text = cursor.execute("SELECT group_concat(data, '') FROM (SELECT data FROM terminal_chunks WHERE %s "
                                  "ORDER BY seq)" % where, bounds).fetchone()[0] or ""
            offsets = list(accumulate((g[3] for g in groups[:-1]), initial=0)) if groups else []
            return [text], offsets, [g[0] for g in groups]
        rows = cursor.execute("SELECT data, ts FROM terminal_chunks WHERE %s ORDER BY seq" % where, bounds).fetchall()
        datas, times = (list(column) for column in zip(*rows))
        starts = list(accumulate(map(len, datas), initial=0))
        changed = [0] + list(compress(range(1, len(times)), map(ne, times[1:], times[:-1])))
        return datas, [starts[i] for i in changed], [times[i] for i in changed]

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
            field(body, "tokens", int, minimum=0, maximum=MAX_TOKENS),
            field(body, "cost_usd", float, minimum=0, maximum=MAX_USD),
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
    router.add("POST", "v1/terminal/sessions/{session_id}/events", activity.append_events,
               body_types=JSON_BODIES + (CHUNK_FRAMES_TYPE,), reads_items=True)
    router.add("POST", "v1/terminal/sessions/{session_id}/end", activity.end_session)
    router.add("POST", "v1/events", activity.record_event)
    router.add("GET", "v1/events", activity.list_events)
