#!/usr/bin/env python3
"""Orvanta local relay.

Serves the relay HTTP API on 127.0.0.1 for the desktop application: sign-in,
terminal capture, run events, command-line agent status, projects and shared
context, the review queue with its event stream, the model router with its
gateway (v1/models, v1/chat/completions, v1/messages, v1/responses and
v1/complete, which outside programs reach with gateway API keys), connected
apps and project insights.

Environment:
  TESK_RELAY_PORT       port to listen on (default 8787; 0 picks a free one)
  TESK_RELAY_DB_PATH    SQLite database (default relay.db in the user's data
                        folder, ~/.local/share/Orvanta/relay.db)
  TESK_RELAY_ENV_PATH   optional KEY=VALUE file read at start; variables
                        already set in the environment win
  TESK_RELAY_LOCAL_AUTH "1" enables the automatic local sign-in
  ROUTER_MODELS_JSON    API model lanes (JSON list); each lane's credential
                        comes from the variable its api_key_env names
  ROUTER_MODELS_FILE    a file holding that list, read when ROUTER_MODELS_JSON
                        is absent or empty (an inventory too long for one
                        environment string)
  TESK_RELAY_DEMO_LANE  "1" adds the offline demo API lane "offline-demo"
                        (no provider account needed; nominal prices)
  TESK_RELAY_FAIL_LANES comma-separated API lane ids whose upstream attempts
                        fail, to exercise fallbacks offline
  TESK_RELAY_COMPLETE_DELAY_MS  wait before a completion answers (default 0)
  TESK_RELAY_KEEPALIVE_S        event-stream keep-alive interval (default 15)
  TESK_RELAY_PROBE_TIMEOUT_S    how long a lane probe waits for its upstream (default 15)
  TESK_RELAY_CONNECTED_APPS     "1" offers connected apps, completed on this
                                relay's own pages (default: not configured)

Once listening it prints one line, "listening on 127.0.0.1:PORT". Where the
machine has IPv6 loopback it listens on [::1] at the same port as well.

It runs one child process, relay/workers/classifier_worker.py, which tags completions
for usage classifiers; the child ends when the relay does, killed or not. For
a moment at a time it also runs relay/workers/filters.py, which checks and compiles
large content filter patterns under a limit on memory.

Only requests whose Host header names the relay itself (127.0.0.1, localhost
or [::1], with the relay's port) are served; any other gets 403, so a web page
on a name that resolves to this machine cannot reach the relay. A request a
page on another origin makes (its Origin names another origin, or its
Sec-Fetch-Site is cross-site) gets 403 as well, and a body that is not
application/json gets 415 (the capture upload also takes its framed type).

Besides the desktop's endpoints it offers read-backs for tests and demos
(all need a session): GET v1/terminal/sessions/ID (a session with its chunks
in seq order), GET v1/events?run_id=ID (run events), GET
v1/stream/subscribers (open event streams of the caller) and POST
v1/interrupts (raise an interrupt as an agent would).

Sign-in codes are not mailed: a requested code is written to
login-codes/<sha256 of the e-mail>.txt next to the database (mode 0600); a new
code replaces the address's file, and at most 20 codes wait at once.

Commands:
  server.py                              serve
  server.py set-totp EMAIL BASE32SECRET  give EMAIL a TOTP second factor
"""

# Only light modules here: the port is taken before the endpoint modules load.
import gc
import os
import signal
import socket
import sys

from relay import interpreter
from relay.storage import settings
from relay.storage.settings import ConfigError


def keep_freed_memory():
    """Keeps large freed blocks in the process for the next request, and
    returns a function that gives freed memory back to the system (or None
    where the C library is not glibc, which then changes nothing).

    Terminal capture sends bodies of a few megabytes several times a second.
    By default glibc maps every block that large afresh and gives it back when
    it is freed, so each request pays a page fault for every 4 KiB it touches,
    which costs more than parsing and storing the body. Kept, the freed
    memory would stay with the relay after the load ends: the server calls
    the returned function once requests have stopped coming for a moment,
    and a moment after the last large upload has ended, whatever comes after.
    """
    try:
        import ctypes
        libc = ctypes.CDLL(None)
        mallopt = libc.mallopt
        malloc_trim = libc.malloc_trim
    except (OSError, AttributeError):
        return None
    M_TRIM_THRESHOLD, M_MMAP_THRESHOLD, M_ARENA_MAX = -1, -3, -8
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024)  # the largest glibc accepts
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024)
    # One heap for all threads: by default every handler thread gets one of
    # its own, and each kept megabytes that no trim gave back; with a second
    # one, it still held about 5 MB after each load. Handlers run one at a
    # time under the interpreter lock anyway.
    mallopt(M_ARENA_MAX, 1)

    def give_back():
        # Connections leave reference cycles behind (a coroutine, its futures, an
        # exception's frames), which only a full collection frees, and a quiet
        # relay allocates too little to start one by itself.
        gc.collect()
        # Then the C library's heaps: free pages inside them as well as at their ends.
        malloc_trim(0)

    return give_back


