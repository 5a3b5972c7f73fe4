"""Classifier sampling worker: samples and tags completed generations for the relay, in a process
of its own, so that tagging competes with the relay's request handlers neither for the
interpreter lock nor for the CPU it could use.

The relay starts it as `python3 relay/workers/classifier_worker.py DB_PATH` and writes to its standard
input: first one line with the lanes that can tag (JSON, see `relay.classifiers.Sampler`), then one
line per completed generation, `["user id", "generation id"]`. The worker reads the active
classifiers from the database itself and records activity and coverage there.

Its input closing means the relay has gone (stopped, or killed): the worker then exits, after at
most the chunk in hand, so it outlives the relay by a moment only. Should a newer relay start in
that moment and mark the chunk's pending rows interrupted, the worker leaves them so.

It uses the relay's own database settings (`relay.storage.db`: write-ahead log, busy time-out) and keeps
each of its transactions short. It runs at the relay's priority: it holds the database's write
lock for a moment now and then, and at a lower priority on a busy machine it was preempted while
holding it, so the relay's writes waited for it to be scheduled again (in all, about twice as long).
"""

import collections
import hashlib
import json
import os
import select
import sys
import time

if __name__ == "__main__":  # started as a program by the relay: the package is imported from the folder above it
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from relay.classifiers import ACTIVITY_CAP, interrupt_pending
from relay.core.ids import new_id
from relay.core.times import utc_now_text
from relay.storage.db import Database

# Sampling yields to traffic: work is gathered while completions keep arriving (some within
# every BATCH_QUIET seconds) and done once the relay is quiet, or after BATCH_WAIT_MAX seconds or
# BATCH_LIMIT completions under sustained load.
BATCH_LIMIT = 5000
BATCH_QUIET = 0.02
BATCH_WAIT_MAX = 5.0
# Activity rows written per transaction: each hold of the database's write lock stays short.
CHUNK = 64
# After each transaction the worker pauses this many times as long as the transaction took, so
# the relay's own writes rarely find the write lock taken (SQLite makes a writer that finds it
# taken sleep a millisecond or more).
PAUSE_FACTOR = 3.0
# Completions waiting here at most; beyond that the newest are dropped (and counted).
MAX_BACKLOG = 200000


def _fraction(*parts):
    """A stable number in [0, 1) for the given parts."""
    digest = hashlib.sha256("\x1f".join(parts).encode("utf-8")).digest()
    return int.from_bytes(digest[:8], "big") / 2.0 ** 64


def log(text):
    print("classifier sampling: %s" % text, file=sys.stderr, flush=True)


class Input:
    """The relay's pipe, read without blocking; `closed` once the relay has gone."""

    def __init__(self, fd):
        self.fd = fd
        self.closed = False
        self._partial = b""
        os.set_blocking(fd, False)

    def lines(self, timeout):
        """Complete lines that arrived, waiting up to `timeout` seconds (None: until something
        arrives) for the first; [] when nothing did or the pipe closed."""
        if self.closed:
            return []
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return []
        data = []
        while True:
            try:
                piece = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                break
            if not piece:
                self.closed = True
                break
            data.append(piece)
        *complete, self._partial = (self._partial + b"".join(data)).split(b"\n")
        return complete


