"""Improve: mines what the user typed into captured terminal sessions for
instructions they keep repeating to their agents, and offers each one seen in
at least two conversations as a suggestion (a rule for the guide files, or a
skill). The desktop writes the files itself and reports each write here.

A scan reads each session's input chunks past the session's watermark,
rebuilds the lines the user typed (turns), keeps the turns that correct,
steer or show frustration (signals) and clusters signals whose words mostly
agree. Scans run one at a time; a re-scan reads only what is new.
"""

import bisect
import calendar
import json
import re
import threading
import time

from relay.core.errors import ApiError
from relay.core.fields import field
from relay.core.ids import new_id
from relay.core.times import utc_now_text
from relay.capture.improve_mining import (AGENT_COMMAND, agent_of_source, cluster_id, detect_signals, excerpt,
                                          instruction_terms, instruction_text, jaccard, mask_secrets, slugify,
                                          split_turns)

SCHEMA = """
CREATE TABLE IF NOT EXISTS improve_settings (
    user_id TEXT PRIMARY KEY,
    automatic INTEGER NOT NULL,
    cadence_hours INTEGER NOT NULL,
    last_run_at TEXT,
    next_run_epoch REAL
);
CREATE TABLE IF NOT EXISTS improve_watermarks (
    session_id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    carry TEXT NOT NULL,
    agent TEXT NOT NULL,
    turns INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS improve_watermarks_by_user ON improve_watermarks(user_id);
CREATE TABLE IF NOT EXISTS improve_clusters (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    terms TEXT NOT NULL,
    instruction TEXT NOT NULL,
    status TEXT NOT NULL,
    snoozed_until_epoch REAL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_seen_at TEXT NOT NULL,
    last_seen_epoch REAL NOT NULL,
    session_count INTEGER NOT NULL,
    turn_count INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS improve_clusters_by_user ON improve_clusters(user_id, session_count);
CREATE TABLE IF NOT EXISTS improve_signals (
    session_id TEXT NOT NULL,
    turn_index INTEGER NOT NULL,
    user_id TEXT NOT NULL,
    cluster_id TEXT,
    agent TEXT NOT NULL,
    kinds TEXT NOT NULL,
    patterns TEXT NOT NULL,
    text TEXT NOT NULL,
    observed_at TEXT NOT NULL,
    observed_epoch REAL NOT NULL,
    PRIMARY KEY (session_id, turn_index)
);
CREATE INDEX IF NOT EXISTS improve_signals_by_cluster ON improve_signals(cluster_id, observed_epoch);
CREATE TABLE IF NOT EXISTS improve_applications (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    user_id TEXT NOT NULL,
    suggestion_id TEXT NOT NULL,
    agent TEXT NOT NULL,
    artifact TEXT NOT NULL,
    path TEXT NOT NULL,
    resolved_path TEXT NOT NULL,
    inserted_text TEXT NOT NULL,
    content_sha256 TEXT NOT NULL,
    created_file INTEGER NOT NULL,
    applied_at TEXT NOT NULL,
    undone_at TEXT
);
CREATE INDEX IF NOT EXISTS improve_applications_by_suggestion ON improve_applications(suggestion_id, seq);
"""

# The cadences the settings sheet offers, in hours.
CADENCES = (1, 6, 12, 24)
DEFAULT_CADENCE_HOURS = 24
# Evidence older than this leaves a suggestion stale.
WINDOW_DAYS = 30
SNOOZE_DAYS_MAX = 365
LIST_LIMIT_MAX = 200
EVIDENCE_SHOWN = 5
SECTION = "## Rules"
# How often the scheduler looks for due automatic scans and ended snoozes.
SCHEDULER_TICK_S = 30.0
# Two signals are the same instruction when this share of their words agree.
SAME_INSTRUCTION = 0.5
MIN_TERMS = 2
MIN_SESSIONS = 2
# How long a scan waits for a chunk that is missing between stored ones.
GAP_WAIT_S = 300

def _iso(epoch):
    return utc_now_text(epoch) if epoch is not None else None


