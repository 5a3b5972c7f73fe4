"""The pool of threads that run the handlers of the routing table and the jobs coroutine handlers
hand off the loop: a bounded queue in which clients take turns, and threads started as work comes
and ended after a while without it."""

import _thread
import collections
import contextlib
import threading
import time

from relay.core.handler_threads import serving_for


# Handler threads kept when there is nothing to do, and how long a thread
# beyond them waits for work before it ends (and closes its SQLite connection).
SPARE_WORKERS = 4
WORKER_IDLE_S = 10
# Handler threads started for work as it comes (more only for threads that wait; see HandlerPool),
# jobs that may wait for a thread, and how long without a job ending counts as a stall.
RUNNING_WORKERS = 8
MAX_QUEUED_JOBS = 1024
# Most of that queue one client's jobs may fill, and all callers without credentials together.
CLIENT_JOBS_SHARE = 1 / 4
OPEN_JOBS_SHARE = 1 / 8
STALLED_S = 0.02
# Processor time a thread running a job took, as a share of the time since the last look, below which
# it counts as stalled (waiting on a lock or the network) rather than working (see grow_if_stalled).
WORKING_SHARE = 0.005


def _settle_waiter(waiter):
    if not waiter.done():
        waiter.set_result(None)


class HandlerPool:
    """Threads that run handlers, at most `size`, and a queue of at most `queued` jobs waiting for
    one (off_loop waits while it is full, and the connection waiting there is not read meanwhile).

    The handlers take the interpreter lock in turn with the event loop, and each thread that wants
    it delays the loop: only RUNNING_WORKERS threads are started for work as it comes. More are
    started only for threads that wait on something else: one that says so (a stream, for as
    long as it lasts; see waiting()), and, when no job has ended for STALLED_S while work waits
    (handlers waiting on a lock or on the network), one per job waiting. Threads are started
    without waiting for them to run: under load that wait would hold the event loop. Threads
    beyond a few end after a while without work; `release` is called on a thread that ends or has
    been idle for a while, to let go of what it holds for itself.

    Jobs that end late because they work (parse, read the store) and wait for the interpreter lock
    are no stall: threads started for them would only compete for the lock too, and open their own
    connections to the store, and end again once the stall seems over, over and over while a flood
    of such requests lasts. A thread that works takes its turns at the processor (at least
    WORKING_SHARE of the time since the last look), one that waits on a lock or on the network does
    not: a thread is started for each of those at most.

    Each job belongs to a client (a credential, or None for callers without one), and the clients
    take turns: the next free thread takes the oldest job of the client with the fewest jobs
    running, among those first one whose only job it is, else the next in turn. A client whose
    requests come one at a time then goes before every credential of a flood that has a job running
    or more than one waiting; a flood that spreads its jobs one to each of many credentials is only
    taken in turn with it. A
    client has at most a share of the queue waiting (CLIENT_JOBS_SHARE of it, a caller without
    credentials OPEN_JOBS_SHARE) and at most half the threads running its jobs (streams included),
    so that no client fills either for the others."""

    def __init__(self, size, release, queued=MAX_QUEUED_JOBS):
        self._size = size
        self._release = release
        self._queued = queued
        # Half the threads (all of a pool no larger than the running ones) for one client's jobs.
        self._client_threads = max(size // 2, min(size, RUNNING_WORKERS))
        self._lock = threading.Lock()
        self._work = threading.Condition(self._lock)
        self._jobs = {}  # client -> its jobs waiting, oldest first
        self._turns = collections.deque()  # the clients with jobs waiting, in the order of their turns
        self._count = 0  # jobs waiting
        self._running = collections.Counter()  # client -> its jobs running
        self._threads = 0
        self._waiting = 0  # threads waiting for work
        self._elsewhere = 0  # threads running a job that waits on something else (see waiting())
        self._ended = 0  # jobs ended so far
        self._ended_seen = 0  # ... when the pool was last looked at for a stall
        self._stopped = False
        self._watching = False
        self._loop = None
        self._room_waiting = {}  # client -> (loop, future) of jobs waiting for room, in order
        self._clocks = {}  # thread running a job (not waiting elsewhere) -> its processor time's clock or None
        self._used_seen = {}  # thread -> (its processor time, monotonic time) at the last look

    def queued(self):
        return self._count

    def _client_jobs(self, client):
        return max(1, int(self._queued * (CLIENT_JOBS_SHARE if client is not None else OPEN_JOBS_SHARE)))

    def full(self, client=None):
        """True when no more jobs may wait: of all clients, or of `client`."""
        queue = self._jobs.get(client)
        return self._count >= self._queued or (queue is not None and len(queue) >= self._client_jobs(client))

    def room(self, loop, client=None):
        """On the loop: a future done once the queue has room for a job of `client` (in the order
        asked)."""
        waiter = loop.create_future()
        with self._lock:
            self._room_waiting.setdefault(client, collections.deque()).append((loop, waiter))
        return waiter

    def _give_room(self):
        """With the lock held, after a job left the queue: the first waiting for room of the first
        client that has room now is told."""
        if self._count >= self._queued:
            return
        for client in list(self._room_waiting):
            queue = self._jobs.get(client)
            if queue is not None and len(queue) >= self._client_jobs(client):
                continue
            waiting = self._room_waiting[client]
            while waiting:
                loop, waiter = waiting.popleft()
                try:
                    loop.call_soon_threadsafe(_settle_waiter, waiter)
                except RuntimeError:
                    continue  # its loop is closed
                break
            # The client told goes after the others next time.
            del self._room_waiting[client]
            if waiting:
                self._room_waiting[client] = waiting
            return

    def _runnable(self):
        """With the lock held: the jobs waiting that a thread may take now (their client is within
        its share of the threads)."""
        if len(self._jobs) == 1:
            client, queue = next(iter(self._jobs.items()))
            return min(len(queue), max(0, self._client_threads - self._running[client]))
        return sum(min(len(queue), max(0, self._client_threads - self._running[client]))
                   for client, queue in self._jobs.items())

    def _take(self):
        """With the lock held: (client, job) of the client within its share of the threads that has
        the fewest jobs running, one whose only job this is first among those (else the next in
        turn), or None."""
        best = None
        for position, client in enumerate(self._turns):
            running = self._running[client]
            if running < self._client_threads:
                load = (running, len(self._jobs[client]) > 1)
                if best is None or load < best[1]:
                    best = (position, load)
                    if load == (0, False):
                        break
        if best is None:
            return None
        client = self._turns[best[0]]
        del self._turns[best[0]]
        queue = self._jobs[client]
        job = queue.popleft()
        self._count -= 1
        if queue:
            self._turns.append(client)
        else:
            del self._jobs[client]
        self._running[client] += 1
        return client, job

    def watch(self, loop):
        """On the loop: looks at the pool every STALLED_S while work waits (see grow_if_stalled)."""
        self._loop = loop
        if self._watching:
            return
        self._watching = True
        with self._lock:
            self._stalled()

        def look():
            if self.grow_if_stalled():
                loop.call_later(STALLED_S, look)
            else:
                self._watching = False
        loop.call_later(STALLED_S, look)

    def submit(self, job, client=None):
        """Queues job for `client`; True when it waits without a thread to take it (look at the pool
        again after STALLED_S with grow_if_stalled())."""
        start = False
        with self._lock:
            queue = self._jobs.get(client)
            if queue is None:
                queue = self._jobs[client] = collections.deque()
                self._turns.append(client)
            queue.append(job)
            self._count += 1
            if self._running[client] >= self._client_threads:
                # Taken once one of the client's running jobs ends.
                return False
            if self._waiting:
                # A thread waits for work: it takes this job (or another that came first; those
                # left are watched for as below).
                self._work.notify()
            if self._runnable() > self._waiting:
                if self._threads < self._size and self._threads - self._elsewhere - self._waiting < RUNNING_WORKERS:
                    self._threads += 1
                    start = True
                else:
                    return True
        if start:
            _thread.start_new_thread(self._run, ())
        return False

    def grow_if_stalled(self):
        """Starts a thread per job waiting when no job has ended since the last look (the threads all
        wait on something); True while work still waits."""
        with self._lock:
            runnable = self._runnable() if self._count and not self._stopped else 0
            if not runnable:
                # Jobs held back for their client's share are taken as its running ones end.
                return False
            starting = 0
            stalled = self._stalled()
            if self._waiting:
                # Threads that wait for work while work waits for a thread: they take it.
                self._work.notify(min(runnable, self._waiting))
            elif self._ended == self._ended_seen:
                starting = min(runnable, stalled, self._size - self._threads)
                self._threads += starting
            self._ended_seen = self._ended
        for _ in range(starting):
            _thread.start_new_thread(self._run, ())
        return True

    def _stalled(self):
        """With the lock held, at a look for a stall: how many of the threads running a job took
        less than WORKING_SHARE of the processor since the last look (those running a job then too)."""
        now = time.monotonic()
        seen, self._used_seen = self._used_seen, {}
        stalled = 0
        for thread, clock in self._clocks.items():
            if clock is None:
                stalled += 1  # the system keeps no clock of it: taken for stalled, as it could be
                continue
            try:
                used = time.clock_gettime(clock)
            except OSError:
                continue  # the thread is ending
            self._used_seen[thread] = (used, now)
            before = seen.get(thread)
            if before is not None and now > before[1] and used - before[0] < WORKING_SHARE * (now - before[1]):
                stalled += 1
        return stalled

    @contextlib.contextmanager
    def waiting(self):
        """Around what a job spends waiting on something else (a stream's client, its producer): its
        thread does not count among the running ones, and work waiting gets a thread of its own."""
        start = False
        me = threading.get_ident()
        with self._lock:
            self._elsewhere += 1
            clock = self._clocks.pop(me, _NOBODY)
            if self._count > self._waiting and self._threads < self._size and self._runnable():
                self._threads += 1
                start = True
        if start:
            _thread.start_new_thread(self._run, ())
        try:
            yield
        finally:
            with self._lock:
                self._elsewhere -= 1
                if clock is not _NOBODY:
                    self._clocks[me] = clock

    def stop(self):
        with self._lock:
            self._stopped = True
            self._jobs.clear()
            self._turns.clear()
            self._count = 0
            self._work.notify_all()

    def _ended_job(self, client):
        """With the lock held: a job of `client` has ended."""
        self._ended += 1
        left = self._running[client] - 1
        if left:
            self._running[client] = left
        else:
            del self._running[client]
        if left + 1 == self._client_threads and client in self._jobs and self._waiting:
            # Its jobs held back for its share may go on now.
            self._work.notify()

    def _run(self):
        ran = _NOBODY
        serving_for(self)
        me = threading.get_ident()
        clock = _thread_clock(me)
        try:
            while True:
                idle = False
                with self._lock:
                    finished = ran is not _NOBODY
                    if finished:
                        self._ended_job(ran)
                        self._clocks.pop(me, None)
                        ran = _NOBODY
                    while True:
                        if (finished and self._count
                                and self._threads - self._elsewhere > RUNNING_WORKERS + self._waiting):
                            # Started for a stall that has passed: one fewer competes for the lock.
                            # The work left is watched for the next stall.
                            self._threads -= 1
                            loop = self._loop
                            if loop is not None:
                                try:
                                    loop.call_soon_threadsafe(self.watch, loop)
                                except RuntimeError:
                                    pass
                            return
                        taken = self._take()
                        if taken is not None:
                            break
                        if self._stopped:
                            self._threads -= 1
                            return
                        self._waiting += 1
                        woken = self._work.wait(WORKER_IDLE_S)
                        self._waiting -= 1
                        if not woken and not self._count:
                            if self._threads > SPARE_WORKERS:
                                self._threads -= 1
                                return
                            idle = True
                            break
                    if not idle:
                        ran, job = taken
                        self._clocks[me] = clock
                        if self._room_waiting:
                            self._give_room()
                if idle:
                    # A spare thread without work keeps nothing either (a database connection holds
                    # its page cache).
                    self._release()
                    continue
                job()
                job = None
        finally:
            with self._lock:
                self._clocks.pop(me, None)
            self._release()


def _thread_clock(thread):
    """The clock of the processor time `thread` uses, or None where the system has none."""
    try:
        return time.pthread_getcpuclockid(thread)
    except (AttributeError, OSError):
        return None


_NOBODY = object()
