"""The relay's HTTP server: one asyncio event loop that holds every connection (accepting them,
serving each one request after another, shutdown) and hands the handlers of the routing table
(`relay.core.routes`) to a bounded pool of threads (`handler_pool`). Health is answered on the
loop itself, so no amount of work queued for the threads delays it.
"""

import asyncio
import errno
import socket

from relay.core.errors import ApiError
from relay.core.handler_threads import CLIENT, off_loop, use_handler_threads
from relay.core.requests import AfterAnswers, Request
from relay.core.routes import JSON_BODIES
from relay.http.addressing import Addressing
from relay.http.answers import run_coroutine_handler, run_handler
from relay.http.body_room import (BODIES_ROOM_BYTES, BODY_RATE_CHECK_S, BODY_READ_WHOLE_WEIGHT, CLIENT_BODIES_BYTES,
                                  CLIENT_SMALL_BODIES_BYTES, OPEN_SMALL_BODIES_BYTES, RESERVE_BYTES,
                                  SMALL_BODIES_ROOM_BYTES, SMALL_BODY_BYTES, BodiesRoom)
from relay.http import connection as connections
from relay.http.connection import HEAD_TIMEOUT_S, SEND_TIMEOUT_S, Connection
from relay.http.exchange import Exchange, phrase
from relay.http.failures import failure_answer, report_internal_error, report_loop_failure
from relay.http.framing import (MAX_LINE_BYTES, METHODS, HeadCutOff, body_length, path_and_query, read_head,
                                read_line, request_line)
from relay.http.handler_pool import HandlerPool
from relay.http.quiet import GiveBack
from relay.http.reader import Reader
from relay.http.turns import ClientTurns, Turns
from relay.storage import settings

# Most a route without credentials (sign-in) may be sent: its bodies are a few dozen bytes.
OPEN_BODY_BYTES = 8 * 1024
# At most this many connections are accepted in one go, so that serving the
# ones already open goes on during a burst.
ACCEPT_BATCH = 128


