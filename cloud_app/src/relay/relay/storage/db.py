"""SQLite storage of the relay: one connection per thread, explicit
transactions, parameterised statements only, and a writing thread that
commits the writes queued together (the ledger rows of the requests of the
moment, concurrent uploads) in one transaction."""

import collections
import contextlib
import os
import sqlite3
import sys
import threading

# Later writes taken into one transaction at most.
LATER_BATCH = 256


def prepare_private_file(path):
    """Create the folder (0700) and the file (0600) if missing; the database
    holds session hashes and second-factor secrets."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        os.makedirs(folder, mode=0o700, exist_ok=True)
    fd = os.open(path, os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0), 0o600)
    try:
        os.fchmod(fd, 0o600)
    finally:
        os.close(fd)


class Database:
    def __init__(self, path):
        self.path = os.path.abspath(path)
        prepare_private_file(self.path)
        self._local = threading.local()
        # One writer at a time, queued here: SQLite admits one anyway, and
        # writers left to its busy handler poll with growing sleeps, so under
        # many concurrent uploads some waited past the busy time-out and
        # failed while others went first.
        self._write_lock = threading.Lock()
        # Writes queued by write_later(), and how many of all queued so far are written.
        self._later = collections.deque()
        self._later_changed = threading.Condition()
        self._queued = 0
        self._written = 0
        self._later_thread = None
        conn = self.conn()
        # Large pages for a new database (an existing one keeps its own): terminal
        # chunks are kilobytes each, and with small pages every one of them spills
        # into overflow pages, which makes storing a batch several times slower.
        conn.execute("PRAGMA page_size=65536")
        conn.execute("PRAGMA journal_mode=WAL")

    def apply_schema(self, schema):
        """Creates what an endpoint module's tables need; each module declares its own."""
        if schema:
            self.conn().executescript(schema)

    def conn(self):
        conn = getattr(self._local, "conn", None)
        if conn is None:
            # Autocommit mode: every multi-statement change goes through
            # transaction(), which takes the write lock up front.
            conn = sqlite3.connect(self.path, timeout=10, isolation_level=None)
            conn.row_factory = sqlite3.Row
            conn.execute("PRAGMA foreign_keys=ON")
            conn.execute("PRAGMA busy_timeout=10000")
            # With the write-ahead log, NORMAL keeps the database consistent
            # through any crash and skips the disk flush at every commit (a
            # power cut may lose the last commits): terminal capture commits
            # several times a second.
            conn.execute("PRAGMA synchronous=NORMAL")
            self._local.conn = conn
        return conn

    def release_thread(self):
        conn = getattr(self._local, "conn", None)
        if conn is not None:
            self._local.conn = None
            conn.close()

    @contextlib.contextmanager
    def transaction(self):
        conn = self.conn()
        with self._write_lock:
            conn.execute("BEGIN IMMEDIATE")
            try:
                yield conn
            except BaseException:
                conn.execute("ROLLBACK")
                raise
            else:
                conn.execute("COMMIT")

    # -- writes on the writing thread --------------------------------------------------

    def write_later(self, write, after=None):
        """Queues write(conn) to run in a transaction on the writing thread, and
        returns at once; after() runs there once it is committed. Writes run in
        the order queued; finish_writes() waits for those queued before it."""
        self._queue(_Write(write, after))

    def write_together(self, write):
        """Runs write(conn) on the writing thread in one transaction with the
        other writes queued at the moment, and returns its result once that is
        committed (or raises its error; the others are kept). Concurrent
        uploads share one commit this way instead of queueing for one each."""
        job = _Write(write, None, threading.Event())
        self._queue(job)
        job.done.wait()
        if job.error is not None:
            raise job.error
        return job.result

    def _queue(self, job):
        with self._later_changed:
            self._later.append(job)
            self._queued += 1
            if self._later_thread is None:
                self._later_thread = threading.Thread(target=self._write_queued, name="writes", daemon=True)
                self._later_thread.start()
            self._later_changed.notify_all()

    def finish_writes(self, timeout_s=None):
        """Waits until the writes queued before the call are written, at most timeout_s; True when
        they are. A stopping relay calls it, and so do the reads of what requests write after their
        answer (the ledger), so that whoever was answered finds the request's row."""
        with self._later_changed:
            target = self._queued
            return self._later_changed.wait_for(lambda: self._written >= target, timeout_s)

    def _write_queued(self):
        while True:
            with self._later_changed:
                self._later_changed.wait_for(lambda: self._later)
                batch = [self._later.popleft() for _ in range(min(LATER_BATCH, len(self._later)))]
            # What arrived together is written in one transaction; each write in a savepoint of
            # its own, so that one that fails takes no other with it.
            try:
                with self.transaction() as conn:
                    for job in batch:
                        conn.execute("SAVEPOINT queued")
                        try:
                            job.result = job.write(conn)
                        except Exception as exc:  # noqa: BLE001 - its caller's, or reported
                            conn.execute("ROLLBACK TO queued")
                            job.error = exc
                        conn.execute("RELEASE queued")
            except Exception as exc:  # noqa: BLE001 - the store refused the whole batch
                for job in batch:
                    job.error = job.error or exc
            for job in batch:
                job.finish()
            with self._later_changed:
                self._written += len(batch)
                self._later_changed.notify_all()

    def query(self, sql, params=()):
        return self.conn().execute(sql, params).fetchall()

    def query_one(self, sql, params=()):
        return self.conn().execute(sql, params).fetchone()


class _Write:
    """One write queued for the writing thread: `done` is set for a caller that waits
    (write_together); `after` runs for one that does not (write_later), whose failure is
    reported here since no caller sees it."""

    __slots__ = ("write", "after", "done", "result", "error")

    def __init__(self, write, after, done=None):
        self.write = write
        self.after = after
        self.done = done
        self.result = None
        self.error = None

    def finish(self):
        if self.done is not None:
            self.done.set()
            return
        if self.error is not None:
            _report_failed_write(self.error)
        if self.after is not None:
            try:
                self.after()
            except Exception as exc:  # noqa: BLE001 - reported, the others go on
                _report_failed_write(exc)


def _report_failed_write(exc):
    sys.stderr.write("relay: a queued write failed: %s\n" % type(exc).__name__)
    sys.stderr.flush()
