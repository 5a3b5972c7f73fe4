"""The relay's client for the provider lanes, in this process against loopback hosts whose
answers are scripted byte by byte: kept connections and their reuse, a host that closes a
kept connection (sent again only when that is safe), answers framed every way and split at
every place, time-outs, bounds, redirects and TLS with the certificate checked."""

import asyncio
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True

from relay_harness import RELAY_DIR

sys.path.insert(0, RELAY_DIR)
from relay.gateway.upstream import client, upstream  # noqa: E402

WAIT_S = 10


def read_request(conn, pending):
    """(one request's bytes, what came after it) from a connection, or (None, b"") at its end."""
    while b"\r\n\r\n" not in pending:
        data = conn.recv(65536)
        if not data:
            return None, b""
        pending += data
    head, _, rest = pending.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        data = conn.recv(65536)
        if not data:
            return None, b""
        rest += data
    return head + b"\r\n\r\n" + rest[:length], rest[length:]


class Host:
    """A loopback HTTP host: each request gets the next of `actions` (the last one for every
    request after), a function (connection, request bytes) that writes what it likes and
    returns whether the connection stays open. Records (connection number, request)."""

    def __init__(self, actions, tls=None):
        self.actions = list(actions)
        self.tls = tls
        self.requests = []
        self.connections = 0
        self.open_now = 0
        self.most_open = 0
        self.release = threading.Event()
        self._lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self._conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.tls is not None:
                try:
                    conn = self.tls.wrap_socket(conn, server_side=True)
                except (OSError, ssl.SSLError):
                    conn.close()
                    continue
            with self._lock:
                self.connections += 1
                number = self.connections
                self.open_now += 1
                self.most_open = max(self.most_open, self.open_now)
                self._conns.append(conn)
            threading.Thread(target=self._serve, args=(conn, number), daemon=True).start()

    def _serve(self, conn, number):
        pending = b""
        try:
            while True:
                request, pending = read_request(conn, pending)
                if request is None:
                    return
                with self._lock:
                    index = len(self.requests)
                    self.requests.append((number, request))
                action = self.actions[min(index, len(self.actions) - 1)]
                if not action(conn, request):
                    return
        except OSError:
            pass
        finally:
            with self._lock:
                self.open_now -= 1
            try:
                conn.close()
            except OSError:
                pass

    def close(self):
        self.release.set()
        self.listener.close()
        with self._lock:
            for conn in self._conns:
                try:
                    conn.close()
                except OSError:
                    pass


# -- what a host answers --------------------------------------------------------

def answer(body=b'{"ok": true}', status=200, headers=(), pieces=None):
    """A whole answer with a Content-Length, written in `pieces` (byte strings) when given."""
    def act(conn, request):
        head = "HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n" % (status, len(body))
        data = (head + "".join("%s: %s\r\n" % h for h in headers) + "\r\n").encode() + body
        for piece in pieces or [data]:
            conn.sendall(piece)
        return True
    return act


def chunked(pieces, content_type="application/json"):
    """An answer in chunks: `pieces` are written as they are, one send each, after the head."""
    def act(conn, request):
        conn.sendall(("HTTP/1.1 200 OK\r\nContent-Type: %s\r\nTransfer-Encoding: chunked\r\n\r\n"
                      % content_type).encode())
        for piece in pieces:
            conn.sendall(piece)
        return True
    return act


def close_without_answer(conn, request):
    return False


def hang(host):
    def act(conn, request):
        host.release.wait(WAIT_S)
        return False
    return act


LANE = {"id": "lane", "provider": "acme", "protocol": "openai_chat", "endpoint": None}


def lane_at(port, scheme="http", host="127.0.0.1"):
    return dict(LANE, endpoint="%s://%s:%d/v1/chat/completions" % (scheme, host, port))


async def call_json(lane, timeout_s=WAIT_S):
    call = upstream.UpstreamCall(lane, "sk-test-credential", {"model": "m"}, timeout_s=timeout_s)
    await call.open()
    return await call.read_json()


