"""Usage classifiers: user-defined taxonomies that tag a sample of completed generations.

Sampling happens after a completion has been answered, in a worker process of its own
(workers/classifier_worker.py): a request handler only hands the generation's id to it through a
pipe, without ever waiting, so a classifier never delays a response. Tagging is offline and
deterministic: the same generation and classifier always get the same tags. Only tags and a
failure code are kept, never content."""

import atexit
import json
import math
import os
import subprocess
import sys
import threading
import time

try:
    import fcntl
except ImportError:  # not a POSIX system
    fcntl = None

from relay.core.errors import ApiError
from relay.core.fields import field
from relay.core.ids import new_id
from relay.core.times import utc_now_text
from relay.interpreter import child_environment

# The tables of this module.
SCHEMA = """
CREATE TABLE IF NOT EXISTS classifiers (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    name TEXT NOT NULL,
    model TEXT NOT NULL,
    sampling_rate REAL NOT NULL,
    prompt TEXT NOT NULL,
    dimensions TEXT NOT NULL,
    active INTEGER NOT NULL,
    succeeded_total INTEGER NOT NULL DEFAULT 0,
    failed_total INTEGER NOT NULL DEFAULT 0,
    interrupted_total INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS classifier_activity (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    user_id TEXT NOT NULL,
    classifier_id TEXT NOT NULL,
    classifier_name TEXT NOT NULL,
    generation_id TEXT NOT NULL,
    status TEXT NOT NULL,
    tags TEXT NOT NULL,
    error_code TEXT,
    model_id TEXT,
    provider TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS classifier_activity_by_classifier ON classifier_activity(classifier_id, seq);
"""

MAX_DIMENSIONS = 8
# Rows kept per classifier; the totals on the classifier outlive the rows.
ACTIVITY_CAP = 100

WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "workers", "classifier_worker.py")
# Room in the pipe to the worker: completions that can wait there while the worker is busy
# (about 80 bytes each) before the relay drops new ones.
PIPE_BYTES = 1 << 20
# A worker that died is replaced at most this often.
RESTART_INTERVAL = 1.0
# Completions kept in the relay while no worker takes them (one is being started), handed to the
# next worker as soon as its pipe is open; beyond this many the newest are dropped (and counted).
HELD_MAX = 10000


def validate_input(body):
    """The stored form of a create or replace body; refuses what could not be sampled or shown."""
    name = field(body, "name", str).strip()
    if not name:
        raise ApiError(400, "a classifier needs a name")
    model = field(body, "model", str)
    if not model.strip():
        raise ApiError(400, "a classifier needs a model")
    rate = body.get("sampling_rate")
    if isinstance(rate, bool) or not isinstance(rate, (int, float)) or not math.isfinite(rate) \
            or not 0 <= rate <= 1:
        raise ApiError(400, "field 'sampling_rate' must be a number from 0 to 1")
    prompt = field(body, "prompt", str, required=False, default="")
    active = field(body, "active", bool, required=False, default=True)
    dimensions = field(body, "dimensions", list)
    if not 1 <= len(dimensions) <= MAX_DIMENSIONS:
        raise ApiError(400, "a classifier needs 1 to %d dimensions" % MAX_DIMENSIONS)
    checked, keys = [], set()
    for dimension in dimensions:
        if not isinstance(dimension, dict):
            raise ApiError(400, "every dimension must be an object")
        key = field(dimension, "key", str).strip()
        label = field(dimension, "label", str, required=False, default="")
        values = field(dimension, "values", "list_of_str")
        if not key:
            raise ApiError(400, "every dimension needs a key")
        if key in keys:
            raise ApiError(400, "dimension key '%s' is used twice" % key)
        keys.add(key)
        if len([v for v in values if v.strip()]) < 2 or any(not v.strip() for v in values):
            raise ApiError(400, "dimension '%s' needs at least two non-empty values" % key)
        checked.append({"key": key, "label": label, "values": list(values)})
    return {"name": name, "model": model, "sampling_rate": float(rate), "prompt": prompt, "dimensions": checked,
            "active": active}


