"""SQLite storage of the relay: one connection per thread, explicit
transactions, parameterised statements only, and a writing thread that
commits the writes queued together (the ledger rows of the requests of the
moment, concurrent uploads) in one transaction.

Every write whose answer tells of it is on the disk before that answer: its
commit is followed by a flush of the log to the disk (fdatasync) that all the
commits of the moment share (_GroupSync). SQLite's own flush at every commit
(synchronous=FULL) would take one each, one after another under the write
lock; commits themselves run as synchronous=NORMAL, which keeps the database
consistent through any crash and leaves the log's flush to that shared one."""

import asyncio
import collections
import contextlib
import errno
import itertools
import os
import sqlite3
import stat
import sys
import threading
import time


# The store is two files. The main one holds the records that requests write a few rows of at a time
# (the ledger, its marks, keys, sessions, the queue): small pages, so that a commit of a row writes
# a few kilobytes. Its neighbour, attached as `capture`, holds the captured terminal output: large
# pages, which its chunks of several kilobytes each fill without spilling into overflow pages.
PAGE_SIZE = 4096
CAPTURE_SCHEMA = "capture"
CAPTURE_PAGE_SIZE = 65536

# Later writes taken into one transaction at most.
LATER_BATCH = 256
# How long a connection waits for another writer to finish.
BUSY_TIMEOUT_MS = 10000
# SQLite's own: the log is copied into the database at the commit that takes it past this many pages.
WAL_AUTOCHECKPOINT_PAGES = 1000
# After this many writes on the loop, the writing thread copies the log into the database (the loop's
# own commits never do: that copy can take as long as a hundred commits).
CHECKPOINT_AFTER_HERE = 16
# The copy goes on while writes come, again and again over what they added meanwhile, as long as it
# gains on them: until a pass takes at most this many pages of the log, or no fewer than the pass
# before it, or as many writes on the loop came during a pass as started the copy, or this many
# passes were made.
CHECKPOINT_SETTLED_PAGES = 32
CHECKPOINT_PASSES = 5
# After this many writes on the loop since the log last started again, the loop writes no more itself
# until it does: its writes queue for the writing thread, behind the copy, so that writes faster than
# the copy cannot make the log grow as long as they come.
CHECKPOINT_BEHIND_HERE = 3 * CHECKPOINT_AFTER_HERE

# Longest a thread goes on trusting what it last read of the change counts while neither a commit of
# this process nor a new request came: another program's change is seen by then.
RECHECK_S = 0.1

# How many changes each watched table has seen, counted by triggers in the file itself, so that a
# change made by any connection (another thread's, another program's) counts.
VERSIONS_SCHEMA = """
CREATE TABLE IF NOT EXISTS table_versions (
    name TEXT PRIMARY KEY,
    version INTEGER NOT NULL
) WITHOUT ROWID;
"""


def capture_path(path):
    """The file of the capture beside the store at `path`: relay.db -> relay-capture.db."""
    stem, extension = os.path.splitext(path)
    return stem + "-capture" + extension


