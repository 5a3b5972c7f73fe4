"""The review queue: interrupts raised by agents, the event stream that
pushes whole snapshots to the desktop, and verdicts.

Each stream subscriber has its own thread (the request's) and a one-slot
mailbox holding the newest snapshot: a publisher only drops text into the
slots and never writes to a socket, so a slow or stuck subscriber delays
nobody but itself, and it skips straight to the newest state when it wakes.
"""

import json
import threading
import time

from relay.core.answers import StreamingAnswer
from relay.core.errors import ApiError
from relay.core.fields import field
from relay.core.ids import new_id
from relay.core.times import event_time_text, parse_time_text, utc_now_text

# The tables of this module.
SCHEMA = """
CREATE TABLE IF NOT EXISTS interrupts (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    user_id TEXT NOT NULL,
    record TEXT NOT NULL,
    status TEXT NOT NULL,
    verdict TEXT,
    reply TEXT,
    verdict_source TEXT,
    decided_at TEXT,
    resolved_at TEXT
);
CREATE INDEX IF NOT EXISTS interrupts_by_user ON interrupts(user_id, status);
"""


INTERRUPT_KINDS = ("approval", "question", "choice")
VERDICT_KINDS = ("approve", "reject", "reply")
OPTIONAL_TEXT_FIELDS = ("detail", "action_toolkit", "action_slug", "target", "requester", "reason",
                        "proposed_action", "blast_radius", "reversibility", "timeout_behavior")
OPTIONAL_LIST_FIELDS = ("affected_resources", "evidence")


# A subscriber that cannot take a write for this long is dropped.
STREAM_SEND_TIMEOUT_S = 30
# How often a waiting stream checks whether its client went away.
STREAM_POLL_S = 0.5


class Subscriber:
    def __init__(self, user_id):
        self.user_id = user_id
        self._cond = threading.Condition()
        self._pending = None

    def offer(self, text):
        with self._cond:
            self._pending = text
            self._cond.notify()

    def take(self, timeout):
        with self._cond:
            if self._pending is None:
                self._cond.wait(timeout)
            text, self._pending = self._pending, None
            return text


