"""Usage classifiers: user-defined taxonomies that tag a sample of completed generations.

Sampling happens after a completion has been answered, on a worker thread of its own, so a
classifier never delays a response. Tagging is offline and deterministic: the same generation
and classifier always get the same tags. Only tags and a failure code are kept, never content."""

import hashlib
import json
import math
import queue
import sys
import threading
import time

from relay_core import ApiError, field, new_id, utc_now_text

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
# Sampling yields to traffic: work is gathered while completions keep arriving (each within
# BATCH_QUIET seconds of the last) and done once the relay is quiet, or after BATCH_WAIT_MAX
# seconds or BATCH_LIMIT completions under sustained load.
BATCH_LIMIT = 5000
BATCH_QUIET = 0.02
BATCH_WAIT_MAX = 5.0
# Activity rows written per transaction.
CHUNK = 64


def _fraction(*parts):
    """A stable number in [0, 1) for the given parts."""
    digest = hashlib.sha256("\x1f".join(parts).encode("utf-8")).digest()
    return int.from_bytes(digest[:8], "big") / 2.0 ** 64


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
        with self.db.transaction() as conn:
            # Rows a previous run left pending will never be finished.
            for row in conn.execute("SELECT classifier_id, COUNT(*) AS n FROM classifier_activity "
                                    "WHERE status = 'pending' GROUP BY classifier_id").fetchall():
                conn.execute("UPDATE classifiers SET interrupted_total = interrupted_total + ? WHERE id = ?",
                             (row["n"], row["classifier_id"]))
            conn.execute("UPDATE classifier_activity SET status = 'interrupted', error_code = 'relay_restarted' "
                         "WHERE status = 'pending'")
        self._jobs = queue.Queue()
        self._worker = threading.Thread(target=self._run, name="classifier-sampling", daemon=True)
        self._worker.start()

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
        """Called once a completion's answer is built; only queues the work."""
        self._jobs.put((user_id, generation["id"]))

    def _run(self):
        while True:
            batch = [self._jobs.get()]
            # Gather what arrives while completions keep coming (up to a limit): the work runs
            # in this process and would otherwise compete with the completions for the CPU.
            started = time.monotonic()
            while len(batch) < BATCH_LIMIT and time.monotonic() - started < BATCH_WAIT_MAX:
                try:
                    batch.append(self._jobs.get(timeout=BATCH_QUIET))
                except queue.Empty:
                    break
            try:
                self._sample(batch)
            except Exception as err:  # noqa: BLE001 - a bad batch must not stop sampling for good
                print("classifier sampling failed: %s" % err, file=sys.stderr, flush=True)

    def _tagging_lane(self, model):
        """The lane with structured output that serves the classifier's model, or None."""
        for lane in getattr(self.app.routing, "lanes", []) or []:
            if model in (lane["id"], lane.get("routing_model")) and \
                    "response_format" in (lane.get("supported_parameters") or []):
                return lane
        return None

    def _sample(self, batch):
        classifiers = {}
        for user_id in {user_id for user_id, _ in batch}:
            classifiers[user_id] = self.db.query("SELECT * FROM classifiers WHERE user_id = ? AND active = 1",
                                                 (user_id,))
        picked = []
        for user_id, generation_id in batch:
            for classifier in classifiers[user_id]:
                if _fraction("sample", classifier["id"], generation_id) < classifier["sampling_rate"]:
                    picked.append((new_id("cla_"), user_id, classifier, generation_id))
        # Small chunks keep each hold of the database's write lock short, so a completion that
        # finishes meanwhile waits little to write its own ledger row.
        for start in range(0, len(picked), CHUNK):
            self._record_chunk(picked[start:start + CHUNK])
            time.sleep(0)

    def _record_chunk(self, picked):
        now = utc_now_text()
        # Pending first: a relay stopped before the tags are written marks these interrupted.
        with self.db.transaction() as conn:
            conn.executemany("INSERT INTO classifier_activity (id, user_id, classifier_id, classifier_name, "
                             "generation_id, status, tags, created_at) VALUES (?, ?, ?, ?, ?, 'pending', '{}', ?)",
                             [(activity_id, user_id, c["id"], c["name"], generation_id, now)
                              for activity_id, user_id, c, generation_id in picked])
        results, totals, parsed = [], {}, {}
        for activity_id, _, classifier, generation_id in picked:
            if classifier["id"] not in parsed:
                parsed[classifier["id"]] = (self._tagging_lane(classifier["model"]),
                                            json.loads(classifier["dimensions"]))
            lane, dimensions = parsed[classifier["id"]]
            if lane is None:
                results.append(("failed", "{}", "model_unavailable", None, None, activity_id))
                column = "failed_total"
            else:
                tags = {}
                for dimension in dimensions:
                    values = dimension["values"]
                    pick = int(_fraction("tag", classifier["id"], generation_id, dimension["key"]) * len(values))
                    tags[dimension["key"]] = values[pick]
                results.append(("succeeded", json.dumps(tags), None, lane["id"], lane["provider"], activity_id))
                column = "succeeded_total"
            key = (classifier["id"], column)
            totals[key] = totals.get(key, 0) + 1
        with self.db.transaction() as conn:
            conn.executemany("UPDATE classifier_activity SET status = ?, tags = ?, error_code = ?, model_id = ?, "
                             "provider = ? WHERE id = ?", results)
            for (classifier_id, column), count in totals.items():
                # A classifier deleted meanwhile updates nothing here and loses its rows below.
                conn.execute("UPDATE classifiers SET %s = %s + ? WHERE id = ?" % (column, column),
                             (count, classifier_id))
                if conn.execute("SELECT 1 FROM classifiers WHERE id = ?", (classifier_id,)).fetchone() is None:
                    conn.execute("DELETE FROM classifier_activity WHERE classifier_id = ?", (classifier_id,))
                    continue
                # Keep the newest rows; the totals above outlive the ones pruned.
                cutoff = conn.execute("SELECT seq FROM classifier_activity WHERE classifier_id = ? "
                                      "ORDER BY seq DESC LIMIT 1 OFFSET ?", (classifier_id, ACTIVITY_CAP)).fetchone()
                if cutoff is not None:
                    conn.execute("DELETE FROM classifier_activity WHERE classifier_id = ? AND seq <= ? "
                                 "AND status != 'pending'", (classifier_id, cutoff[0]))


def register(router, classifiers):
    router.add("GET", "v1/classifiers", classifiers.list)
    router.add("POST", "v1/classifiers", classifiers.create)
    router.add("GET", "v1/classifiers/activity", classifiers.activity)
    router.add("PUT", "v1/classifiers/{classifier_id}", classifiers.replace)
    router.add("DELETE", "v1/classifiers/{classifier_id}", classifiers.delete)