async def call_events(lane, timeout_s=WAIT_S):
    call = upstream.UpstreamCall(lane, "sk-test-credential", {"model": "m"}, timeout_s=timeout_s,
                                 accept="text/event-stream")
    await call.open()
    return [event async for event in call.events()]


def run(coroutine):
    async def then_close_the_pool():
        try:
            return await coroutine
        finally:
            client.close_pool()

    return asyncio.run(then_close_the_pool())


async def until(predicate):
    """Waits on the loop until predicate() holds, at most WAIT_S."""
    deadline = time.monotonic() + WAIT_S
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("waited %s seconds in vain" % WAIT_S)
        await asyncio.sleep(0.01)


class ClientCase(unittest.TestCase):
    def host(self, actions, tls=None):
        host = Host(actions, tls)
        self.addCleanup(host.close)
        return host

    def assert_upstream_error(self, coroutine, status, message_part, code=None):
        with self.assertRaises(upstream.UpstreamError) as caught:
            run(coroutine)
        self.assertEqual(caught.exception.status, status, caught.exception.message)
        self.assertIn(message_part, caught.exception.message)
        if code is not None:
            self.assertEqual(caught.exception.code, code)
        return caught.exception


class KeptConnectionsTest(ClientCase):
    def test_requests_one_after_another_share_one_connection_whatever_the_framing(self):
        host = self.host([answer(b'{"n": 1}'), chunked([b"8\r\n{\"n\": 2}\r\n", b"0\r\n\r\n"]),
                          answer(b'{"n": 3}')])
        lane = lane_at(host.port)

        async def three():
            return [await call_json(lane) for _ in range(3)]
        self.assertEqual(run(three()), [{"n": 1}, {"n": 2}, {"n": 3}])
        self.assertEqual([number for number, _ in host.requests], [1, 1, 1])
        request = host.requests[0][1]
        self.assertTrue(request.startswith(b"POST /v1/chat/completions HTTP/1.1\r\n"), request)
        self.assertIn(b"\r\nHost: 127.0.0.1:%d\r\n" % host.port, request)
        self.assertIn(b"\r\nAuthorization: Bearer sk-test-credential\r\n", request)
        self.assertTrue(request.endswith(b'\r\n\r\n{"model":"m"}'), request)

    def test_an_answer_that_ends_the_connection_is_not_reused(self):
        cases = [("Connection: close", answer(headers=[("Connection", "close")])),
                 ("HTTP/1.0", lambda conn, request: conn.sendall(
                     b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}") or True),
                 ("no length: read to the close", lambda conn, request: conn.sendall(
                     b"HTTP/1.1 200 OK\r\n\r\n{}") and False)]
        for label, action in cases:
            with self.subTest(label):
                host = self.host([action])
                lane = lane_at(host.port)

                async def two():
                    return [await call_json(lane) for _ in range(2)]
                self.assertEqual(run(two()), [{}, {}] if label != "Connection: close" else [{"ok": True}] * 2)
                self.assertEqual([number for number, _ in host.requests], [1, 2])

    def test_a_request_cancelled_while_it_waits_ends_at_once_and_its_connection_is_not_reused(self):
        host = self.host([])
        host.actions = [hang(host), answer()]
        lane = lane_at(host.port)

        async def cancel_then_call():
            waiting = asyncio.ensure_future(call_json(lane))
            await until(lambda: host.requests)
            waiting.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await waiting
            got = await call_json(lane)
            client.pool().close()
            await asyncio.sleep(0)  # one turn: the kept connection's transport closes
            return got
        self.assertEqual(run(cancel_then_call()), {"ok": True})
        self.assertEqual([number for number, _ in host.requests], [1, 2])

    def test_at_most_the_hosts_bound_of_connections_are_open_and_the_rest_wait(self):
        host = self.host([])
        host.actions = [lambda conn, request: host.release.wait(WAIT_S) and answer()(conn, request)]
        lane = lane_at(host.port)

        async def six():
            pool = client.pool()
            pool.max_per_host = 2
            calls = [asyncio.ensure_future(call_json(lane)) for _ in range(6)]
            await until(lambda: len(host.requests) >= 2)
            host.release.set()
            return await asyncio.gather(*calls)
        self.assertEqual(run(six()), [{"ok": True}] * 6)
        self.assertEqual(host.most_open, 2)
        self.assertEqual(len(host.requests), 6)


class ClosedConnectionsTest(ClientCase):
    """A request is sent again only on a kept connection the host closed before any byte of the
    answer: the host did not take it. Anything else may have reached the host and is not repeated."""

    def test_which_failures_send_the_request_again(self):
        half_head = lambda conn, request: conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Le") and False
        cases = [
            # (label, actions of the host, requests it sees on which connections, the outcome)
            ("kept connection closed unanswered: once more on a new one",
             [answer(), close_without_answer, answer(b'{"again": 1}')], [1, 1, 2], {"again": 1}),
            ("kept connection closed unanswered twice: not a third time",
             [answer(), close_without_answer, close_without_answer], [1, 1, 2], "closed"),
            ("new connection closed unanswered: not again",
             [close_without_answer, answer()], [1], "closed"),
            ("kept connection closed half way through the head: not again",
             [answer(), half_head, answer()], [1, 1], "closed"),
        ]
        for label, actions, seen, outcome in cases:
            with self.subTest(label):
                host = self.host(actions)
                lane = lane_at(host.port)

                async def calls():
                    first = await call_json(lane)
                    try:
                        return first, await call_json(lane)
                    except upstream.UpstreamError as err:
                        return first, err
                if label.startswith("new connection"):
                    self.assert_upstream_error(call_json(lane), 502, "could not reach acme: the host closed")
                else:
                    first, second = run(calls())
                    self.assertEqual(first, {"ok": True})
                    if isinstance(outcome, dict):
                        self.assertEqual(second, outcome)
                    else:
                        self.assertIsInstance(second, upstream.UpstreamError)
                        self.assertEqual(second.status, 502)
                self.assertEqual([number for number, _ in host.requests], seen)

    def test_an_idle_connection_the_host_closed_is_not_used(self):
        host = self.host([lambda conn, request: answer()(conn, request) and False])
        lane = lane_at(host.port)

        async def two():
            first = await call_json(lane)
            # The host's close has reached the client before the next request.
            await until(lambda: not client.pool()._idle.get(("http", "127.0.0.1", host.port)))
            return first, await call_json(lane)
        self.assertEqual(run(two()), ({"ok": True}, {"ok": True}))
        self.assertEqual([number for number, _ in host.requests], [1, 2])


def chunked_answer():
    """A chunked answer with a chunk extension, an empty-looking chunk of data and trailers."""
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"5;name=value\r\n{\"a\":\r\n"
            b"A\r\n \"0123\\r\\n\r\n"
            b"2\r\n\"}\r\n"
            b"0\r\nTrailer-One: x\r\nTrailer-Two: y\r\n\r\n")