def allow_open_files():
    """Raises the soft limit of open files to what the connection bound needs
    and returns the number of connections to hold at once (fewer where the
    hard limit does not allow the bound)."""
    try:
        import resource
    except ImportError:
        return settings.MAX_CONNECTIONS
    reserve = settings.WORKER_THREADS * settings.FILES_PER_WORKER + settings.SPARE_FILES
    wanted = settings.MAX_CONNECTIONS + reserve
    try:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY:
            wanted = min(wanted, hard)
        if soft != resource.RLIM_INFINITY and soft < wanted:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
            soft = wanted
    except (OSError, ValueError):
        return settings.MAX_CONNECTIONS
    if soft == resource.RLIM_INFINITY:
        return settings.MAX_CONNECTIONS
    return max(soft // 2, min(settings.MAX_CONNECTIONS, soft - reserve))


def _listen(family, address):
    listener = socket.socket(family, socket.SOCK_STREAM)
    try:
        # The application restarts the relay and probes the port 150 ms later.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        listener.bind(address)
        listener.listen(settings.LISTEN_BACKLOG)
    except OSError:
        listener.close()
        raise
    return listener


def take_port(port):
    """Listens on 127.0.0.1:port before the endpoint modules are loaded.

    Loading them and opening the database takes a few hundred milliseconds,
    seconds on a busy machine, and whoever launched the relay is probing the
    port meanwhile: a connection made now waits in the queue for its answer
    instead of being refused.
    """
    try:
        return _listen(socket.AF_INET, ("127.0.0.1", port))
    except OSError as exc:
        raise ConfigError("cannot listen on 127.0.0.1:%d (%s)" % (port, exc.strerror or exc))


def listen_on_ipv6_loopback(port):
    """A socket listening on [::1]:port, or None where there is no IPv6
    loopback or the port is taken there."""
    if not socket.has_ipv6:
        return None
    try:
        return _listen(socket.AF_INET6, ("::1", port))
    except OSError:
        return None


# The longest a stopping relay waits for queued writes: it must be gone within two seconds.
STOP_WRITES_S = 1.0


def serve():
    listener = take_port(settings.port())
    give_back_memory = keep_freed_memory()
    connections = allow_open_files()
    # Threads waiting on a socket take the interpreter lock back sooner from
    # threads that parse and store: health checks stay quick under load.
    sys.setswitchinterval(0.001)
    from relay.app import Config, RelayApp, host_allowed
    from relay.http.server import HttpServer
    app = RelayApp(Config())
    # Setting up used the database on this thread, which from now on runs the
    # event loop only; handler threads have connections of their own.
    app.db.release_thread()
    port = listener.getsockname()[1]
    listeners = [listener]
    listener6 = listen_on_ipv6_loopback(port)
    if listener6 is not None:
        listeners.append(listener6)
    server = HttpServer(app, listeners, host_allowed=host_allowed, max_connections=connections,
                        on_quiet=give_back_memory)

    def announce():
        sys.stdout.write("listening on 127.0.0.1:%d\n" % port)
        sys.stdout.flush()

    def stop(signum, frame):
        # SIGTERM and SIGINT end the relay at once, whatever it is doing: the
        # listening sockets are closed first, so that the next relay can bind
        # the port straight away, then the ledger rows of answers already
        # given are written (they are written after the answer; this waits
        # STOP_WRITES_S at most), and the process ends without winding
        # anything else down. The system closes the connections; handler
        # threads still busy (open streams, a long write) end with the
        # process, and a write not committed is rolled back by SQLite. The
        # classifier worker sees its input end and exits by itself.
        for each in listeners:
            each.close()
        # Rows of answers just written that were left for after them are queued first.
        server.after_answers.run()
        app.db.after_writes_here(finish)

    def finish():
        app.db.finish_writes(STOP_WRITES_S)
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    server.run(on_serving=announce)
    return 0


def main(argv):
    interpreter.require_modules()
    interpreter.use_system_allocator()
    interpreter.use_fast_event_loop()
    os.umask(0o077)
    settings.load_env_file(os.environ.get("TESK_RELAY_ENV_PATH"))
    try:
        if len(argv) >= 1 and argv[0] == "set-totp":
            if len(argv) != 3:
                sys.stderr.write("usage: server.py set-totp EMAIL BASE32SECRET\n")
                return 2
            from relay.accounts import auth
            from relay.storage.db import Database
            db = Database(os.environ.get("TESK_RELAY_DB_PATH") or settings.default_db_path())
            db.apply_schema(auth.SCHEMA)
            try:
                auth.set_totp(db, argv[1], argv[2])
            except ValueError as exc:
                sys.stderr.write("set-totp: %s\n" % exc)
                return 2
            except auth.ApiError as exc:
                sys.stderr.write("set-totp: %s\n" % exc.message)
                return 2
            sys.stdout.write("TOTP configured for %s\n" % auth.normalise_email(argv[1]))
            return 0
        if argv:
            sys.stderr.write(__doc__)
            return 2
        return serve()
    except ConfigError as exc:
        sys.stderr.write("relay: %s\n" % exc)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