class Classifiers:
    def __init__(self, app):
        self.app = app
        self.db = app.db
        # Rows a previous run left pending will never be finished.
        interrupt_pending(self.db, "relay_restarted")
        # Tagged by the router's lanes: installed after routing.
        self.sampler = Sampler(self.db.path, app.routing.catalog.lanes)
        atexit.register(self.sampler.close)

    # --- records -----------------------------------------------------------

    def _record(self, row):
        pending = self.db.query_one("SELECT COUNT(*) FROM classifier_activity WHERE classifier_id = ? "
                                    "AND status = 'pending'", (row["id"],))[0]
        coverage = {"succeeded": row["succeeded_total"], "pending": pending, "failed": row["failed_total"]}
        if row["interrupted_total"]:
            coverage["interrupted"] = row["interrupted_total"]
        return {"id": row["id"], "name": row["name"], "model": row["model"], "sampling_rate": row["sampling_rate"],
                "prompt": row["prompt"], "dimensions": json.loads(row["dimensions"]), "active": bool(row["active"]),
                "coverage": coverage, "created_at": row["created_at"], "updated_at": row["updated_at"]}

    @staticmethod
    def _activity_record(row):
        record = {key: row[key] for key in ("id", "generation_id", "classifier_id", "classifier_name", "status",
                                            "created_at")}
        record["tags"] = json.loads(row["tags"])
        for key in ("error_code", "model_id", "provider"):
            if row[key] is not None:
                record[key] = row[key]
        return record

    def _owned(self, user_id, classifier_id):
        row = self.db.query_one("SELECT * FROM classifiers WHERE id = ? AND user_id = ?", (classifier_id, user_id))
        if row is None:
            raise ApiError(404, "unknown classifier")
        return row

    # --- endpoints ---------------------------------------------------------

    def list(self, request):
        rows = self.db.query("SELECT * FROM classifiers WHERE user_id = ? ORDER BY created_at, rowid",
                             (request.user["id"],))
        return {"data": [self._record(row) for row in rows]}

    def activity(self, request):
        rows = self.db.query("SELECT * FROM classifier_activity WHERE user_id = ? ORDER BY seq DESC",
                             (request.user["id"],))
        return [self._activity_record(row) for row in rows]

    def create(self, request):
        values = validate_input(request.json())
        now = utc_now_text()
        classifier_id = new_id("cls_")
        with self.db.transaction() as conn:
            conn.execute("INSERT INTO classifiers (id, user_id, name, model, sampling_rate, prompt, dimensions, "
                         "active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         (classifier_id, request.user["id"], values["name"], values["model"],
                          values["sampling_rate"], values["prompt"], json.dumps(values["dimensions"]),
                          int(values["active"]), now, now))
        return {"data": self._record(self._owned(request.user["id"], classifier_id))}

    def replace(self, request):
        classifier_id = request.params["classifier_id"]
        self._owned(request.user["id"], classifier_id)
        values = validate_input(request.json())
        with self.db.transaction() as conn:
            conn.execute("UPDATE classifiers SET name = ?, model = ?, sampling_rate = ?, prompt = ?, dimensions = ?, "
                         "active = ?, updated_at = ? WHERE id = ?",
                         (values["name"], values["model"], values["sampling_rate"], values["prompt"],
                          json.dumps(values["dimensions"]), int(values["active"]), utc_now_text(), classifier_id))
        return {"data": self._record(self._owned(request.user["id"], classifier_id))}

    def delete(self, request):
        classifier_id = request.params["classifier_id"]
        self._owned(request.user["id"], classifier_id)
        with self.db.transaction() as conn:
            conn.execute("DELETE FROM classifier_activity WHERE classifier_id = ?", (classifier_id,))
            conn.execute("DELETE FROM classifiers WHERE id = ?", (classifier_id,))
        return {"deleted": True}

    # --- sampling ----------------------------------------------------------

    def after_completion(self, user_id, generation, lane):
        """Called once a completion's answer is built; only hands the work on."""
        self.sampler.submit(user_id, generation["id"])


def interrupt_pending(db, error_code):
    """Marks the rows still pending interrupted: the sampler that wrote them has gone."""
    with db.transaction() as conn:
        for row in conn.execute("SELECT classifier_id, COUNT(*) AS n FROM classifier_activity "
                                "WHERE status = 'pending' GROUP BY classifier_id").fetchall():
            conn.execute("UPDATE classifiers SET interrupted_total = interrupted_total + ? WHERE id = ?",
                         (row["n"], row["classifier_id"]))
        conn.execute("UPDATE classifier_activity SET status = 'interrupted', error_code = ? "
                     "WHERE status = 'pending'", (error_code,))