def prepare_private_file(path):
    """Create the folder (0700) and the file (0600) if missing; the database
    holds session hashes and second-factor secrets. A file there already is
    not opened: closing a descriptor of it would give up the locks that this
    process's connections to it hold (POSIX locks belong to the process)."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        os.makedirs(folder, mode=0o700, exist_ok=True)
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), 0o600)
    except FileExistsError:
        if not stat.S_ISREG(os.lstat(path).st_mode):
            raise OSError(errno.ELOOP, "not a regular file", path)
        os.chmod(path, 0o600)
        return
    try:
        os.fchmod(fd, 0o600)
    finally:
        os.close(fd)


class Database:
    def __init__(self, path, create=True):
        """The database at `path`, made first when `create`; without it, a missing file is a
        FileNotFoundError (nothing is made in its place)."""
        self.path = os.path.abspath(path)
        self.capture_path = capture_path(self.path)
        if create:
            prepare_private_file(self.path)
            prepare_private_file(self.capture_path)
        elif not os.path.isfile(self.path) or not os.path.isfile(self.capture_path):
            raise FileNotFoundError(self.path)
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
        # A wake-up of the writing thread waits for the loop's next turn.
        self._wake_due = False
        # True while the writing thread writes a batch.
        self._writing = False
        # The thread writing on the loop (write_together's `here`), and what waits for it to finish.
        self._here_thread = None
        self._after_here = []
        self._here_writes = 0
        # _here_writes when writes were last held for the end of the log.
        self._here_writes_copied = 0
        self._checkpoint_due = False
        # Changes whenever this process commits and whenever a request begins: until it does, a
        # thread's change counts stand without asking the file (each ask gives up the interpreter lock).
        self._epochs = itertools.count(1)
        self.epoch = 0
        # Until a server marks its requests (look_again), the file is asked every time.
        self._requests_marked = False
        self._group_sync = _GroupSync(self)
        # Coroutines waiting for a flush of what was committed on the loop, and the thread that makes it.
        self._flush_asked = threading.Condition()
        self._flush_waiting = []
        self._flush_thread = None
        conn = self.conn()
        # The page sizes take for new files only (move_apart() settles those of an older store).
        conn.execute("PRAGMA main.page_size=%d" % PAGE_SIZE)
        conn.execute("PRAGMA main.journal_mode=WAL")
        conn.execute("PRAGMA %s.page_size=%d" % (CAPTURE_SCHEMA, CAPTURE_PAGE_SIZE))
        conn.execute("PRAGMA %s.journal_mode=WAL" % CAPTURE_SCHEMA)

    def apply_schema(self, schema):
        """Creates what an endpoint module's tables need; each module declares its own."""
        if schema:
            self.conn().executescript(schema)
            self._local.versions = None

    def watch(self, table, ignore=()):
        """Counts every change to `table` in table_versions: each insert and delete, and each update
        that changes a column other than those in `ignore` (counters that no kept read uses).
        Called once the table has all its columns."""
        columns = [row[1] for row in self.conn().execute("PRAGMA table_info(%s)" % table) if row[1] not in ignore]
        changed = " OR ".join("OLD.%s IS NOT NEW.%s" % (column, column) for column in columns)
        count = "UPDATE table_versions SET version = version + 1 WHERE name = '%s';" % table
        with self.transaction() as conn:
            conn.execute(VERSIONS_SCHEMA)
            conn.execute("INSERT OR IGNORE INTO table_versions (name, version) VALUES (?, 0)", (table,))
            for event, condition in (("INSERT", ""), ("DELETE", ""), ("UPDATE", " WHEN " + changed)):
                trigger = "%s_counted_%s" % (table, event.lower())
                # Made again at every start: the table's columns may have grown since.
                conn.execute("DROP TRIGGER IF EXISTS %s" % trigger)
                conn.execute("CREATE TRIGGER %s AFTER %s ON %s%s BEGIN %s END"
                             % (trigger, event, table, condition, count))

    def versions(self, tables):
        """The change counts of the watched `tables`, as a tuple in their order, as of now. The file
        is asked only after a commit of this process, when requests begin (look_again: whatever
        another program changed before them is seen) or after RECHECK_S. Asking is first SQLite's
        data version of this thread's connection, which changes with every commit of another
        connection (another thread's, another program's; this thread's own commits drop what it
        knew): where it is as when this thread last read the counts, they stand. Otherwise they are
        read again."""
        local = self._local
        counts = getattr(local, "versions", None)
        epoch = self.epoch
        now = time.monotonic()
        if (counts is None or not self._requests_marked or local.epoch != epoch
                or now - local.checked >= RECHECK_S):
            # Taken before the counts are read: a commit that lands meanwhile makes the next call read again.
            seen = self._data_version()
            if counts is None or seen != local.seen:
                counts = self._read_versions()
                local.versions = counts
                local.seen = seen
            local.epoch = epoch
            local.checked = now
        return tuple(map(counts.get, tables))

    def _read_versions(self):
        return dict(self._versions_cursor().execute("SELECT name, version FROM table_versions").fetchall())

    def _data_version(self):
        # Every row fetched: a statement left unfinished would keep its read of the file open.
        return self._versions_cursor().execute("PRAGMA data_version").fetchall()[0][0]

    def _versions_cursor(self):
        local = self._local
        cursor = getattr(local, "versions_cursor", None)
        if cursor is None:
            # Plain tuples: the connection's named rows cost more to make.
            cursor = local.versions_cursor = self.conn().cursor()
            cursor.row_factory = None
        return cursor

    def look_again(self):
        """Requests begin (the server says so once a turn of its loop): the next reads of the change
        counts ask the file."""
        self._requests_marked = True
        self.epoch = next(self._epochs)

    def conn(self):
        conn = getattr(self._local, "conn", None)
        if conn is None:
            conn = self._local.conn = self.connect()
        return conn

    def connect(self, check_same_thread=True):
        """A new connection to the store, in autocommit mode: every multi-statement change goes
        through transaction(), which takes the write lock up front."""
        conn = sqlite3.connect(self.path, timeout=BUSY_TIMEOUT_MS / 1000, isolation_level=None,
                               check_same_thread=check_same_thread)
        conn.row_factory = sqlite3.Row
        conn.execute("PRAGMA foreign_keys=ON")
        conn.execute("PRAGMA busy_timeout=%d" % BUSY_TIMEOUT_MS)
        conn.execute("ATTACH DATABASE ? AS %s" % CAPTURE_SCHEMA, (self.capture_path,))
        # With the write-ahead log, NORMAL keeps the database consistent through any crash and
        # leaves the log's flush to the disk to sync(), which the commits of the moment share.
        for schema, _ in self.files():
            conn.execute("PRAGMA %s.synchronous=NORMAL" % schema)
        return conn

    def files(self):
        """(schema, path) of each file of the store."""
        return (("main", self.path), (CAPTURE_SCHEMA, self.capture_path))

    def move_apart(self, table):
        """At a start: the rows of `table` (made in the capture file already) that a store written
        before it was kept apart holds in the main file are moved there, and the main file takes its
        small pages. Each step is safe to cut short and is taken again at the next start: the rows
        are copied (those copied before kept) and on the disk before the main file's table is
        dropped, and the main file is rewritten with its new pages in one journaled step."""
        conn = self.conn()
        if conn.execute("SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = ?",
                        (table,)).fetchone() is not None:
            columns = ", ".join(row[1] for row in conn.execute("PRAGMA %s.table_info(%s)" % (CAPTURE_SCHEMA, table)))
            with self.transaction() as conn:
                conn.execute("INSERT OR IGNORE INTO %s.%s (%s) SELECT %s FROM main.%s"
                             % (CAPTURE_SCHEMA, table, columns, columns, table))
            with self.transaction() as conn:
                conn.execute("DROP TABLE main.%s" % table)
        if conn.execute("PRAGMA main.page_size").fetchone()[0] == PAGE_SIZE:
            return
        # Out of the log for the rewrite, which takes the new page size only then: no other
        # connection may have the file open meanwhile.
        self._group_sync.close()
        if conn.execute("PRAGMA main.journal_mode=DELETE").fetchone()[0].lower() != "delete":
            return  # another connection has it open: the next start settles it
        try:
            conn.execute("PRAGMA main.page_size=%d" % PAGE_SIZE)
            conn.execute("VACUUM main")
        finally:
            conn.execute("PRAGMA main.journal_mode=WAL")

    def release_thread(self):
        """Closes this thread's connection, and the one kept to tell the changed files apart (made
        again when needed): a program done with the store leaves no connection open."""
        self._group_sync.close()
        conn = getattr(self._local, "conn", None)
        if conn is not None:
            self._local.conn = None
            self._local.versions = None
            self._local.versions_cursor = None
            conn.close()

    @contextlib.contextmanager
    def transaction(self, durable=True):
        """A write transaction on this thread's connection, one writer at a time. With `durable`
        (whoever is answered after it may be told of it) the commit is on the disk when the block
        is left: the write lock is given up first, so that the commits that come meanwhile share
        the flush."""
        conn = self.conn()
        since = self._group_sync.mark()
        with self._write_lock:
            conn.execute("BEGIN IMMEDIATE")
            try:
                yield conn
            except BaseException:
                conn.execute("ROLLBACK")
                raise
            else:
                conn.execute("COMMIT")
            finally:
                # The counts are read again after this thread's own changes.
                self._local.versions = None
                self.epoch = next(self._epochs)
        if durable:
            self.sync(since)

    def sync(self, since=None):
        """Returns once every commit made before the call is on the disk (one flush of the log
        shared with the other callers of the moment); raises OSError when the disk refused it.
        `since` is what flush_mark() gave before the caller's commit began: should any flush have
        failed since then, the commit may be lost whatever a later flush says, and this raises."""
        self._group_sync.sync(since)

    def flush_mark(self):
        """Taken before a commit whose caller will be told it is on the disk (see sync())."""
        return self._group_sync.mark()

    # -- writes on the writing thread --------------------------------------------------

    def write_later(self, write, after=None):
        """Queues write(conn) to run in a transaction on the writing thread, and
        returns at once; after() runs there once it is committed. Writes run in
        the order queued; finish_writes() waits for those queued before it."""
        self._queue(_Write(write, after))

    async def write_together(self, write, here=False):
        """From a coroutine on the event loop, which serves on meanwhile: runs write(conn) on the
        writing thread in one transaction with the other writes queued at the moment, and returns
        its result once that is committed and on the disk (or raises its error; the others are
        kept). Concurrent uploads share one commit and one flush this way instead of queueing
        for one each.

        With `here` (the caller's is the only request the loop serves) and the writing thread
        without work, the write is committed on the loop itself: nothing else waits for the loop,
        and the two hand-offs to the thread and back (each a wake-up of a thread on another core,
        the body read again from there) cost about as much as the commit. Only the flush, which
        waits for the disk, is then left to a thread (the flushing one, see _flushed)."""
        since = self._group_sync.mark()
        conn = self._begin_here() if here else None
        if conn is not None:
            try:
                result = write(conn)
                conn.execute("COMMIT")
            finally:
                self._end_here(conn)
            # The flush waits for the disk: never on the loop, nor behind the writing thread's work.
            await self._flushed(since)
            return result
        return await self.write_durable(write)

    def _flushed(self, since):
        """On the loop: a future set once every commit made so far is on the disk, flushed by a
        thread of its own (the writing thread may be copying the log meanwhile)."""
        loop = asyncio.get_running_loop()
        flushed = loop.create_future()
        with self._flush_asked:
            self._flush_waiting.append((loop, flushed, since))
            if self._flush_thread is None:
                self._flush_thread = threading.Thread(target=self._flush_for_loop, name="flushes", daemon=True)
                self._flush_thread.start()
            self._flush_asked.notify()
        return flushed

    def _flush_for_loop(self):
        while True:
            with self._flush_asked:
                self._flush_asked.wait_for(lambda: self._flush_waiting)
                waiting, self._flush_waiting = self._flush_waiting, []
            error = None
            try:
                self.sync()
            except OSError as exc:
                error = exc
            for loop, flushed, since in waiting:
                job = _Write(None, None)
                job.error = error or self._group_sync.failed_since(since)
                try:
                    loop.call_soon_threadsafe(_settle, flushed, job)
                except RuntimeError:
                    pass  # the loop is closed: the relay is stopping
            waiting = None

    def write_durable(self, write):
        """On the loop: queues write(conn) for a commit that reaches the disk (as write_together)
        and returns a future of its result. The writing thread sets to it at once, while the
        caller goes on (a request's mark in flight is committed while its lane is asked)."""
        return self._write_queued_future(write, True)

    def _write_queued_future(self, write, durable):
        loop = asyncio.get_running_loop()
        committed = loop.create_future()

        def done(job):
            try:
                loop.call_soon_threadsafe(_settle, committed, job)
            except RuntimeError:
                pass  # the loop is closed: the relay is stopping
        self._queue(_Write(write, None, done, durable))
        return committed

    async def written(self):
        """From a coroutine on the loop: returns once the writes queued before the call are
        committed and on the disk. A request whose answer tells of what it queued (a ledger row)
        waits here before the answer goes."""
        # Writes are committed in the order queued: this flush comes after their commits.
        await self._write_queued_future(None, True)

    def _begin_here(self):
        """The connection for writes on the loop, in a transaction begun at once; None when the
        writing thread has work or another writer holds the database (the loop never waits for
        one)."""
        with self._later_changed:
            if self._here_writes - self._here_writes_copied >= CHECKPOINT_BEHIND_HERE:
                # The copy has fallen behind: this write queues behind it (made due, should it
                # have ended without copying the log to its end).
                if not self._checkpoint_due:
                    self._checkpoint_due = True
                    self._start_writing_thread()
                    self._later_changed.notify_all()
                return None
            if self._later or self._writing or not self._write_lock.acquire(blocking=False):
                return None
            # Before anything else: a stop that interrupts this thread from here on goes on once
            # the write is over (after_writes_here).
            self._here_thread = threading.get_ident()
        # The thread's own connection: its reads (sessions checked on the loop) then keep their
        # cache, which a commit by another connection would make them read again.
        conn = self.conn()
        try:
            conn.execute("PRAGMA busy_timeout=0")
            # The copy of the log into the database, which can take as long as a hundred
            # commits, is left to the writing thread.
            conn.execute("PRAGMA wal_autocheckpoint=0")
            conn.execute("BEGIN IMMEDIATE")
        except sqlite3.Error:
            self._end_here(conn)
            return None
        return conn

    def _end_here(self, conn):
        try:
            if conn.in_transaction:
                conn.execute("ROLLBACK")
            conn.execute("PRAGMA busy_timeout=%d" % BUSY_TIMEOUT_MS)
            conn.execute("PRAGMA wal_autocheckpoint=%d" % WAL_AUTOCHECKPOINT_PAGES)
        finally:
            self._local.versions = None
            self.epoch = next(self._epochs)
            self._write_lock.release()
            with self._later_changed:
                self._here_writes += 1
                if self._here_writes % CHECKPOINT_AFTER_HERE == 0:
                    self._checkpoint_due = True
                    self._start_writing_thread()
                    self._later_changed.notify_all()
            self._here_thread = None
            waiting, self._after_here = self._after_here, []
            for then in waiting:
                then()

    def after_writes_here(self, then):
        """Runs then() now, or right after the write on the loop when called in the middle of it
        (a signal handler runs on the thread it interrupts, which holds the write lock: waiting
        there for the queued writes would wait for itself)."""
        if self._here_thread == threading.get_ident():
            self._after_here.append(then)
        else:
            then()

    def _queue(self, job):
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            loop = None
        with self._later_changed:
            self._later.append(job)
            self._queued += 1
            self._start_writing_thread()
            if loop is None or job.durable:
                # A commit that someone waits for on the disk starts at once.
                self._later_changed.notify_all()
                return
            if self._wake_due:
                return
            self._wake_due = True
        # Queued on the loop: the writing thread starts on the loop's next turn, once the answer this
        # turn is writing has gone, instead of taking the interpreter lock from it half way.
        loop.call_soon(self._wake_writer)

    def _wake_writer(self):
        with self._later_changed:
            self._wake_due = False
            self._later_changed.notify_all()

    def _start_writing_thread(self):
        if self._later_thread is None:
            self._later_thread = threading.Thread(target=self._write_queued, name="writes", daemon=True)
            self._later_thread.start()

    def finish_writes(self, timeout_s=None):
        """Waits until the writes queued before the call are written, at most timeout_s; True when
        they are. A stopping relay calls it, and so do the reads of what requests write after their
        answer (the ledger), so that whoever was answered finds the request's row."""
        with self._later_changed:
            target = self._queued
            # A wake-up still waiting for the loop's next turn (a stop runs on the loop) is not waited for.
            self._later_changed.notify_all()
            return self._later_changed.wait_for(lambda: self._written >= target, timeout_s)

    def _write_queued(self):
        while True:
            with self._later_changed:
                self._later_changed.wait_for(lambda: self._later or self._checkpoint_due)
                checkpoint, self._checkpoint_due = self._checkpoint_due, False
                batch = [self._later.popleft() for _ in range(min(LATER_BATCH, len(self._later)))]
                self._writing = bool(batch)
            if checkpoint:
                self._checkpoint(writing=bool(batch))
            if not batch:
                continue
            # What arrived together is written in one transaction (_write_batch). A batch with a
            # write someone waits to hear of is flushed to the disk before any of them hears.
            durable = any(job.durable for job in batch)
            writes = [job for job in batch if job.write is not None]
            since = self._group_sync.mark()
            try:
                if writes:
                    self._write_batch(writes)
                if durable:
                    self.sync(since)
            except Exception as exc:  # noqa: BLE001 - the store refused the whole batch
                for job in batch:
                    job.error = job.error or exc
            with self._later_changed:
                # Committed: an upload answered from here may have its next one written on the loop.
                self._writing = False
            for job in batch:
                job.finish()
            with self._later_changed:
                self._written += len(batch)
                self._later_changed.notify_all()
            # Not kept while waiting for the next: a write may hold a large upload's rows.
            batch = writes = job = None

    def _write_batch(self, writes):
        """Writes the queued writes in one transaction, one after another. Should one fail, the
        transaction is rolled back and made again without it, each of the others in a savepoint of
        its own, so that one that fails takes no other with it; the savepoints' statements are
        spared while none fails. A write may so run twice: what it does besides its statements
        must bear that (a hold released twice, rows parsed once and kept)."""
        try:
            with self.transaction(durable=False) as conn:
                for index, job in enumerate(writes):
                    try:
                        job.result = job.write(conn)
                    except Exception as exc:  # noqa: BLE001 - its caller's, or reported
                        job.error = exc
                        raise _WriteFailed(index) from None
            return
        except _WriteFailed as failed:
            left_out = failed.index
        with self.transaction(durable=False) as conn:
            for index, job in enumerate(writes):
                if index == left_out:
                    continue
                conn.execute("SAVEPOINT queued")
                try:
                    job.result = job.write(conn)
                except Exception as exc:  # noqa: BLE001 - its caller's, or reported
                    conn.execute("ROLLBACK TO queued")
                    job.error = exc
                conn.execute("RELEASE queued")

    def _checkpoint(self, writing):
        """Copies the log into the database: most of it while writes go on, then what they added
        meanwhile with this process's writes held (those on the loop queue for this thread).
        The log starts again from its beginning only at a write after a copy that took all of
        it: writes that kept outrunning the copy would make it grow as long as they come.

        Where copying a page takes less time than a write on the loop takes to add one, a pass
        made while writes go on finds fewer new pages than the one before it copied: the passes
        get shorter, and writes are held only for what the last one left, a few pages, instead
        of for as many as the first one copied. Where writes come faster, the passes end as soon
        as one does not get shorter. Work queued for this thread ends the passes."""
        conn = self.conn()
        try:
            seen, before = 0, None
            for _ in range(CHECKPOINT_PASSES):
                writes = self._here_writes
                busy, pages, _ = conn.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchone()
                # The pages this pass found beyond those the one before did (fewer: the log
                # started again in between).
                added, seen = pages - seen, pages
                if (busy or added <= CHECKPOINT_SETTLED_PAGES or self._later
                        or (before is not None and added >= before)
                        or self._here_writes - writes >= CHECKPOINT_AFTER_HERE):
                    break
                before = added
            with self._later_changed:
                self._writing = True
            try:
                with self._write_lock:
                    conn.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchone()
                    self._here_writes_copied = self._here_writes
            finally:
                with self._later_changed:
                    self._writing = writing
        except sqlite3.Error as exc:
            _report_failed_write(exc)

    def query(self, sql, params=()):
        return self.conn().execute(sql, params).fetchall()

    def query_one(self, sql, params=()):
        return self.conn().execute(sql, params).fetchone()