class ReviewQueue:
    def __init__(self, app):
        self.app = app
        self.db = app.db
        self.keepalive_s = app.config.keepalive_s
        self._lock = threading.Lock()
        self._subscribers = set()
        self._last_text = {}
        self._pending_by_user = {}
        self._done_by_user = {}
        # Other families add their figures to every snapshot: fn(user_id, fields)
        # sets small values in a dict that is written after the interrupts.
        self.snapshot_fields = []

    # -- snapshots -------------------------------------------------------------

    def _pending(self, user_id):
        """The user's pending interrupts as their stored JSON texts, in raise order
        (id -> text). Read from the database once, then kept up to date by the
        changes this queue makes, so a change costs what changed and no stored
        row is parsed again. Called with the lock held."""
        pending = self._pending_by_user.get(user_id)
        if pending is None:
            rows = self.db.query("SELECT id, record FROM interrupts WHERE user_id = ? AND status = 'pending' "
                                 "ORDER BY seq", (user_id,))
            pending = {r["id"]: r["record"] for r in rows}
            self._pending_by_user[user_id] = pending
        return pending

    def _counts(self, user_id):
        # Resolved interrupts only ever grow in number: counted once, then kept.
        done = self._done_by_user.get(user_id)
        if done is None:
            done = self.db.query_one("SELECT COUNT(*) AS n FROM interrupts WHERE user_id = ? AND status = 'resolved'",
                                     (user_id,))["n"]
            self._done_by_user[user_id] = done
        # A run is under way while its newest event is "started" or "progress".
        running = self.db.query_one(
            "SELECT COUNT(*) AS n FROM run_events e WHERE e.user_id = ? AND e.type IN ('started', 'progress') "
            "AND e.id = (SELECT MAX(id) FROM run_events WHERE user_id = e.user_id AND run_id = e.run_id)",
            (user_id,))["n"]
        return running, done

    def _snapshot_text(self, user_id):
        """The snapshot as one compact ASCII line, put together from the stored
        record texts (already compact JSON) without decoding them."""
        running, done = self._counts(user_id)
        records = ",".join(self._pending(user_id).values())
        # Joined, not %-formatted: formatting copies a long argument character by character.
        extra = {}
        for add_fields in self.snapshot_fields:
            add_fields(user_id, extra)
        tail = "".join("," + self._encode_record(k) + ":" + self._encode_record(v) for k, v in extra.items())
        return '{"running":%d,"done":%d,"interrupts":[' % (running, done) + records + "]" + tail + "}"

    def snapshot(self, user_id):
        with self._lock:
            return json.loads(self._snapshot_text(user_id))

    @staticmethod
    def _encode_record(record):
        # One compact ASCII text: snapshots splice these into their line as they are.
        return json.dumps(record, separators=(",", ":"), ensure_ascii=True)

    def _note_change(self, user_id, added=None, resolved=None):
        """Brings the kept pending set up to date with a change just committed.
        Called with the lock held, the lock having been held across the commit,
        so the kept set follows the commits in their order."""
        if resolved is not None and user_id in self._done_by_user:
            self._done_by_user[user_id] += 1
        pending = self._pending_by_user.get(user_id)
        if pending is None:
            return
        if added is not None:
            pending[added[0]] = added[1]
        if resolved is not None:
            pending.pop(resolved, None)

    def publish(self, user_id):
        """Push the user's snapshot to every subscriber if it changed. The
        lock keeps snapshots in commit order across concurrent publishers."""
        with self._lock:
            text = self._snapshot_text(user_id)
            if self._last_text.get(user_id) == text:
                return
            self._last_text[user_id] = text
            for sub in self._subscribers:
                if sub.user_id == user_id:
                    sub.offer(text)

    def subscriber_count(self, user_id):
        with self._lock:
            return sum(1 for sub in self._subscribers if sub.user_id == user_id)

    # -- endpoints -------------------------------------------------------------

    def stream(self, request):
        user_id = request.user["id"]
        sub = Subscriber(user_id)
        with self._lock:
            text = self._snapshot_text(user_id)
            self._last_text[user_id] = text
            sub.offer(text)
            self._subscribers.add(sub)
        return StreamingAnswer(200, [("Content-Type", "text/event-stream"), ("Cache-Control", "no-cache")],
                               self._events(request, sub), send_timeout_s=STREAM_SEND_TIMEOUT_S)

    def _events(self, request, sub):
        try:
            last_write = time.monotonic()
            while True:
                wait = max(0.0, min(STREAM_POLL_S, self.keepalive_s - (time.monotonic() - last_write)))
                text = sub.take(wait)
                if text is not None:
                    # Joined, not %-formatted: a snapshot line is long and formatting copies it slowly.
                    yield ("data: " + text + "\n\n").encode("utf-8")
                    last_write = time.monotonic()
                elif time.monotonic() - last_write >= self.keepalive_s:
                    # A stream outlives neither its session nor sign-out.
                    if not self.app.auth.session_alive(request.token_hash):
                        return
                    yield b": keep-alive\n\n"
                    last_write = time.monotonic()
                if request.peer_closed():
                    return
        finally:
            with self._lock:
                self._subscribers.discard(sub)

    def create_interrupt(self, request):
        body = request.json()
        record = {
            "id": new_id("int_"),
            "run_id": field(body, "run_id", str),
            "run_name": field(body, "run_name", str),
            "kind": field(body, "kind", str),
            "prompt": field(body, "prompt", str),
            "options": field(body, "options", "list_of_str"),
            "raised_at": utc_now_text(),
        }
        if record["kind"] not in INTERRUPT_KINDS:
            raise ApiError(400, "field 'kind' must be one of approval, question, choice")
        for key in OPTIONAL_TEXT_FIELDS:
            value = field(body, key, str, required=False)
            if value is not None:
                record[key] = value
        for key in OPTIONAL_LIST_FIELDS:
            value = field(body, key, "list_of_str", required=False)
            if value is not None:
                record[key] = value
        expires_at = field(body, "expires_at", str, required=False)
        if expires_at is not None:
            try:
                record["expires_at"] = parse_time_text(expires_at)
            except ValueError:
                raise ApiError(400, "field 'expires_at' must be an RFC 3339 time with whole seconds")
        user_id = request.user["id"]
        text = self._encode_record(record)
        with self._lock:
            with self.db.transaction() as conn:
                conn.execute("INSERT INTO interrupts (id, user_id, record, status) VALUES (?, ?, ?, 'pending')",
                             (record["id"], user_id, text))
            self._note_change(user_id, added=(record["id"], text))
        self.publish(user_id)
        return 201, record

    def verdict(self, request):
        body = request.json()
        kind = field(body, "verdict", str)
        if kind not in VERDICT_KINDS:
            raise ApiError(400, "field 'verdict' must be one of approve, reject, reply")
        reply = field(body, "reply", str, required=False)
        source = field(body, "source", str)
        decided_at = event_time_text(body, "decided_at")
        interrupt_id = request.params["interrupt_id"]
        user_id = request.user["id"]
        with self._lock:
            with self.db.transaction() as conn:
                changed = conn.execute(
                    "UPDATE interrupts SET status = 'resolved', verdict = ?, reply = ?, verdict_source = ?, "
                    "decided_at = ?, resolved_at = ? WHERE id = ? AND user_id = ? AND status = 'pending'",
                    (kind, reply, source, decided_at, utc_now_text(), interrupt_id, user_id)).rowcount
                known = changed or conn.execute("SELECT 1 FROM interrupts WHERE id = ? AND user_id = ?",
                                                (interrupt_id, user_id)).fetchone() is not None
            if changed:
                self._note_change(user_id, resolved=interrupt_id)
        if not changed:
            if known:
                raise ApiError(409, "interrupt already resolved")
            raise ApiError(404, "unknown interrupt")
        self.publish(user_id)
        return {"id": interrupt_id, "status": "resolved", "verdict": kind}

    def subscribers(self, request):
        return {"subscribers": self.subscriber_count(request.user["id"])}


def register(router, queue):
    router.add("GET", "v1/stream", queue.stream)
    router.add("GET", "v1/stream/subscribers", queue.subscribers)
    router.add("POST", "v1/interrupts", queue.create_interrupt)
    router.add("POST", "v1/interrupts/{interrupt_id}/verdict", queue.verdict)
