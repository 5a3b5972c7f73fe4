"""The local relay's modules: `app` wires the endpoint families onto the API toolkit (`core`) and
one database, and `http` serves them (server.py beside the package starts it). `gateway` forwards
model requests to the provider lanes, routes them and keeps their ledger; `capture` holds
terminal capture and run activity with the insights and Improve read from them; `accounts` signs
users in and connects apps; `storage` holds the database and the settings; `workers` are the
programs the relay runs as child processes. `review` is the review queue and its event stream,
`projects`, `presets` and `classifiers` their endpoint families, `cli_agents` the command-line
agents' install and sign-in state, `interpreter` the interpreter the relay runs on and `tcp` the
options of its connections.

How work runs
-------------
The event loop (one thread, `http.server.HttpServer.run`) holds every connection: it accepts,
reads heads and bodies, refuses what is not addressed to the relay or breaks HTTP's grammar,
checks the caller's session or gateway key (kept in memory, read again only after a change),
answers health itself (`inline` routes), and writes every answer. Each request belongs to a
client: the credential it proved (a session, a gateway key), or all callers without one together
(`core.handler_threads.CLIENT` while it is served). A body is received as it arrives, a piece a
turn of the loop, into a room that all bodies being received share (`HttpServer.bodies_room`; bodies
of up to `SMALL_BODY_BYTES` have a room of their own, `small_room`), in which each client holds at
most its share; one that finds no room waits, unread, unless it is its client's only body and at
most `RESERVE_BODY_BYTES` long: that one goes on in a reserve past the room. A body keeps its room until its handler is
done with it, so what the relay holds of bodies is bounded by the room, whatever is sent; a body
read whole (not an item at a time) counts twice over, as its handler holds it so while it parses
it (`BODY_READ_WHOLE_WEIGHT`), and lets go of each form of it once the next is made. A body
that stops arriving (below `BODY_MIN_RATE` for `BODY_GRACE_S`, or for one window while another
body waits for room) is ended with 408. So however many sessions or keys one program makes, their
stalled uploads leave the others room, and a small body never waits behind another client's
large ones. Freed memory goes back to the system a moment
after the last request, and after the last request with a large body has ended, whatever small
ones come after. Coroutine handlers run on it: the gateway's chat completions, messages and
responses and v1/complete (their lanes are called through the upstream client, `gateway.upstream.client`,
which lives on the loop), v1/models and v1/messages/count_tokens (a large body's count on a handler
thread), the provider probe and terminal-chunk uploads. Nothing on the loop
blocks: it waits for a thread, a commit or the disk only by awaiting them, and takes no lock that
is held for long. A coroutine hands storage and other blocking work to the handler pool with
`await core.handler_threads.off_loop(...)`, and its writes to the writing thread with
`await db.write_together(...)` or `db.write_later(...)`; itself it reads only what is kept in
memory and, briefly, the store. Where it is the only request and the writing thread is idle, an
upload is committed on the loop itself (`write_together(here=True)`), never waiting for the write
lock; its flush to the disk is then made by the store's flushing thread while the loop serves on.
Work a loop answer leaves for after it (a ledger row) runs on the loop right after the answer is
written (`core.requests.AfterAnswers`). The loop is uvloop's (`interpreter.use_fast_event_loop`).

The handler pool (`http.handler_pool.HandlerPool`) runs every other handler and every `off_loop` job:
at most `settings.WORKER_THREADS` threads, of which `RUNNING_WORKERS` are started for work as it
comes and more only for threads that wait on something else (threads that use the processor are
working, not stalled, however late their jobs end), and a queue of at most `MAX_QUEUED_JOBS` jobs;
while it is full, or the client's share of it is, `off_loop` waits on the loop and that connection
is not read. The clients take turns: a free thread takes the next job of the client with the fewest
jobs running (among those first one whose only job it is, else the next in turn), and one client's
jobs hold at most half the threads; a job waiting outside the interpreter (a key's checking process) leaves
its place among the running threads meanwhile (`core.handler_threads.waiting_elsewhere`). A
handler thread has its own SQLite connection: it reads the store, and writes in
`db.transaction()` (one writer at a time; the commit is flushed to the disk before the block is
left, the write lock given up first) or queues the write. It never touches a socket: a
streaming answer's chunks are handed to the loop to write.

The store (`storage.db`) is two files: the main one, with small pages, holds the records requests
write a few rows of at a time (the ledger and its marks, keys, sessions, the queue, settings); its
neighbour, attached to every connection as `capture`, holds the captured terminal chunks with large
pages. Every write whose answer tells of it is on the disk before that answer: commits themselves
leave the log in the system's cache (SQLite's synchronous NORMAL), and `db.sync()` flushes the logs
written since the last flush (fdatasync), one flush for every commit waiting at the moment (group
commit). Writes only queued for after an answer (`write_later`, a ledger row whose request's mark is
on the disk already) are flushed with the next one.

The writing thread (`storage.db`, one per database) commits the writes queued by
`write_later`, `write_together` and `written`: up to `LATER_BATCH` of them in one transaction;
should one fail, the batch is made again without it, each of the others in a savepoint of its own,
so one that fails takes no other with it (a write may run twice: only its statements are undone,
so what it does besides them must bear that). A batch that holds a
durable write (one whose answer tells of it) is flushed before any of its callers hears of it.
Once committed, each write's result goes to the coroutine that awaits it, or its `after` runs on
this thread; when due, the thread copies the log into the database between batches. A queued write
touches only the connection it is given. A gateway request's mark in flight is committed and
flushed there while its lane is asked, so that the flush overlaps the lane's answer.

Processors: every thread, and every program the relay starts, runs on whichever of the processors
the relay was given the system chooses. None is kept to one: on a desktop the application, the
agents and builds share every processor, and a thread kept to a busy one waits for it.

Per stream: a review-queue event stream (`review.ReviewQueue.stream`) holds a handler thread for
as long as it lasts, marked as waiting in the pool; it takes the newest snapshot from its
one-slot mailbox, and a publisher only drops text there. A gateway stream is an asynchronous
iterable on the loop, pumped by one task: it reads its lane's upstream stream as it comes and
passes each piece on; the client going away cancels the pump and closes the upstream call, and
the request's ledger row is queued once, however the stream ends (`gateway.routing.forwarding`).

Besides these: Improve's scheduler thread scans on its cadence through the store as a handler
does, the classifier worker (`workers.classifier_worker`) is a child process fed through a pipe
the relay never waits on, and a large content-filter pattern is first compiled in a child process
(`workers.filters`), a few at a time; making a key only checks its patterns there, and the relay
compiles a large one at the key's first request. Memory shared between threads (the holds of the
requests' spend in `gateway.ledger.spend`, the response cache, the compiled filters, the
subscribers of the queue) is kept under its own lock, held briefly.
"""