class Sampler:
    """The relay's end of the sampling worker: starts it, hands it completed generations through
    a pipe, and stops it with the relay. Handing on never blocks: when the pipe is full (the
    worker far behind) the generation is not sampled, and counted. While no worker takes them (the
    one before died and the next is being started) completions are held here and handed to the
    next worker once its pipe is open."""

    def __init__(self, db_path, lanes, pipe_bytes=PIPE_BYTES):
        self.db_path = db_path
        # What the worker needs to know of the lanes to pick the one that tags.
        self.lanes = [{"id": lane["id"], "routing_model": lane.get("routing_model"), "provider": lane["provider"],
                       "supported_parameters": list(lane.get("supported_parameters") or [])} for lane in lanes]
        self._credential_names = frozenset(lane["api_key_env"] for lane in lanes if lane.get("api_key_env"))
        self._pipe_request = pipe_bytes
        # The pipe's size as granted (a multiple of the page size), None where it cannot be set.
        self.pipe_bytes = None
        self.dropped = 0
        self._lock = threading.Lock()
        self._proc = None
        self._fd = None
        self._held = []
        self._closed = False
        self._restarting = False
        self._started_at = 0.0
        self._reported_at = 0.0
        self._start(replacing=False)

    @property
    def pid(self):
        proc = self._proc
        return proc.pid if proc is not None else None

    def _start(self, replacing):
        """Starts a worker and hands it what was held meanwhile; False when none could be started."""
        command = [sys.executable, WORKER, self.db_path] + (["--replacing"] if replacing else [])
        self._started_at = time.monotonic()
        try:
            # Its own standard output: whoever reads the relay's must not wait for the worker too.
            proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, close_fds=True,
                                    env=child_environment(self._credential_names))
        except OSError as err:
            print("classifier sampling: cannot start the worker: %s" % err, file=sys.stderr, flush=True)
            return False
        fd = proc.stdin.fileno()
        try:
            self.pipe_bytes = fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, self._pipe_request)
        except (AttributeError, OSError):
            pass  # the system's own size (F_SETPIPE_SZ is Linux's)
        try:
            os.write(fd, json.dumps({"lanes": self.lanes}).encode("utf-8") + b"\n")
        except OSError:
            proc.stdin.close()
            proc.wait()
            return False
        os.set_blocking(fd, False)
        with self._lock:
            if self._closed:
                proc.stdin.close()
                proc.wait()
                return False
            self._proc, self._fd = proc, fd
            held, self._held = self._held, []
            for line in held:
                why = self._hand_on(line)
                if why is not None:
                    self._count_dropped(why)
        return True

    def _hand_on(self, line):
        """Under the lock: writes one line to the worker, or holds it while no worker runs.
        Returns why the line was dropped, or None."""
        if self._fd is not None:
            try:
                os.write(self._fd, line)  # a line is far below PIPE_BUF: written whole or not at all
                return None
            except BlockingIOError:
                return "the worker is behind"
            except OSError:
                # The worker died: its end of the pipe is closed.
                self._proc.stdin.close()
                self._fd = None
        if self._closed:
            return "the relay is stopping"
        if len(self._held) >= HELD_MAX:
            return "the worker is not running"
        self._held.append(line)
        return None

    def _count_dropped(self, why):
        """Under the lock: counts a completion not sampled, and tells so now and then."""
        self.dropped += 1
        if time.monotonic() - self._reported_at > 10:
            self._reported_at = time.monotonic()
            print("classifier sampling: %s; completions not sampled so far: %d" % (why, self.dropped),
                  file=sys.stderr, flush=True)

    def submit(self, user_id, generation_id):
        line = json.dumps([user_id, generation_id]).encode("utf-8") + b"\n"
        with self._lock:
            why = self._hand_on(line)
            if why is not None:
                self._count_dropped(why)
            restart = self._fd is None and not self._closed and not self._restarting
            if restart:
                self._restarting = True
            dead = self._proc
        if restart:
            # Started aside: the request that noticed must not wait for a new process.
            threading.Thread(target=self._replace, args=(dead,), name="classifier-worker-start", daemon=True).start()

    def _replace(self, dead):
        try:
            while True:
                if dead is not None:
                    dead.wait()
                pause = RESTART_INTERVAL - (time.monotonic() - self._started_at)
                if pause > 0:
                    time.sleep(pause)  # a worker that dies at once is not restarted in a tight loop
                started = not self._closed and self._start(replacing=True)
                with self._lock:
                    # Decided under the lock: a completion held after this sees no restart
                    # under way and starts one itself.
                    if not started or self._fd is not None or not self._held:
                        self._restarting = False
                        return
                    dead = self._proc  # died while taking what was held: once more
        except BaseException:
            with self._lock:
                self._restarting = False
            raise

    def close(self, wait=0.0):
        """Closes the worker's input: it finishes the chunk in hand and exits by itself, as it
        does when the relay is killed. The relay does not wait for it (stopping stays quick); a
        caller may wait up to `wait` seconds, after which the worker is killed."""
        with self._lock:
            self._closed = True
            self.dropped += len(self._held)
            self._held = []
            proc, self._fd = self._proc, None
            if proc is not None and not proc.stdin.closed:
                proc.stdin.close()
        if proc is None or not wait:
            return
        try:
            proc.wait(wait)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def register(router, classifiers):
    router.add("GET", "v1/classifiers", classifiers.list)
    router.add("POST", "v1/classifiers", classifiers.create)
    router.add("GET", "v1/classifiers/activity", classifiers.activity)
    router.add("PUT", "v1/classifiers/{classifier_id}", classifiers.replace)
    router.add("DELETE", "v1/classifiers/{classifier_id}", classifiers.delete)