class _WriteFailed(Exception):
    """The write at `index` of a batch failed: the batch is written again without it."""

    def __init__(self, index):
        super().__init__(index)
        self.index = index


class _Write:
    """One write queued for the writing thread: `done(job)` is called for a caller that waits
    (write_together); `after` runs for one that does not (write_later), whose failure is
    reported here since no caller sees it. A durable one without `write` asks only for the
    flush of what was committed before it."""

    __slots__ = ("write", "after", "done", "durable", "result", "error")

    def __init__(self, write, after, done=None, durable=False):
        self.write = write
        self.after = after
        self.done = done
        self.durable = durable
        self.result = None
        self.error = None

    def finish(self):
        if self.done is not None:
            self.done(self)
            return
        if self.error is not None:
            _report_failed_write(self.error)
        if self.after is not None:
            try:
                self.after()
            except Exception as exc:  # noqa: BLE001 - reported, the others go on
                _report_failed_write(exc)


class KeptReads:
    """Reads kept in memory until one of the tables they come from changes (tables the database
    watches): a request asks the store once for the tables' change counts instead of reading
    again what has not changed. A value is kept with the counts read before it, so a change
    that lands while it is read makes the next call read again. Kept values are shared: they
    must not be changed by whoever gets them."""

    def __init__(self, db, tables, size=1024):
        self.db = db
        self.tables = tuple(tables)
        self.size = size
        self._kept = {}

    def get(self, key, read):
        versions = self.db.versions(self.tables)
        kept = self._kept.get(key)
        if kept is not None and kept[0] == versions:
            return kept[1]
        value = read()
        if len(self._kept) >= self.size:
            self._kept.clear()
        self._kept[key] = (versions, value)
        return value