class Improve:
    def __init__(self, app):
        self.app = app
        self.db = app.db
        self._scan_lock = threading.Lock()
        self._wake = threading.Event()
        self._stopped = False
        # The home screen's snapshot carries the open count.
        app.queue.snapshot_fields.append(self._add_to_snapshot)
        self._thread = threading.Thread(target=self._run_scheduler, name="improve-scheduler", daemon=True)
        self._thread.start()

    # -- settings -----------------------------------------------------------------

    def _settings_row(self, user_id):
        row = self.db.query_one("SELECT * FROM improve_settings WHERE user_id = ?", (user_id,))
        if row is None:
            return {"automatic": 0, "cadence_hours": DEFAULT_CADENCE_HOURS, "last_run_at": None,
                    "next_run_epoch": None}
        return dict(row)

    def _settings_record(self, user_id):
        row = self._settings_row(user_id)
        record = {"automatic": bool(row["automatic"]), "cadence_hours": row["cadence_hours"],
                  "open_suggestions": self.open_count(user_id)}
        if row["last_run_at"]:
            record["last_run_at"] = row["last_run_at"]
        if row["automatic"] and row["next_run_epoch"] is not None:
            record["next_run_at"] = _iso(row["next_run_epoch"])
        return record

    def get_settings(self, request):
        return self._settings_record(request.user["id"])

    def set_settings(self, request):
        body = request.json()
        automatic = field(body, "automatic", bool, required=False)
        cadence = field(body, "cadence_hours", int, required=False)
        if cadence is not None and cadence not in CADENCES:
            raise ApiError(400, "field 'cadence_hours' must be 1, 6, 12 or 24")
        user_id = request.user["id"]
        now = time.time()
        with self.db.transaction() as conn:
            row = conn.execute("SELECT * FROM improve_settings WHERE user_id = ?", (user_id,)).fetchone()
            current = dict(row) if row else {"automatic": 0, "cadence_hours": DEFAULT_CADENCE_HOURS,
                                              "last_run_at": None, "next_run_epoch": None}
            was_on = bool(current["automatic"])
            if automatic is not None:
                current["automatic"] = 1 if automatic else 0
            if cadence is not None:
                current["cadence_hours"] = cadence
            if current["automatic"] and (not was_on or cadence is not None or current["next_run_epoch"] is None):
                # Turning it on reads what is waiting straight away; a new cadence counts from the last run.
                if current["last_run_at"] and was_on:
                    last = _epoch_of(current["last_run_at"])
                    current["next_run_epoch"] = max(now, last + current["cadence_hours"] * 3600)
                else:
                    current["next_run_epoch"] = now
            if not current["automatic"]:
                current["next_run_epoch"] = None
            conn.execute("INSERT INTO improve_settings (user_id, automatic, cadence_hours, last_run_at, next_run_epoch) "
                         "VALUES (?, ?, ?, ?, ?) ON CONFLICT(user_id) DO UPDATE SET automatic = excluded.automatic, "
                         "cadence_hours = excluded.cadence_hours, last_run_at = excluded.last_run_at, "
                         "next_run_epoch = excluded.next_run_epoch",
                         (user_id, current["automatic"], current["cadence_hours"], current["last_run_at"],
                          current["next_run_epoch"]))
        self._wake.set()
        return self._settings_record(user_id)

    # -- processing state -----------------------------------------------------------

    def processing(self, user_id):
        sessions = self.app.activity.session_count(user_id)
        pending = len(self._pending_sessions(user_id))
        totals = self.db.query_one("SELECT COALESCE(SUM(turns), 0) AS turns FROM improve_watermarks WHERE user_id = ?",
                                   (user_id,))
        signals = self.db.query_one("SELECT COUNT(*) AS n FROM improve_signals WHERE user_id = ?", (user_id,))["n"]
        row = self._settings_row(user_id)
        record = {
            "sessions": sessions,
            "sessions_processed": sessions - pending,
            "sessions_pending": pending,
            "turns_observed": totals["turns"],
            "signals_found": signals,
            "automatic": bool(row["automatic"]),
            "cadence_hours": row["cadence_hours"],
        }
        if row["last_run_at"]:
            record["last_scan_at"] = row["last_run_at"]
        if row["automatic"] and row["next_run_epoch"] is not None:
            record["next_run_at"] = _iso(row["next_run_epoch"])
        return record

    def _pending_sessions(self, user_id, force=False):
        """Sessions with chunks past their watermark, oldest first."""
        activity = self.app.activity
        if force:
            return activity.session_ids(user_id)
        marks = {row["session_id"]: row["seq"] for row in self.db.query(
            "SELECT session_id, seq FROM improve_watermarks WHERE user_id = ?", (user_id,))}
        return [session_id for session_id, last in activity.last_seqs(user_id)
                if last > marks.get(session_id, -(2 ** 63))]

    # -- scanning ----------------------------------------------------------------------

    def scan_endpoint(self, request):
        force = field(request.json(), "force", bool, required=False, default=False)
        return self.scan(request.user["id"], force)

    def scan(self, user_id, force=False):
        with self._scan_lock:
            result = self._scan_locked(user_id, force)
        self.app.queue.publish(user_id)
        return result

    def _scan_locked(self, user_id, force):
        now = time.time()
        session_ids = self._pending_sessions(user_id, force)
        clusters = self._load_clusters(user_id) if session_ids else {}
        index = {}
        for cid, cluster in clusters.items():
            for term in cluster["terms"]:
                index.setdefault(term, set()).add(cid)

        new_signals = []
        watermarks = []
        turns_seen = 0
        for session_id in session_ids:
            session = self.app.activity.session_state(session_id)
            mark = None if force else self.db.query_one(
                "SELECT seq, carry, agent, turns FROM improve_watermarks WHERE session_id = ?", (session_id,))
            after = mark["seq"] if mark else -(2 ** 63)
            carry = mark["carry"] if mark else ""
            agent = mark["agent"] if mark else agent_of_source(session["source"])
            turn_index = mark["turns"] if mark else 0
            last_seq = self._readable_until(session_id, after if mark else None, session["ended_at"] is not None,
                                            now)
            if last_seq is None:
                continue
            parts, offsets, stamps = self.app.activity.input_text(session_id, after, last_seq)
            if not stamps:
                stamps = [utc_now_text(now)]
            offsets = [len(carry) + at for at in offsets]
            parts.insert(0, carry)
            text = "".join(parts)
            turns, rest = split_turns(text)
            for line, end in turns:
                typed = line.strip()
                if not typed:
                    continue
                index_here = turn_index
                turn_index += 1
                turns_seen += 1
                command = AGENT_COMMAND.match(typed)
                if command and agent == "terminal":
                    agent = command.group(1)
                    continue
                kinds, patterns = detect_signals(typed)
                if not kinds:
                    continue
                at = bisect.bisect_right(offsets, end - 1) - 1
                observed_at = stamps[max(at, 0)]
                new_signals.append({
                    "session_id": session_id, "turn_index": index_here, "agent": agent, "kinds": kinds,
                    "patterns": patterns, "text": mask_secrets(typed), "observed_at": observed_at,
                })
            watermarks.append((session_id, user_id, last_seq, text[rest:], agent, turn_index))

        touched = set()
        assignments = []
        for signal in new_signals:
            signal["observed_epoch"] = _epoch_of(signal["observed_at"])
            terms = instruction_terms(signal["text"])
            if len(terms) < MIN_TERMS:
                assignments.append(None)
                continue
            best, best_score = None, 0.0
            candidates = set()
            for term in terms:
                candidates |= index.get(term, set())
            for cid in sorted(candidates):
                score = jaccard(terms, clusters[cid]["terms"])
                if score > best_score:
                    best, best_score = cid, score
            if best is None or best_score < SAME_INSTRUCTION:
                key = " ".join(sorted(terms))
                best = cluster_id(user_id, key)
                if best not in clusters:
                    clusters[best] = {"terms": terms, "key": key, "instruction": instruction_text(signal["text"]),
                                      "new": True}
                    for term in terms:
                        index.setdefault(term, set()).add(best)
            assignments.append(best)
            touched.add(best)

        scanned_at = utc_now_text(now)
        with self.db.transaction() as conn:
            for signal, cid in zip(new_signals, assignments):
                conn.execute(
                    "INSERT INTO improve_signals (session_id, turn_index, user_id, cluster_id, agent, kinds, patterns, "
                    "text, observed_at, observed_epoch) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                    "ON CONFLICT(session_id, turn_index) DO NOTHING",
                    (signal["session_id"], signal["turn_index"], user_id, cid, signal["agent"],
                     json.dumps(signal["kinds"]), json.dumps(signal["patterns"]), signal["text"],
                     signal["observed_at"], signal["observed_epoch"]))
            conn.executemany(
                "INSERT INTO improve_watermarks (session_id, user_id, seq, carry, agent, turns) VALUES (?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(session_id) DO UPDATE SET seq = excluded.seq, carry = excluded.carry, "
                "agent = excluded.agent, turns = excluded.turns", watermarks)
            for cid in sorted(touched):
                cluster = clusters[cid]
                stats = conn.execute(
                    "SELECT COUNT(DISTINCT session_id) AS sessions, COUNT(*) AS turns, MAX(observed_epoch) AS last "
                    "FROM improve_signals WHERE cluster_id = ?", (cid,)).fetchone()
                last_seen = stats["last"] if stats["last"] is not None else now
                if cluster.get("new"):
                    # A dismissed suggestion found again keeps its standing: the row is only created once.
                    conn.execute(
                        "INSERT INTO improve_clusters (id, user_id, terms, instruction, status, created_at, updated_at, "
                        "last_seen_at, last_seen_epoch, session_count, turn_count) "
                        "VALUES (?, ?, ?, ?, 'open', ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO NOTHING",
                        (cid, user_id, cluster["key"], cluster["instruction"], scanned_at, scanned_at,
                         _iso(last_seen), last_seen, stats["sessions"], stats["turns"]))
                conn.execute(
                    "UPDATE improve_clusters SET session_count = ?, turn_count = ?, last_seen_at = ?, "
                    "last_seen_epoch = ?, updated_at = ? WHERE id = ?",
                    (stats["sessions"], stats["turns"], _iso(last_seen), last_seen, scanned_at, cid))
            settings = conn.execute("SELECT * FROM improve_settings WHERE user_id = ?", (user_id,)).fetchone()
            cadence = settings["cadence_hours"] if settings else DEFAULT_CADENCE_HOURS
            automatic = settings["automatic"] if settings else 0
            next_run = now + cadence * 3600 if automatic else None
            conn.execute("INSERT INTO improve_settings (user_id, automatic, cadence_hours, last_run_at, next_run_epoch) "
                         "VALUES (?, ?, ?, ?, ?) ON CONFLICT(user_id) DO UPDATE SET last_run_at = excluded.last_run_at, "
                         "next_run_epoch = excluded.next_run_epoch",
                         (user_id, automatic, cadence, scanned_at, next_run))
            found = 0
            if touched:
                marks = ",".join("?" * len(touched))
                found = conn.execute("SELECT COUNT(*) AS n FROM improve_clusters WHERE id IN (%s) AND session_count >= ?"
                                     % marks, (*sorted(touched), MIN_SESSIONS)).fetchone()["n"]

        return {
            "sessions_scanned": len(watermarks),
            "turns_observed": turns_seen,
            "signals_found": len(new_signals),
            "suggestions_found": found,
            "scanned_at": scanned_at,
            "processing": self.processing(user_id),
        }

    def _readable_until(self, session_id, after, ended, now):
        """The last seq a scan may read: chunks follow the watermark without a
        gap up to it. Batches can arrive out of order, so a missing chunk is
        waited for, but not for ever: not once the session has ended, nor once
        what follows the gap is older than GAP_WAIT_S. None: nothing to read."""
        low = -(2 ** 63) if after is None else after
        activity = self.app.activity
        stats = activity.chunk_span(session_id, low)
        if not stats["n"]:
            return None
        if (after is None or stats["lo"] == after + 1) and stats["hi"] - stats["lo"] + 1 == stats["n"]:
            return stats["hi"]
        last = None
        expected = None if after is None else after + 1
        for row in activity.chunk_times(session_id, low):
            if expected is not None and row["seq"] != expected:
                if not ended and _epoch_of(row["ts"]) > now - GAP_WAIT_S:
                    break
            last = row["seq"]
            expected = last + 1
        return last

    def _load_clusters(self, user_id):
        clusters = {}
        for row in self.db.query("SELECT id, terms, instruction FROM improve_clusters WHERE user_id = ?", (user_id,)):
            clusters[row["id"]] = {"terms": set(row["terms"].split()), "key": row["terms"],
                                   "instruction": row["instruction"]}
        return clusters

    # -- suggestions ----------------------------------------------------------------------

    @staticmethod
    def _status(row, now):
        """(status, snoozed_until) as the user sees them: a snooze ends on its own."""
        if row["status"] == "snoozed":
            until = row["snoozed_until_epoch"]
            if until is not None and until > now:
                return "snoozed", _iso(until)
            return "open", None
        return row["status"], None

    def _record(self, row, now):
        cid = row["id"]
        status, snoozed_until = self._status(row, now)
        # A suggestion may rest on thousands of turns: they are read grouped, and only the newest
        # few whole.
        groups = self.db.query("SELECT agent, kinds, patterns, COUNT(*) AS n, MIN(rowid) AS first "
                               "FROM improve_signals WHERE cluster_id = ? GROUP BY agent, kinds, patterns "
                               "ORDER BY first", (cid,))
        agents, patterns, kinds_count, by_agent = [], [], {}, {}
        for group in groups:
            if group["agent"] not in agents:
                agents.append(group["agent"])
            by_agent[group["agent"]] = by_agent.get(group["agent"], 0) + group["n"]
            for pattern in json.loads(group["patterns"]):
                if pattern not in patterns:
                    patterns.append(pattern)
            for kind in json.loads(group["kinds"]):
                kinds_count[kind] = kinds_count.get(kind, 0) + group["n"]
        agents.sort()
        kind = max(sorted(kinds_count), key=lambda k: kinds_count[k]) if kinds_count else "correction"
        newest = self.db.query("SELECT session_id, turn_index, agent, kinds, text, observed_at FROM improve_signals "
                               "WHERE cluster_id = ? ORDER BY observed_epoch DESC, session_id, turn_index DESC "
                               "LIMIT ?", (cid, EVIDENCE_SHOWN))
        evidence = [{
            "session_id": s["session_id"], "turn_index": s["turn_index"], "agent": s["agent"],
            "kinds": json.loads(s["kinds"]), "excerpt": excerpt(s["text"]), "observed_at": s["observed_at"],
        } for s in newest]
        instruction = row["instruction"]
        slug = slugify(instruction)
        # The agent that heard it most often gets its own guide first; the screen plans the first target.
        codex_first = by_agent.get("codex", 0) > by_agent.get("claude", 0)
        rules = [{"agent": "claude", "path": "CLAUDE.md", "artifact": "rule"},
                 {"agent": "codex", "path": "AGENTS.md", "artifact": "rule"}]
        if codex_first:
            rules.reverse()
        targets = rules + [{"agent": "claude", "path": ".claude/skills/%s/SKILL.md" % slug, "artifact": "skill"}]
        applications = [self._application_record(a) for a in self.db.query(
            "SELECT * FROM improve_applications WHERE suggestion_id = ? ORDER BY seq", (cid,))]
        title = instruction if len(instruction) <= 72 else instruction[:71] + "\u2026"
        record = {
            "id": cid,
            "kind": kind,
            "artifact": "rule",
            "title": title,
            "detail": "You gave this instruction in %d conversations (%d times). Writing it down once saves "
                      "repeating it." % (row["session_count"], row["turn_count"]),
            "body": "- " + instruction,
            "slug": slug,
            "terms": sorted(row["terms"].split()),
            "patterns": patterns,
            "agents": agents,
            "targets": targets,
            "evidence": evidence,
            "turn_count": row["turn_count"],
            "session_count": row["session_count"],
            "status": status,
            "stored_status": row["status"],
            "stale": row["last_seen_epoch"] < now - WINDOW_DAYS * 86400,
            "section": SECTION,
            "applications": applications,
            "applied": any("undone_at" not in a for a in applications),
            "created_at": row["created_at"],
            "updated_at": row["updated_at"],
            "last_seen_at": row["last_seen_at"],
        }
        if snoozed_until is not None:
            record["snoozed_until"] = snoozed_until
        return record

    @staticmethod
    def _application_record(row):
        record = {key: row[key] for key in ("id", "suggestion_id", "agent", "artifact", "path", "resolved_path",
                                            "inserted_text", "content_sha256", "applied_at")}
        record["created_file"] = bool(row["created_file"])
        if row["undone_at"] is not None:
            record["undone_at"] = row["undone_at"]
        return record

    def _suggestion_rows(self, user_id):
        return self.db.query("SELECT * FROM improve_clusters WHERE user_id = ? AND session_count >= ?",
                             (user_id, MIN_SESSIONS))

    def open_count(self, user_id):
        """Open suggestions not yet written down: what the home screen counts."""
        now = time.time()
        live = {r["suggestion_id"] for r in self.db.query(
            "SELECT DISTINCT suggestion_id FROM improve_applications WHERE user_id = ? AND undone_at IS NULL",
            (user_id,))}
        return sum(1 for row in self._suggestion_rows(user_id)
                   if self._status(row, now)[0] == "open" and row["id"] not in live)

    def list_suggestions(self, request):
        flag = request.query_value("include_dismissed")
        if flag not in (None, "true", "false"):
            raise ApiError(400, "include_dismissed must be true or false")
        include_dismissed = flag == "true"
        limit_text = request.query_value("limit")
        limit = 20
        if limit_text is not None:
            if not re.fullmatch(r"[0-9]{1,4}", limit_text) or not 1 <= int(limit_text) <= LIST_LIMIT_MAX:
                raise ApiError(400, "limit must be a whole number from 1 to %d" % LIST_LIMIT_MAX)
            limit = int(limit_text)
        user_id = request.user["id"]
        now = time.time()
        order = {"open": 0, "snoozed": 1, "dismissed": 2}
        rows = []
        counts = {"open": 0, "snoozed": 0, "dismissed": 0}
        for row in self._suggestion_rows(user_id):
            status, _ = self._status(row, now)
            counts[status] = counts.get(status, 0) + 1
            if status == "dismissed" and not include_dismissed:
                continue
            rows.append((order.get(status, 3), -row["session_count"], -row["turn_count"], -row["last_seen_epoch"],
                         row["id"], row))
        rows.sort(key=lambda entry: entry[:5])
        return {
            "suggestions": [self._record(entry[5], now) for entry in rows[:limit]],
            "counts": counts,
            "total": sum(counts.values()),
            "window_days": WINDOW_DAYS,
            "processing": self.processing(user_id),
        }

    def _own_suggestion(self, request):
        row = self.db.query_one("SELECT * FROM improve_clusters WHERE id = ? AND user_id = ? AND session_count >= ?",
                                (request.params["suggestion_id"], request.user["id"], MIN_SESSIONS))
        if row is None:
            raise ApiError(404, "unknown suggestion")
        return row

    def _set_status(self, request, status, until):
        self._own_suggestion(request)
        with self.db.transaction() as conn:
            conn.execute("UPDATE improve_clusters SET status = ?, snoozed_until_epoch = ?, updated_at = ? WHERE id = ?",
                         (status, until, utc_now_text(), request.params["suggestion_id"]))
        return self._answer(request)

    def _answer(self, request):
        user_id = request.user["id"]
        self.app.queue.publish(user_id)
        return self._record(self._own_suggestion(request), time.time())

    def dismiss(self, request):
        return self._set_status(request, "dismissed", None)

    def reopen(self, request):
        return self._set_status(request, "open", None)

    def snooze(self, request):
        days = field(request.json(), "days", int)
        if not 1 <= days <= SNOOZE_DAYS_MAX:
            raise ApiError(400, "field 'days' must be from 1 to %d" % SNOOZE_DAYS_MAX)
        return self._set_status(request, "snoozed", time.time() + days * 86400)

    def draft(self, request):
        """A rewording made here, without a model: the shortest phrasing the
        user actually typed for this instruction, as one imperative line."""
        row = self._own_suggestion(request)
        texts = [r["text"] for r in self.db.query(
            "SELECT text FROM improve_signals WHERE cluster_id = ? ORDER BY observed_epoch, session_id, turn_index",
            (row["id"],))]
        phrasings = sorted({instruction_text(t) for t in texts if instruction_text(t)}, key=lambda t: (len(t), t))
        wording = phrasings[0] if phrasings else row["instruction"]
        return {
            "suggestion_id": row["id"],
            "title": wording if len(wording) <= 72 else wording[:71] + "\u2026",
            "body": "- " + wording,
            "section": SECTION,
        }

    def apply(self, request):
        row = self._own_suggestion(request)
        body = request.json()
        values = {key: field(body, key, str) for key in ("agent", "path", "resolved_path", "inserted_text",
                                                          "content_sha256")}
        created_file = field(body, "created_file", bool)
        if not re.fullmatch(r"[0-9a-f]{64}", values["content_sha256"]):
            raise ApiError(400, "field 'content_sha256' must be 64 lowercase hexadecimal digits")
        now = time.time()
        record = self._record(row, now)
        target = next((t for t in record["targets"]
                       if t["agent"] == values["agent"] and t["path"] == values["path"]), None)
        if target is None:
            raise ApiError(400, "the target is not one of this suggestion's targets")
        user_id = request.user["id"]
        with self.db.transaction() as conn:
            # The same write reported twice (a retried request) is one application.
            same = conn.execute(
                "SELECT 1 FROM improve_applications WHERE suggestion_id = ? AND undone_at IS NULL AND agent = ? "
                "AND path = ? AND resolved_path = ? AND inserted_text = ? AND content_sha256 = ?",
                (row["id"], values["agent"], values["path"], values["resolved_path"], values["inserted_text"],
                 values["content_sha256"])).fetchone()
            if same is None:
                conn.execute(
                    "INSERT INTO improve_applications (id, user_id, suggestion_id, agent, artifact, path, resolved_path, "
                    "inserted_text, content_sha256, created_file, applied_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    (new_id("app_"), user_id, row["id"], values["agent"], target["artifact"], values["path"],
                     values["resolved_path"], values["inserted_text"], values["content_sha256"],
                     1 if created_file else 0, utc_now_text(now)))
                conn.execute("UPDATE improve_clusters SET updated_at = ? WHERE id = ?", (utc_now_text(now), row["id"]))
        return self._answer(request)

    def undo(self, request):
        user_id = request.user["id"]
        application_id = request.params["application_id"]
        with self.db.transaction() as conn:
            row = conn.execute("SELECT * FROM improve_applications WHERE id = ? AND user_id = ?",
                               (application_id, user_id)).fetchone()
            if row is None:
                raise ApiError(404, "unknown application")
            if row["undone_at"] is None:
                conn.execute("UPDATE improve_applications SET undone_at = ? WHERE id = ?", (utc_now_text(), application_id))
            row = conn.execute("SELECT * FROM improve_applications WHERE id = ?", (application_id,)).fetchone()
        self.app.queue.publish(user_id)
        return self._application_record(row)

    # -- home screen and scheduler ------------------------------------------------------

    def _add_to_snapshot(self, user_id, snapshot):
        snapshot["open_suggestions"] = self.open_count(user_id)

    def _run_scheduler(self):
        while not self._stopped:
            now = time.time()
            due = self.db.query("SELECT user_id, next_run_epoch FROM improve_settings WHERE automatic = 1 "
                                "AND next_run_epoch IS NOT NULL")
            wait = SCHEDULER_TICK_S
            for row in due:
                if row["next_run_epoch"] <= now:
                    try:
                        self.scan(row["user_id"])
                    except Exception:  # noqa: BLE001 - the next tick tries again
                        pass
                else:
                    wait = min(wait, row["next_run_epoch"] - now)
            # Snoozes that ended: back to open, and the home screen told.
            ended = self.db.query("SELECT DISTINCT user_id FROM improve_clusters WHERE status = 'snoozed' "
                                  "AND snoozed_until_epoch <= ?", (now,))
            if ended:
                with self.db.transaction() as conn:
                    conn.execute("UPDATE improve_clusters SET status = 'open', snoozed_until_epoch = NULL "
                                 "WHERE status = 'snoozed' AND snoozed_until_epoch <= ?", (now,))
                for row in ended:
                    self.app.queue.publish(row["user_id"])
            self.db.release_thread()
            self._wake.wait(max(0.05, wait))
            self._wake.clear()


def _epoch_of(text):
    try:
        return float(calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ")))
    except (TypeError, ValueError):
        return time.time()


def register(router, improve):
    router.add("GET", "v1/improve/settings", improve.get_settings)
    router.add("POST", "v1/improve/settings", improve.set_settings)
    router.add("POST", "v1/improve/scan", improve.scan_endpoint)
    router.add("GET", "v1/improve/suggestions", improve.list_suggestions)
    router.add("POST", "v1/improve/suggestions/{suggestion_id}/dismiss", improve.dismiss)
    router.add("POST", "v1/improve/suggestions/{suggestion_id}/snooze", improve.snooze)
    router.add("POST", "v1/improve/suggestions/{suggestion_id}/reopen", improve.reopen)
    router.add("POST", "v1/improve/suggestions/{suggestion_id}/draft", improve.draft)
    router.add("POST", "v1/improve/suggestions/{suggestion_id}/apply", improve.apply)
    router.add("POST", "v1/improve/applications/{application_id}/undo", improve.undo)