class HttpServer:
    """The relay's HTTP/1.1 server on listening sockets it is given.

    One event loop reads every request and writes every answer; handlers run
    on a pool of threads (health on the loop itself). Connections are
    bounded (beyond the bound nothing more is accepted until one closes),
    slow heads and bodies are dropped, and idle kept-alive connections are
    closed. run() serves until stop() is called from any thread.
    """

    def __init__(self, app, listeners, host_allowed=None, max_connections=settings.MAX_CONNECTIONS,
                 workers=settings.WORKER_THREADS, on_quiet=None):
        self.app = app
        self.listeners = list(listeners)
        self.port = self.listeners[0].getsockname()[1]
        self.addressing = Addressing(host_allowed, self.port)
        self.max_connections = max_connections
        db = getattr(app, "db", None)
        self.pool = HandlerPool(workers, db.release_thread if db is not None else (lambda: None))
        self._look_again = getattr(db, "look_again", None)
        # The store has been told of a request in this turn of the loop.
        self._looked_again = False
        # Work that answers given on the loop leave for after they are written (a stop runs it too).
        self.after_answers = AfterAnswers()
        self.bodies_room = BodiesRoom(BODIES_ROOM_BYTES, CLIENT_BODIES_BYTES, reserve=RESERVE_BYTES)
        self.small_room = BodiesRoom(SMALL_BODIES_ROOM_BYTES, CLIENT_SMALL_BODIES_BYTES, OPEN_SMALL_BODIES_BYTES)
        self.loop = None
        self._connections = set()
        self._tasks = set()
        self._open = 0
        # Requests whose handlers run or whose answers are being written.
        self._handling = 0
        self._accepting = False
        self._stopping = None
        # Freed memory goes back to the system (on_quiet) a moment after the last request, and
        # after the last request with a large body has ended however many small ones come after.
        self._give_back = GiveBack(on_quiet) if on_quiet is not None else None
        # Pipelined requests' turns of the loop.
        self._turns = Turns()
        self._client_turns = ClientTurns()
        # The bodies arriving now (body: its connection), and the next check of their rates.
        self._arriving = {}
        self._rate_check = None

    # -- running -----------------------------------------------------------------

    def run(self, on_serving=None):
        """Serves until stop(); on_serving is called once connections are accepted."""
        loop = self.loop = asyncio.new_event_loop()
        loop.set_exception_handler(report_loop_failure)
        try:
            self._stopping = loop.create_future()
            use_handler_threads(loop, self.pool)
            for listener in self.listeners:
                listener.setblocking(False)
            self._resume_accepting()
            if on_serving is not None:
                on_serving()
            loop.run_until_complete(self._stopping)
        finally:
            self._close_listeners()
            self.pool.stop()
            for conn in list(self._connections):
                conn.abort()
            tasks = [task for task in self._tasks if not task.done()]
            for task in tasks:
                task.cancel()
            if tasks:
                loop.run_until_complete(asyncio.wait(tasks, timeout=0.5))
            # One more turn, for the transports' own closing callbacks.
            loop.run_until_complete(asyncio.sleep(0))
            use_handler_threads(loop, None)
            loop.close()

    def stop(self):
        """Ends run(); safe from any thread."""
        loop = self.loop
        if loop is not None and not loop.is_closed():
            try:
                loop.call_soon_threadsafe(self._stop)
            except RuntimeError:
                pass

    def _stop(self):
        self._close_listeners()
        if self._stopping is not None and not self._stopping.done():
            self._stopping.set_result(None)

    def _close_listeners(self):
        for listener in self.listeners:
            if listener.fileno() >= 0:
                if self._accepting and self.loop is not None and not self.loop.is_closed():
                    self.loop.remove_reader(listener.fileno())
                listener.close()
        self._accepting = False

    # -- accepting -----------------------------------------------------------------

    def _resume_accepting(self):
        if self._accepting or (self._stopping is not None and self._stopping.done()):
            return
        self._accepting = True
        for listener in self.listeners:
            self.loop.add_reader(listener.fileno(), self._accept, listener)

    def _pause_accepting(self):
        if not self._accepting:
            return
        self._accepting = False
        for listener in self.listeners:
            self.loop.remove_reader(listener.fileno())

    def _accept(self, listener):
        for _ in range(ACCEPT_BATCH):
            if self._open >= self.max_connections:
                # Full: the rest wait in the listen queue until a connection closes.
                self._pause_accepting()
                return
            try:
                sock, _ = listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as exc:
                if exc.errno in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                    # Out of files for now: accept again once something was closed.
                    self._pause_accepting()
                    self.loop.call_later(0.1, self._resume_if_room)
                    return
                continue
            self._open += 1
            # Nagle's algorithm off: the pieces of an answer (a stream's head and each of its events)
            # on a kept-alive connection must not wait for the peer's delayed ACK. The transport does
            # it only for sockets that name their protocol, which accepted ones do not.
            try:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                pass
            task = self.loop.create_task(self._serve(sock))
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)

    def _resume_if_room(self):
        if self._open < self.max_connections:
            self._resume_accepting()

    def connection_closed(self, conn):
        """From a connection that has closed."""
        self._connections.discard(conn)
        self._release_slot(conn)

    def _release_slot(self, conn):
        """The connection no longer counts among the open ones (once)."""
        if not conn.counted:
            return
        conn.counted = False
        self._open -= 1
        if not self._accepting and self._open < self.max_connections:
            self._resume_accepting()

    # -- one connection ----------------------------------------------------------

    async def _serve(self, sock):
        reader = Reader(limit=MAX_LINE_BYTES)
        conn = Connection(self, reader)
        try:
            await self.loop.connect_accepted_socket(lambda: conn, sock)
        except (OSError, RuntimeError):
            sock.close()
            self._release_slot(conn)
            return
        self._connections.add(conn)
        conn.arm(HEAD_TIMEOUT_S)
        try:
            pipelined = False
            while await self._exchange(conn, reader, pipelined):
                pipelined = bool(reader.buffer)
                if pipelined:
                    # The next request came with this one: the other connections, health's among
                    # them, have their turn first.
                    await asyncio.sleep(0)
                if not await conn.answers_taken():
                    break
                conn.await_next_request()
        except (ConnectionError, OSError, asyncio.IncompleteReadError, HeadCutOff):
            pass
        except asyncio.CancelledError:
            conn.abort()
            raise
        except Exception as exc:  # noqa: BLE001 - last line of defence
            report_internal_error("connection", "", exc)
        finally:
            conn.release_body()
            if not conn.lost:
                # Whatever is still buffered goes out, unless the client will not take it.
                conn.arm(SEND_TIMEOUT_S)
                conn.transport.close()

    # -- one request -----------------------------------------------------------------

    async def _exchange(self, conn, reader, pipelined=False):
        """Reads one request and answers it; True when the connection stays open for the next.
        A request sent before the answer to the one before it was read (`pipelined`) goes on to
        its handler in its turn (see turns)."""
        exchange = Exchange()
        try:
            if not await self._read_head(conn, reader, exchange):
                return False
            length = body_length(exchange.headers, exchange.version)
            self.addressing.check_origin(exchange.headers)
        except ApiError as err:
            return await self._refuse(conn, exchange, err.status, err.message)

        # -- the route, its caller and what it may be sent, from the head alone
        path, query = path_and_query(exchange.target)
        route, params = self.app.router.resolve(exchange.method, path)
        if route is None:
            status, message = (405, "method not allowed") if params == "method" else (404, "not found")
            return await self._early_answer(conn, exchange, length,
                                            lambda: exchange.error_answer(status, message))
        if pipelined and not route.inline:
            await self._turns.wait(self.loop)
        request = Request(exchange.method, path, query, params, exchange.request_id, b"", exchange.headers,
                          self.port, conn.closed_event())
        try:
            self._admit(route, request, length)
        except Exception as exc:  # noqa: BLE001 - answered as the handler's own failures are
            return await self._early_answer(conn, exchange, length,
                                            lambda exc=exc: failure_answer(route, request, exchange, exc))
        # Its body and its jobs take the share of the credential it proved (or of callers without one).
        CLIENT.set(request.credential)
        if not route.inline:
            await self._client_turns.wait(self.loop, request.credential)

        if length and not await self._receive_body(conn, reader, exchange, route, request, length):
            if conn.too_slow:
                return await self._refuse(conn, exchange, 408, "request body arrived too slowly")
            return await self._refuse(conn, exchange, 400, "request body ended early")
        return await self._handle(conn, exchange, route, request, length)

    async def _read_head(self, conn, reader, exchange):
        """Reads the request line and the header fields into `exchange`; False for a blank request
        line (the connection ends unanswered), ApiError for a head that is refused. One empty line
        before the request line is passed over: a client may end a body with one more CRLF."""
        line = await read_line(reader)
        if line == b"\r\n":
            line = await read_line(reader)
        if line is None:
            raise ApiError(414, phrase(414))
        if self._give_back is not None:
            self._give_back.request_began(self.loop)
        if self._look_again is not None and not self._looked_again:
            # What another program changed in the store before this request is read again. Once a
            # turn of the loop is enough: every request read in a turn had arrived when the turn
            # began, and so after any change it could have been sent in answer to. Each read of
            # the store's change counts gives up the interpreter lock, which the loop then waits
            # for behind the handler threads: once a request, a flood's requests would each make
            # the loop wait so.
            self._looked_again = True
            self.loop.call_soon(self._turn_over)
            self._look_again()
        parsed = request_line(line)
        if parsed is None:
            return False
        method, target, exchange.version, exchange.close = parsed
        exchange.method = method
        exchange.target = self.addressing.path_target(target)
        exchange.headers = headers = await read_head(reader)
        connection = headers.get("Connection", "").lower()
        if connection == "close":
            exchange.close = True
        elif connection == "keep-alive":
            exchange.close = False
        if method not in METHODS:
            raise ApiError(501, "Unsupported method (%r)" % method)
        conn.disarm()
        # The body is not read when the request is not addressed to us, so the connection cannot
        # carry another request.
        self.addressing.check_host(headers.get("Host"))
        return True

    def _turn_over(self):
        self._looked_again = False

    def _admit(self, route, request, length):
        """Checks, from the head alone, the caller of a request to `route` and what it may send;
        raises as a handler does to refuse it."""
        if route.auth:
            self.app.authenticate(request)
        elif route.credentials is None:
            if length > OPEN_BODY_BYTES:
                raise ApiError(413, "request body is too large")
        elif length > OPEN_BODY_BYTES:
            # Credentials the route checks itself: refused ones may send only a small body,
            # which the handler then refuses in its own words.
            route.credentials(request)
        else:
            self._credential_of(route, request)
        content_type = request.headers.get("Content-Type", "").partition(";")[0].strip().lower()
        if length and content_type not in route.body_types:
            raise ApiError(415, "request body must be %s" % " or ".join(route.body_types))

    async def _receive_body(self, conn, reader, exchange, route, request, length):
        """Reads the request's body into it; False when it ended early."""
        if request.headers.get("Expect", "").lower() == "100-continue" and exchange.version >= "HTTP/1.1":
            conn.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        content_type = request.headers.get("Content-Type", "").partition(";")[0].strip().lower()
        whole = not (route.reads_items and content_type in JSON_BODIES)
        pieces = await conn.read_body(reader, length, request.credential, BODY_READ_WHOLE_WEIGHT if whole else 1)
        if sum(len(piece) for piece in pieces) != length:
            self._large_body_ended(length)
            return False
        request.body_pieces = pieces
        return True

    async def _handle(self, conn, exchange, route, request, length):
        """Runs the handler (on the loop, or on a handler thread) and writes its answer; True when
        the connection stays open for the next request."""
        request.alone = self._alone
        self._handling += 1
        exchange.handled = True
        try:
            if route.inline:
                answer = run_handler(self.pool, self._handled, route, request, exchange, conn)
            elif route.on_loop:
                request.after = self.after_answers
                answer = await run_coroutine_handler(self._handled, route, request, exchange, conn)
            else:
                try:
                    answer = await off_loop(run_handler, self.pool, self._handled, route, request, exchange, conn)
                except Exception:  # noqa: BLE001 - the connection must not wait forever
                    answer = None
            if answer is None:
                return False
            if answer:
                conn.write(answer)
                # What the answer does not wait for runs once it is on its way.
                self.after_answers.run()
                if conn.write_paused or conn.transport.is_closing():
                    # The client has not taken it all yet (or is gone): wait for it, within bounds.
                    conn.arm(SEND_TIMEOUT_S)
                    await conn.drain()
                    conn.disarm()
            return not exchange.close and not conn.peer_gone
        finally:
            conn.release_body()
            self._handled(exchange)
            self.after_answers.run()
            self._large_body_ended(length)

    async def _refuse(self, conn, exchange, status, message):
        """An answer from the HTTP layer: the connection ends after it."""
        exchange.close = True
        await conn.send(exchange.error_answer(status, message))
        return False

    async def _early_answer(self, conn, exchange, length, answer):
        """The answer that answer() makes, given from the head: a body it leaves unread ends the
        connection."""
        if length:
            exchange.close = True
        answer = answer()
        if answer is None:
            return False
        await conn.send(answer)
        return not exchange.close and not conn.peer_gone

    def body_arriving(self, conn, body):
        """From a connection whose body begins to arrive: its rate is checked from now on."""
        self._arriving[body] = conn
        if self._rate_check is None:
            self._rate_check = self.loop.call_later(BODY_RATE_CHECK_S, self._check_rates)

    def body_ended(self, body):
        self._arriving.pop(body, None)

    def _check_rates(self):
        """Ends the bodies that arrive too slowly (see Body.too_slow), and those arriving for longer
        than a body may."""
        self._rate_check = None
        now = self.loop.time()
        for body, conn in list(self._arriving.items()):
            if body.too_slow(now) or body.arriving_for >= connections.BODY_TIMEOUT_S:
                conn.end_too_slow(body)
        if self._arriving:
            self._rate_check = self.loop.call_later(BODY_RATE_CHECK_S, self._check_rates)

    def _large_body_ended(self, length):
        if length > SMALL_BODY_BYTES and self._give_back is not None:
            self._give_back.large_body_ended(self.loop)

    @staticmethod
    def _credential_of(route, request):
        """For a small request to a route that checks its credentials itself: which one it proved,
        to take that one's share. One it did not prove is left for the handler to refuse in its own
        words, and the request is taken as a caller's without credentials."""
        try:
            route.credentials(request)
        except Exception:  # noqa: BLE001 - the handler checks again and answers
            request.user = None
            request.credential = None

    def _handled(self, exchange):
        if exchange.handled:
            exchange.handled = False
            self._handling -= 1

    def _alone(self):
        """True when the request asking is the only one the server is handling and no body is
        on its way in: holding the loop for it makes nobody else wait (but for a request whose
        head is still arriving)."""
        return self._handling == 1 and not self._arriving