class _GroupSync:
    """Flushes the database's log to the disk for whoever asks, one flush for all who ask while
    one is under way: a caller takes a ticket after its commit; the first of them to find no
    flush under way makes one that covers every ticket taken before it starts, and the callers
    whose tickets it covers go on when it ends. A flush takes a fraction of a millisecond on an
    idle disk and far longer on a busy one; commits go on meanwhile.

    Only the files written since the last flush are flushed: a connection of its own tells,
    through SQLite's data version, which changed. The log is opened by its path for each flush,
    so a log made anew (the last connection closing removes it, once copied into the database
    and flushed) is the one flushed. It is never asked for its status: a file whose times were
    read gets a time of its own at its next write (instead of the clock's tick), and so its
    inode written to the disk at every flush rather than once a tick. Closing it gives up no lock:
    SQLite's locks are on the database and the log's index, never on the log.

    A flush that fails acknowledges nothing: its callers hear of the failure, and so does every
    caller whose commit began before it ended (a flush after an I/O error may return 0 for pages
    the system has dropped meanwhile, so no later flush can vouch for them); a file counts as
    flushed only once a flush of it has succeeded. Commits begun after the failure are
    acknowledged again by a flush that succeeds."""

    def __init__(self, db):
        self._db = db
        self._changed = threading.Condition()
        self._asked = 0
        self._covered = 0
        self._flushing = False
        # (first ticket, last ticket, error) of the last flush that failed, and how many have failed.
        self._failed = None
        self._failures = 0
        # The connection and what it last read, used by the thread flushing and closed by close().
        self._conn_lock = threading.Lock()
        self._conn = None
        self._versions = {}

    def mark(self):
        """Taken before a commit: sync(mark) refuses it should a flush fail from now on."""
        return self._failures

    def failed_since(self, mark):
        """The error to give a caller whose commit began at `mark`, or None."""
        if mark is None or self._failures == mark:
            return None
        return OSError("the database's log could not be written to the disk: %s" % self._failed[2])

    def sync(self, since=None):
        with self._changed:
            self._asked += 1
            ticket = self._asked
            while self._covered < ticket:
                if self._flushing:
                    self._changed.wait()
                    continue
                self._flushing = True
                first, last = self._covered + 1, self._asked
                self._changed.release()
                error = None
                try:
                    self._flush()
                except (OSError, sqlite3.Error) as exc:
                    error = exc
                finally:
                    self._changed.acquire()
                    self._flushing = False
                    self._covered = last
                    if error is not None:
                        self._failed = (first, last, error)
                        self._failures += 1
                    self._changed.notify_all()
            failed = self._failed
            late = self.failed_since(since)
        if failed is not None and failed[0] <= ticket <= failed[1]:
            raise OSError("the database's log could not be written to the disk: %s" % failed[2])
        if late is not None:
            raise late

    def close(self):
        """Closes the connection kept to tell the changed files apart (made again when needed)."""
        with self._conn_lock:
            if self._conn is not None:
                self._conn.close()
                self._conn = None
                self._versions = {}

    def _flush(self):
        """Runs on one thread at a time (the one flushing)."""
        with self._conn_lock:
            # Which logs changed is asked before any is flushed: once the disk has answered, the
            # callers go on without a statement of this thread in between.
            changed = []
            for schema, path in self._db.files():
                version = self._changed_since(schema)
                if version is not None:
                    changed.append((schema, path + "-wal", version))
            for schema, log, version in changed:
                try:
                    descriptor = os.open(log, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
                except FileNotFoundError:
                    # No log: every commit is in the database file, flushed when it was copied there.
                    self._versions[schema] = version
                    continue
                try:
                    os.fdatasync(descriptor)
                finally:
                    os.close(descriptor)
                # Only now: a flush that failed leaves the file to be flushed again by the next.
                self._versions[schema] = version

    def _changed_since(self, schema):
        """The file's data version when it changed since its last successful flush, else None."""
        if self._conn is None:
            self._conn = self._db.connect(check_same_thread=False)
        version = self._conn.execute("PRAGMA %s.data_version" % schema).fetchone()[0]
        return None if self._versions.get(schema) == version else version


def _settle(committed, job):
    if committed.done():
        return
    if job.error is not None:
        committed.set_exception(job.error)
    else:
        committed.set_result(job.result)


def _report_failed_write(exc):
    sys.stderr.write("relay: a queued write failed: %s\n" % type(exc).__name__)
    sys.stderr.flush()