class FakeSocket:
    """Records the TCP options set on it."""

    def __init__(self):
        self.options = []

    def setsockopt(self, level, option, value):
        self.options.append((level, option, value))


class FakeTransport:
    def __init__(self, sock=None):
        self.written = []
        self.aborted = False
        self.paused = False
        self.sock = sock

    def get_extra_info(self, name, default=None):
        return self.sock if name == "socket" and self.sock is not None else default

    def write(self, data):
        self.written.append(data)

    def abort(self):
        self.aborted = True

    def pause_reading(self):
        self.paused = True

    def resume_reading(self):
        self.paused = False


class FramingTest(ClientCase):
    """Answers as the connection receives them, cut at every place: whatever the pieces, the body
    is the same and the connection can carry the next request."""

    def read_in_pieces(self, data, cuts, sock=None):
        async def go():
            pool = client.Pool(asyncio.get_running_loop())
            conn = client._Connection(pool, client.Target("http", "127.0.0.1", 1, "/"))
            conn.connection_made(FakeTransport(sock))
            asyncio.get_running_loop().call_soon(self.feed, conn, data, cuts)
            await conn.request(b"request", WAIT_S)
            body = b""
            while True:
                piece = await conn.read(1 << 20, WAIT_S)
                if not piece:
                    break
                body += piece
            return conn, body
        return run(go())

    @staticmethod
    def feed(conn, data, cuts):
        at = 0
        for cut in list(cuts) + [len(data)]:
            if cut > at:
                conn.data_received(data[at:cut])
            at = cut

    def test_a_chunked_answer_cut_anywhere_reads_the_same(self):
        data = chunked_answer()
        head_end = data.index(b"\r\n\r\n") + 4
        for cut in range(1, len(data)):
            with self.subTest(cut=cut):
                conn, body = self.read_in_pieces(data, [cut])
                self.assertEqual(body, b'{"a": "0123\\r\\n"}')
                self.assertTrue(conn.keep and conn.at_eof())
        # Every byte on its own, and the body's framing in pairs after a whole head.
        for cuts in (range(1, len(data)), range(head_end, len(data), 2)):
            conn, body = self.read_in_pieces(data, cuts)
            self.assertEqual(body, b'{"a": "0123\\r\\n"}')
            self.assertTrue(conn.keep and conn.at_eof())

    def test_a_length_framed_answer_cut_anywhere_reads_the_same(self):
        data = b"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world"
        for cut in range(1, len(data)):
            with self.subTest(cut=cut):
                conn, body = self.read_in_pieces(data, [cut])
                self.assertEqual(body, b"hello world")
                self.assertTrue(conn.keep and conn.at_eof())

    @unittest.skipIf(client.tcp.QUICKACK is None, "no quick acknowledgements on this system")
    def test_a_piece_that_leaves_the_answer_unfinished_is_acknowledged_at_once(self):
        # A host that writes an answer's head and body apart without TCP_NODELAY holds the body
        # until the head is acknowledged; an answer that came whole waits for nothing.
        data = b"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world"
        head_end = data.index(b"\r\n\r\n") + 4
        cases = [("whole", [], 0), ("the head apart", [head_end], 1), ("the head in two", [10, head_end], 2),
                 ("the body in two", [head_end + 3], 1), ("every byte", range(1, len(data)), len(data) - 1)]
        for label, cuts, acknowledged in cases:
            with self.subTest(label):
                sock = FakeSocket()
                conn, body = self.read_in_pieces(data, cuts, sock)
                self.assertEqual(body, b"hello world")
                quick = [option for option in sock.options if option[1] == client.tcp.QUICKACK]
                # One when the connection is made, then one for each piece the answer did not end with.
                self.assertEqual(len(quick), 1 + acknowledged)

    def test_broken_framing_fails_the_answer_and_drops_the_connection(self):
        cases = [
            ("not HTTP", b"SSH-2.0-OpenSSH\r\n\r\n"),
            ("a bad chunk size", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"),
            ("a negative chunk size", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nab\r\n0\r\n\r\n"),
            ("no line end after the data", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n"),
            ("two different lengths", b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab"),
            ("a length that is no number", b"HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nab"),
            ("a head past its bound", b"HTTP/1.1 200 OK\r\n" + b"X: " + b"y" * (client.MAX_HEAD_BYTES + 1)),
            ("a chunk size line past its bound", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
             + b"1;" + b"x" * (client.MAX_FRAMING_LINE + 10) + b"\r\n"),
        ]
        for label, data in cases:
            with self.subTest(label):
                with self.assertRaises(client.ClientError):
                    self.read_in_pieces(data, [])

    def test_an_interim_answer_is_passed_over(self):
        conn, body = self.read_in_pieces(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                                         [10, 30])
        self.assertEqual((conn.status, body), (200, b"ok"))

    def test_a_chunked_stream_over_a_socket_in_single_bytes_reads_whole_events(self):
        events = b"data: {\"n\": 1}\n\ndata: {\"n\": 2}\n\ndata: [DONE]\n\n"
        framed = b"%x\r\n%s\r\n0\r\n\r\n" % (len(events), events)
        host = self.host([chunked([framed[i:i + 1] for i in range(len(framed))], "text/event-stream"),
                          answer()])
        lane = lane_at(host.port)

        async def stream_then_call():
            return await call_events(lane), await call_json(lane)
        got, after = run(stream_then_call())
        self.assertEqual(got, [(None, '{"n": 1}'), (None, '{"n": 2}'), (None, "[DONE]")])
        self.assertEqual(after, {"ok": True})
        self.assertEqual([number for number, _ in host.requests], [1, 1])


class BoundsTest(ClientCase):
    def test_time_outs_and_bounds(self):
        big = b'{"x": "' + b"y" * 2048 + b'"}'
        cases = [
            ("no answer within the time-out", lambda host: [hang(host)], call_json, 504,
             "acme did not answer within 0.5 seconds", "upstream_timeout"),
            ("a stream that stops sending", lambda host: [chunked([b"10\r\ndata: {\"n\": 1}\n\n\r\n"],
                                                                 "text/event-stream")],
             call_events, 504, "acme sent nothing for 0.5 seconds", "upstream_timeout"),
            ("an answer past its bound", lambda host: [answer(big)], "small", 502,
             "acme answered more than 1024 bytes", "upstream_too_large"),
            ("a redirect", lambda host: [answer(b"", status=307, headers=[("Location", "http://127.0.0.1:1/")])],
             call_json, 502, "acme answered 307 with a redirect; redirects are not followed", None),
        ]
        for label, actions, how, status, message, code in cases:
            with self.subTest(label):
                host = self.host([])
                host.actions = actions(host)
                lane = lane_at(host.port)
                if how == "small":
                    async def small():
                        call = upstream.UpstreamCall(lane, "sk-test-credential", {}, timeout_s=WAIT_S)
                        await call.open()
                        return await call.read_bytes(1024)
                    coroutine = small()
                else:
                    coroutine = how(lane, timeout_s=0.5)
                began = time.monotonic()
                self.assert_upstream_error(coroutine, status, message, code)
                self.assertLess(time.monotonic() - began, WAIT_S / 2)
                host.release.set()
                self.assertEqual(len(host.requests), 1)


def make_certificate(folder):
    """A self-signed certificate for "localhost" only, and its key."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return cert, key


class TlsTest(ClientCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="client-tls-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        cls.cert, key = make_certificate(cls.folder)
        cls.server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cls.server_context.load_cert_chain(cls.cert, key)

    def trusting(self, cert):
        """The client's certificate authorities are the system's, or this file's when given."""
        previous = os.environ.get("SSL_CERT_FILE")
        if cert is None:
            os.environ.pop("SSL_CERT_FILE", None)
        else:
            os.environ["SSL_CERT_FILE"] = cert

        def restore():
            if previous is None:
                os.environ.pop("SSL_CERT_FILE", None)
            else:
                os.environ["SSL_CERT_FILE"] = previous
        self.addCleanup(restore)

    def test_the_hosts_certificate_is_checked(self):
        cases = [("a trusted certificate for the name", True, "localhost", None),
                 ("a certificate no authority vouches for", False, "localhost", "CERTIFICATE_VERIFY_FAILED"),
                 ("a trusted certificate for another name", True, "127.0.0.1", "CERTIFICATE_VERIFY_FAILED")]
        for label, trusted, name, failure in cases:
            with self.subTest(label):
                self.trusting(self.cert if trusted else None)
                host = self.host([answer(b'{"over": "tls"}')], tls=self.server_context)
                lane = lane_at(host.port, "https", name)
                if failure is None:
                    async def twice():
                        return [await call_json(lane) for _ in range(2)]
                    self.assertEqual(run(twice()), [{"over": "tls"}] * 2)
                    self.assertEqual([number for number, _ in host.requests], [1, 1])
                else:
                    self.assert_upstream_error(call_json(lane), 502, "could not reach acme: TLS failed (%s)" % failure)
                    self.assertEqual(host.requests, [])


if __name__ == "__main__":
    unittest.main()