class Worker:
    def __init__(self, db, source, lanes):
        self.db = db
        self.source = source
        self.lanes = lanes
        self.backlog = collections.deque()
        self.dropped = 0
        self._dropped_reported_at = 0.0

    # --- input ---------------------------------------------------------------

    def take(self, lines):
        for line in lines:
            if len(self.backlog) >= MAX_BACKLOG:
                self.dropped += 1
                continue
            try:
                user_id, generation_id = json.loads(line)
            except ValueError:
                log("ignored a malformed job")
                continue
            self.backlog.append((str(user_id), str(generation_id)))
        if self.dropped and time.monotonic() - self._dropped_reported_at > 10:
            self._dropped_reported_at = time.monotonic()
            log("the backlog is full; completions not sampled so far: %d" % self.dropped)

    def run(self):
        while not self.source.closed:
            if not self.backlog:
                self.take(self.source.lines(None))
                continue
            # Gather what arrives while completions keep coming, up to a limit. Reading once per
            # BATCH_QUIET, not at each completion, spares the relay a wake-up of this process
            # with every answer.
            started = time.monotonic()
            while len(self.backlog) < BATCH_LIMIT and time.monotonic() - started < BATCH_WAIT_MAX:
                time.sleep(BATCH_QUIET)
                lines = self.source.lines(0)
                if not lines:
                    break
                self.take(lines)
            if self.source.closed:
                break
            batch = [self.backlog.popleft() for _ in range(min(len(self.backlog), BATCH_LIMIT))]
            try:
                self.sample(batch)
            except Exception as err:  # noqa: BLE001 - a bad batch must not stop sampling for good
                log("a batch failed: %s" % err)

    # --- sampling ------------------------------------------------------------

    def tagging_lane(self, model):
        """The lane with structured output that serves the classifier's model, or None."""
        for lane in self.lanes:
            if model in (lane["id"], lane.get("routing_model")) and \
                    "response_format" in (lane.get("supported_parameters") or []):
                return lane
        return None

    def sample(self, batch):
        classifiers = {}
        for user_id in {user_id for user_id, _ in batch}:
            classifiers[user_id] = self.db.query("SELECT * FROM classifiers WHERE user_id = ? AND active = 1",
                                                 (user_id,))
        picked = []
        for user_id, generation_id in batch:
            for classifier in classifiers[user_id]:
                if _fraction("sample", classifier["id"], generation_id) < classifier["sampling_rate"]:
                    picked.append((new_id("cla_"), user_id, classifier, generation_id))
        chunks = [picked[start:start + CHUNK] for start in range(0, len(picked), CHUNK)]
        if not chunks:
            return
        parsed, tagged = {}, None
        # One transaction per chunk: it records the tags of the chunk before and writes this one
        # pending (a relay stopped before its tags are recorded marks those rows interrupted).
        for number, chunk in enumerate(chunks + [None]):
            began = time.monotonic()
            with self.db.transaction() as conn:
                if tagged:
                    self.finish(conn, tagged)
                if chunk:
                    self.start(conn, chunk)
            if not chunk:
                break
            tagged = self.tag(chunk, parsed)
            if number + 1 < len(chunks):
                # Let the relay write, keep the pipe drained.
                time.sleep((time.monotonic() - began) * PAUSE_FACTOR)
                self.take(self.source.lines(0))
            # A relay that has gone gets no more than the chunk in hand.
            if self.source.closed:
                with self.db.transaction() as conn:
                    self.finish(conn, tagged)
                return

    @staticmethod
    def start(conn, chunk):
        now = utc_now_text()
        conn.executemany("INSERT INTO classifier_activity (id, user_id, classifier_id, classifier_name, "
                         "generation_id, status, tags, created_at) VALUES (?, ?, ?, ?, ?, 'pending', '{}', ?)",
                         [(activity_id, user_id, c["id"], c["name"], generation_id, now)
                          for activity_id, user_id, c, generation_id in chunk])

    def tag(self, chunk, parsed):
        """activity id -> (classifier id, total to count it in, values of the row's update)."""
        results = {}
        for activity_id, _, classifier, generation_id in chunk:
            if classifier["id"] not in parsed:
                parsed[classifier["id"]] = (self.tagging_lane(classifier["model"]),
                                            json.loads(classifier["dimensions"]))
            lane, dimensions = parsed[classifier["id"]]
            if lane is None:
                results[activity_id] = (classifier["id"], "failed_total",
                                        ("failed", "{}", "model_unavailable", None, None, activity_id))
                continue
            tags = {}
            for dimension in dimensions:
                values = dimension["values"]
                pick = int(_fraction("tag", classifier["id"], generation_id, dimension["key"]) * len(values))
                tags[dimension["key"]] = values[pick]
            results[activity_id] = (classifier["id"], "succeeded_total",
                                    ("succeeded", json.dumps(tags), None, lane["id"], lane["provider"], activity_id))
        return results

    @staticmethod
    def finish(conn, results):
        # Only rows still pending: a relay started meanwhile has marked the others interrupted
        # and counted them so.
        marks = ",".join("?" * len(results))
        still = {row[0] for row in conn.execute("SELECT id FROM classifier_activity WHERE status = 'pending' "
                                                "AND id IN (%s)" % marks, list(results))}
        conn.executemany("UPDATE classifier_activity SET status = ?, tags = ?, error_code = ?, model_id = ?, "
                         "provider = ? WHERE id = ?", [results[key][2] for key in results if key in still])
        totals = collections.Counter((results[key][0], results[key][1]) for key in results if key in still)
        for classifier_id in sorted({classifier_id for classifier_id, _ in totals}):
            if conn.execute("SELECT 1 FROM classifiers WHERE id = ?", (classifier_id,)).fetchone() is None:
                # Deleted meanwhile: its rows go with it.
                conn.execute("DELETE FROM classifier_activity WHERE classifier_id = ?", (classifier_id,))
                continue
            for column in ("succeeded_total", "failed_total"):
                if totals[(classifier_id, column)]:
                    conn.execute("UPDATE classifiers SET %s = %s + ? WHERE id = ?" % (column, column),
                                 (totals[(classifier_id, column)], classifier_id))
            # Keep the newest rows; the totals above outlive the ones pruned.
            cutoff = conn.execute("SELECT seq FROM classifier_activity WHERE classifier_id = ? "
                                  "ORDER BY seq DESC LIMIT 1 OFFSET ?", (classifier_id, ACTIVITY_CAP)).fetchone()
            if cutoff is not None:
                conn.execute("DELETE FROM classifier_activity WHERE classifier_id = ? AND seq <= ? "
                             "AND status != 'pending'", (classifier_id, cutoff[0]))


def main(argv):
    if len(argv) not in (2, 3):
        sys.stderr.write("usage: classifier_worker.py DB_PATH [--replacing]\n")
        return 2
    source = Input(sys.stdin.fileno())
    lines = []
    while not lines and not source.closed:
        lines = source.lines(None)
    if not lines:
        return 0
    lanes = json.loads(lines[0])["lanes"]
    try:
        # The relay made the file before it started this worker. Gone, it went with the relay's
        # data: making it again would leave an empty database (and its folder) behind.
        db = Database(argv[1], create=False)
    except FileNotFoundError:
        return 0
    if argv[2:] == ["--replacing"]:
        # The worker before this one died: what it left pending will never be finished.
        interrupt_pending(db, "worker_restarted")
    worker = Worker(db, source, lanes)
    worker.take(lines[1:])
    worker.run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
