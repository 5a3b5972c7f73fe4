"""SQLite storage of the relay: one connection per thread, explicit
transactions, parameterised statements only."""

import contextlib
import os
import sqlite3
import threading

MAX_IDLE_CONNECTIONS = 8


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
        # Connections of threads that have ended, for the next threads: a
        # connection per request thread would otherwise be opened, set up
        # and closed for every HTTP connection. A connection is used by one
        # thread at a time, so it may move between threads.
        self._idle = []
        self._idle_lock = threading.Lock()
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
            with self._idle_lock:
                conn = self._idle.pop() if self._idle else None
            if conn is not None:
                self._local.conn = conn
                return conn
            # Autocommit mode: every multi-statement change goes through
            # transaction(), which takes the write lock up front.
            conn = sqlite3.connect(self.path, timeout=10, isolation_level=None, check_same_thread=False)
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
            if conn.in_transaction:
                conn.execute("ROLLBACK")
            with self._idle_lock:
                if len(self._idle) < MAX_IDLE_CONNECTIONS:
                    self._idle.append(conn)
                    return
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

    def query(self, sql, params=()):
        return self.conn().execute(sql, params).fetchall()

    def query_one(self, sql, params=()):
        return self.conn().execute(sql, params).fetchone()
