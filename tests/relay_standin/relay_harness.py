"""Starts the stand-in relay as a real child process on a free port with a
temporary database and HOME, and talks HTTP to it."""

import hashlib
import hmac
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY_DIR = os.path.normpath(os.path.join(HERE, "..", "..", "cloud_app", "src", "relay"))
SERVER = os.path.join(RELAY_DIR, "server.py")

# Sixteen relays starting at once on a busy machine (ctest -j16) each take several seconds, and
# with every core busy besides, far longer.
START_TIMEOUT_S = 90


def real_interpreter():
    """The interpreter benchmarks run the relay with, as the desktop would: this one,
    unless it belongs to a version manager (pyenv, asdf, mise), whose interpreter
    lacks the system's packages; then the system's python3."""
    real = os.path.realpath(sys.executable)
    managed = "shims" in sys.executable.split(os.sep) or any(
        mark in real for mark in ("/.pyenv/", "/.asdf/", "/.local/share/mise/"))
    if managed and os.path.exists("/usr/bin/python3"):
        return "/usr/bin/python3"
    return real


# What development mode and the relay's own report of its event loop print of a fault: a warning
# (ResourceWarning, RuntimeWarning: coroutine ... was never awaited, DeprecationWarning, ...), an
# exception ignored in a finalizer or a thread, and what the event loop's handler was given.
WARNING_LINE = re.compile(r"\b[A-Z]\w*Warning\b|^Exception ignored|^relay: event loop: ")


class RelayProcess:
    """One relay child. `env` entries are added to a clean environment
    (no inherited TESK_* or ROUTER_* variables)."""

    def __init__(self, workdir, db_path=None, env=None, port=0, local_auth=True, interpreter=None):
        self.workdir = workdir
        self.interpreter = interpreter or sys.executable
        self.home = os.path.join(workdir, "home")
        self.bin_dir = os.path.join(workdir, "bin")
        os.makedirs(self.home, exist_ok=True)
        os.makedirs(self.bin_dir, exist_ok=True)
        self.db_path = db_path or os.path.join(workdir, "data", "relay.db")
        self.port = port
        self.extra_env = dict(env or {})
        self.local_auth = local_auth
        self.proc = None
        self.stderr_path = os.path.join(workdir, "relay-stderr-%d.txt" % time.monotonic_ns())
        self.stdout_text = ""

    def environment(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("TESK_") and not k.startswith("ROUTER_")}
        env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "PATH": self.bin_dir + os.pathsep + "/usr/bin:/bin",
            "PYTHONDONTWRITEBYTECODE": "1",
            "TESK_RELAY_PORT": str(self.port),
            "TESK_RELAY_DB_PATH": self.db_path,
        })
        if self.local_auth:
            env["TESK_RELAY_LOCAL_AUTH"] = "1"
        env.update(self.extra_env)
        return {k: v for k, v in env.items() if v is not None}

    # The interpreter the relay runs on; benchmarks may pick the system's own.
    interpreter = sys.executable
    # The relay runs in development mode where its tests do (their runner's `-X dev`): a coroutine
    # never awaited, a task destroyed while pending, a file left open are each reported on its error
    # output, and fail the test. The benchmarks measure it as it runs for users.
    dev_mode = sys.flags.dev_mode

    def start(self):
        self._stderr = open(self.stderr_path, "wb")
        command = [self.interpreter] + (["-X", "dev"] if self.dev_mode else []) + [SERVER]
        self.proc = subprocess.Popen(command, cwd=RELAY_DIR, env=self.environment(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._stderr)
        line = self._read_line(START_TIMEOUT_S)
        prefix = "listening on 127.0.0.1:"
        if not line.startswith(prefix):
            self.kill()
            raise RuntimeError("relay did not start: %r / %s" % (line, self.stderr_text()))
        self.stdout_text += line
        self.port = int(line[len(prefix):].strip())
        return self

    def _read_line(self, timeout):
        fd = self.proc.stdout.fileno()
        data = b""
        deadline = time.monotonic() + timeout
        while not data.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            ready, _, _ = select.select([fd], [], [], remaining)
            if not ready:
                break
            chunk = os.read(fd, 1)
            if not chunk:
                break
            data += chunk
        return data.decode("utf-8", "replace")

    def stop(self, sig=signal.SIGTERM, timeout=15):
        """Signal the relay and wait; returns the seconds it took to exit."""
        if self.proc is None:
            return 0.0
        began = time.monotonic()
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise
        finally:
            self._collect()
        return time.monotonic() - began

    def stop_with_workers(self, timeout=15):
        """Stops the relay as `stop` does, then waits until its sampling workers have ended too:
        they outlive it for a moment (they close their database connection and exit once their
        input ends), and the last connection to close folds the log into the database."""
        workers = sampling_workers(self.proc.pid) if self.proc is not None else []
        took = self.stop(timeout=timeout)
        if not wait_until(lambda: not any(process_alive(pid) for pid in workers), timeout):
            raise RuntimeError("the relay's sampling workers did not end")
        return took

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._collect()

    def _collect(self):
        if self.proc is not None and self.proc.stdout is not None:
            try:
                self.stdout_text += self.proc.stdout.read().decode("utf-8", "replace")
            except (OSError, ValueError):
                pass
            self.proc.stdout.close()
        if getattr(self, "_stderr", None):
            self._stderr.close()
            self._stderr = None

    def warnings(self):
        """The lines of the relay's error output that report a fault development mode found."""
        return [line for line in self.stderr_text().splitlines() if WARNING_LINE.search(line)]

    def stderr_text(self):
        try:
            with open(self.stderr_path, "r", encoding="utf-8", errors="replace") as handle:
                return handle.read()
        except OSError:
            return ""

    # -- HTTP ------------------------------------------------------------------

    def connection(self, timeout=10):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, token=None, raw=None, headers=None, timeout=10):
        """Returns (status, decoded JSON or None, response headers)."""
        conn = self.connection(timeout)
        try:
            hdrs = {"Content-Type": "application/json"}
            if token is not None:
                hdrs["Authorization"] = "Bearer " + token
            hdrs.update(headers or {})
            data = raw if raw is not None else (None if body is None else json.dumps(body).encode("utf-8"))
            conn.request(method, "/" + path, body=data, headers=hdrs)
            resp = conn.getresponse()
            payload = resp.read()
            parsed = json.loads(payload) if payload else None
            return resp.status, parsed, dict(resp.getheaders())
        finally:
            conn.close()

    def sign_in_locally(self):
        status, body, _ = self.request("POST", "v1/auth/local", {})
        if status != 200:
            raise AssertionError("local sign-in failed: %s %s" % (status, body))
        return body["token"]

    def gateway_key(self, name):
        """A new gateway key (`ovk_...`) with no limits, made by a local sign-in."""
        status, created, _ = self.request("POST", "v1/router/api-keys", {
            "name": name, "reset_interval": "lifetime", "content_filters": []}, token=self.sign_in_locally())
        if status != 201:
            raise AssertionError("making a gateway key failed: %s %s" % (status, created))
        return created["key"]

    def code_file(self, email):
        folder = os.path.join(os.path.dirname(self.db_path), "login-codes")
        return os.path.join(folder, hashlib.sha256(email.encode("utf-8")).hexdigest() + ".txt")

    def read_code(self, email):
        with open(self.code_file(email), "r", encoding="ascii") as handle:
            return handle.read().strip()

    def set_totp(self, email, secret):
        env = self.environment()
        return subprocess.run([sys.executable, SERVER, "set-totp", email, secret], cwd=RELAY_DIR, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)


class StreamReader:
    """A subscriber of v1/stream that reads server-sent event lines."""

    def __init__(self, relay, token, timeout=5):
        self.conn = relay.connection(timeout=timeout)
        headers = {} if token is None else {"Authorization": "Bearer " + token}
        self.conn.request("GET", "/v1/stream", headers=headers)
        self.response = self.conn.getresponse()
        self.status = self.response.status

    def next_line(self):
        """The next non-empty line, as text."""
        while True:
            line = self.response.readline()
            if not line:
                raise EOFError("stream ended")
            text = line.decode("utf-8").rstrip("\r\n")
            if text:
                return text

    def next_snapshot(self):
        while True:
            text = self.next_line()
            if text.startswith("data:"):
                return json.loads(text[5:].strip())

    def close(self):
        try:
            self.conn.sock.shutdown(2)
        except (OSError, AttributeError):
            pass
        self.conn.close()


class EventStream:
    """A server-sent event stream read as it arrives, parsed by the format's
    rules: fields "event" and "data" (several data lines join with a line
    feed), comments, an event dispatched at each blank line, and the last
    event name reset after each dispatch."""

    def __init__(self, response):
        self.response = response

    def __iter__(self):
        name, data = None, []
        while True:
            line = self.response.readline()
            if not line:
                if data:
                    yield name or "message", "\n".join(data)
                return
            text = line.decode("utf-8").rstrip("\r\n")
            if not text:
                if data:
                    yield name or "message", "\n".join(data)
                name, data = None, []
                continue
            if text.startswith(":"):
                continue
            key, _, value = text.partition(":")
            value = value[1:] if value.startswith(" ") else value
            if key == "event":
                name = value
            elif key == "data":
                data.append(value)

    def json_events(self):
        """(event name, parsed data) pairs; an OpenAI "[DONE]" stays text."""
        for name, data in self:
            yield name, (data if data == "[DONE]" else json.loads(data))


# What each agent keeps once signed in, where the relay's status looks for it.
AGENT_CREDENTIALS = {
    "claude": (".claude/.credentials.json", '{"claudeAiOauth": {"accessToken": "test-token"}}'),
    "codex": (".codex/auth.json", '{"tokens": {"access_token": "test-token"}}'),
}


def install_agents(relay, *names):
    """Puts stand-in `claude`/`codex` executables on the relay's PATH, signed in."""
    for name in names:
        path = os.path.join(relay.bin_dir, name)
        with open(path, "w") as handle:
            handle.write("#!/bin/sh\nexit 0\n")
        os.chmod(path, 0o700)
        relative, text = AGENT_CREDENTIALS[name]
        credentials = os.path.join(relay.home, relative)
        os.makedirs(os.path.dirname(credentials), exist_ok=True)
        with open(credentials, "w") as handle:
            handle.write(text)


# Half a request head: a slow client, or one that gives up half-way.
HALF_A_HEAD = b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Ag"


def allow_open_files(count):
    """Raises this process's soft limit of open files to hold `count` sockets; False when it cannot."""
    try:
        import resource
    except ImportError:
        return False
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = count + 256
    if soft == resource.RLIM_INFINITY or soft >= wanted:
        return True
    if hard != resource.RLIM_INFINITY and hard < wanted:
        return False
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    return True


def open_half_heads(port, count, timeout=20):
    """`count` connections that each sent half a request head."""
    sockets = []
    try:
        for _ in range(count):
            sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
            sock.sendall(HALF_A_HEAD % port)
            sockets.append(sock)
    except BaseException:
        for sock in sockets:
            sock.close()
        raise
    return sockets


def process_alive(pid):
    """True while pid runs (a zombie waiting to be reaped counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid, "r", encoding="ascii", errors="replace") as handle:
            return handle.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def processor_seconds(pid):
    """The processor time pid has used so far (user and system): what a piece of work cost it,
    which a busy machine does not stretch as it stretches the wall clock."""
    with open("/proc/%d/stat" % pid, "r", encoding="ascii", errors="replace") as handle:
        fields = handle.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def processors(pid, tid=None):
    """The processors a process's thread (its first one by default) may run on, or None when it is gone."""
    try:
        with open("/proc/%d/task/%d/status" % (pid, pid if tid is None else tid), encoding="ascii") as handle:
            listed = next(line for line in handle if line.startswith("Cpus_allowed_list:")).split(":", 1)[1]
    except (OSError, StopIteration):
        return None
    found = set()
    for part in listed.strip().split(","):
        first, _, last = part.partition("-")
        found.update(range(int(first), int(last or first) + 1))
    return frozenset(found)


def sampling_workers(parent_pid):
    """Pids of the live sampling workers whose parent is parent_pid."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "r", encoding="ascii", errors="replace") as handle:
                fields = handle.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % name, "rb") as handle:
                command = handle.read()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[1]) == parent_pid and b"workers/classifier_worker.py" in command:
            found.append(int(name))
    return found


def open_store(db_path, read_only=False, **options):
    """A connection to the relay's store at db_path, its capture file attached (where there is one)
    under the name the relay gives it, so that every table is found by its own name."""
    if RELAY_DIR not in sys.path:
        sys.path.insert(0, RELAY_DIR)
    from relay.storage.db import CAPTURE_SCHEMA, capture_path
    if read_only:
        conn = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True, **options)
    else:
        conn = sqlite3.connect(db_path, **options)
    capture = capture_path(os.path.abspath(db_path))
    if os.path.exists(capture):
        conn.execute("ATTACH DATABASE ? AS %s" % CAPTURE_SCHEMA,
                     ("file:%s?mode=ro" % capture if read_only else capture,))
    return conn


def wait_until(predicate, timeout):
    """Polls predicate until it gives a true value, which it returns, or until timeout seconds
    have passed (then None)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value or None
        time.sleep(0.01)


def _tcp_queues(local, remote):
    """(bytes sent but not yet taken by the other side's kernel, bytes received but not yet read by
    the application) of this machine's IPv4 TCP socket from `local` to `remote`; None when there is
    none."""
    def spelled(address):
        ip, port = address[:2]
        return "%08X:%04X" % (struct.unpack("=I", socket.inet_aton(ip))[0], port)
    wanted = (spelled(local), spelled(remote))
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if (fields[1], fields[2]) == wanted:
                tx, rx = fields[4].split(":")
                return int(tx, 16), int(rx, 16)
    return None


def read_by_peer(sock):
    """Whether the peer of a loopback connection has read everything sent on `sock` so far: nothing
    waits in either kernel's queue."""
    ours, theirs = sock.getsockname(), sock.getpeername()
    mine, peer = _tcp_queues(ours, theirs), _tcp_queues(theirs, ours)
    return mine is not None and peer is not None and mine[0] == 0 and peer[1] == 0


def send_in_pieces(sock, pieces, timeout):
    """Sends each piece once the peer has read the one before it, so that it reads them apart."""
    for i, piece in enumerate(pieces):
        if i and not wait_until(lambda: read_by_peer(sock), timeout):
            raise AssertionError("the peer did not read the piece before %r" % piece)
        sock.sendall(piece)


def read_until_closed(sock):
    """Everything the peer sends until it closes the connection."""
    data = b""
    while True:
        part = sock.recv(65536)
        if not part:
            return data
        data += part


def totp(secret_b32, at=None, step=30, digits=6):
    """RFC 6238 code, written here independently of the relay."""
    import base64
    text = secret_b32.upper()
    key = base64.b32decode(text + "=" * (-len(text) % 8))
    counter = int((time.time() if at is None else at) // step)
    mac = hmac.new(key, struct.pack(">Q", counter), hashlib.sha1).digest()
    offset = mac[-1] & 0x0F
    value = (struct.unpack(">I", mac[offset:offset + 4])[0] & 0x7FFFFFFF) % (10 ** digits)
    return str(value).zfill(digits)


# --- strict record shapes ------------------------------------------------------
# The desktop reads every answer strictly: every required key present with its
# JSON type. "?key" marks an optional key (absent or null allowed).

def _type_ok(value, kind):
    if kind is int:
        return isinstance(value, int) and not isinstance(value, bool)
    if kind is float:
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    return isinstance(value, kind)


def assert_shape(testcase, value, shape, where="answer"):
    if isinstance(shape, dict):
        testcase.assertIsInstance(value, dict, where)
        for key, kind in shape.items():
            optional = key.startswith("?")
            name = key[1:] if optional else key
            if name not in value or value[name] is None:
                testcase.assertTrue(optional, "%s lacks required key %r" % (where, name))
                continue
            assert_shape(testcase, value[name], kind, "%s.%s" % (where, name))
    elif isinstance(shape, list):
        testcase.assertIsInstance(value, list, where)
        for index, element in enumerate(value):
            assert_shape(testcase, element, shape[0], "%s[%d]" % (where, index))
    elif isinstance(shape, tuple) and shape[0] == "map":
        testcase.assertIsInstance(value, dict, where)
        for key, element in value.items():
            assert_shape(testcase, element, shape[1], "%s[%r]" % (where, key))
    else:
        testcase.assertTrue(_type_ok(value, shape), "%s: %r is not %s" % (where, value, shape.__name__))


USER = {"id": str, "email": str}
AUTH_RESPONSE = {"token": str, "user": USER}
INTERRUPT = {
    "id": str, "run_id": str, "run_name": str, "kind": str, "prompt": str, "options": [str], "raised_at": str,
    "?detail": str, "?action_toolkit": str, "?action_slug": str, "?target": str, "?requester": str,
    "?reason": str, "?proposed_action": str, "?affected_resources": [str], "?blast_radius": str,
    "?reversibility": str, "?evidence": [str], "?expires_at": str, "?timeout_behavior": str,
}
SNAPSHOT = {"running": int, "done": int, "interrupts": [INTERRUPT], "?usage": dict, "?open_suggestions": int}
CLI_INFO = {"installed": bool, "authenticated": bool, "tokens_today": int, "messages_today": int, "?reason": str}
PROJECT = {"id": str, "name": str, "root_path": str, "created_at": str, "updated_at": str}
CONTEXT_ITEM = {"id": str, "title": str, "content": str, "source": str, "updated_at": str}
CONTEXT_PACK = {"items": [CONTEXT_ITEM], "content": str, "character_count": int}
ROUTER_MODEL = {
    "id": str, "routing_model": str, "service_tier": str, "endpoint_slug": str, "provider": str,
    "display_name": str, "capabilities": [str], "context_window": int, "latency_ms": int,
    "input_cost_per_million": float, "output_cost_per_million": float, "quality": int, "channel": str,
    "available": bool,
}
ROUTER_POLICY = {"strategy": str, "?max_cost_per_request": float, "fallback_enabled": bool,
                 "max_fallbacks": int, "allowed_providers": [str]}
PERCENTILES = {"?p50": float, "?p75": float, "?p90": float, "?p99": float}
ROUTER_CATALOG = {
    "models": [ROUTER_MODEL],
    "policy": ROUTER_POLICY,
    "provider_health": ("map", float),
    "model_performance": ("map", {"sample_count": int, "window_seconds": int,
                                  "latency_ms": PERCENTILES, "throughput_tps": PERCENTILES}),
    "tool_call_quality": ("map", {"sample_count": int, "valid_count": int, "invalid_count": int,
                                  "?valid_rate": float, "routing_score": float,
                                  "error_categories": ("map", int), "window_seconds": int}),
    "adapters": [{"model_id": str, "routing_model": str, "service_tier": str, "endpoint_slug": str,
                  "protocol": str, "data_policy": str, "supported_parameters": [str], "ready": bool}],
}
ROUTE_CANDIDATE = {"model": ROUTER_MODEL, "score": float, "estimated_cost_usd": float, "reasons": [str]}
ROUTE_DECISION = {
    "id": str, "created_at": str, "task": str, "required_capabilities": [str], "primary": ROUTE_CANDIDATE,
    "fallbacks": [ROUTE_CANDIDATE], "rejected": [{"model_id": str, "reason": str}], "routed_because": str,
}
GATEWAY_COMPLETION = {
    "id": str, "output": str, "model": str, "provider": str, "upstream_model": str, "?finish_reason": str,
    "usage": {"input_tokens": int, "output_tokens": int, "cost_usd": float}, "latency_ms": int,
    "fell_back": bool,
    "attempts": [{"provider": str, "model_id": str, "status": str, "?error_code": str, "latency_ms": int,
                  "?upstream_id": str}],
    "route_decision_id": str, "routed_because": str, "?request_id": str,
}
PROVIDER_ATTEMPT = {"provider": str, "model_id": str, "status": str, "?error_code": str, "latency_ms": int,
                    "?upstream_id": str}
ROUTER_GENERATION = {
    "id": str, "?project_id": str, "route_decision_id": str, "task": str, "?model_id": str, "?provider": str,
    "status": str, "input_tokens": int, "output_tokens": int, "cost_usd": float, "latency_ms": int,
    "fell_back": bool, "cache_hit": bool, "zero_completion_insured": bool, "service_tier": str,
    "attempts": [PROVIDER_ATTEMPT], "?error_code": str, "request_id": str, "created_at": str,
}
ROUTER_USAGE = {
    "requests": int, "succeeded": int, "failed": int, "spend_usd": float, "input_tokens": int,
    "output_tokens": int, "fallbacks": int, "fallback_rate": float, "cache_hits": int, "cache_hit_rate": float,
    "insured_requests": int,
    "by_model": [{"model_id": str, "provider": str, "service_tier": str, "requests": int, "spend": float,
                  "average_latency_ms": float}],
    "daily": [{"day": str, "requests": int, "spend": float}],
}
ROUTER_BUDGET = {"?project_id": str, "period": str, "limit_usd": float, "spent_usd": float, "remaining_usd": float,
                 "utilization": float, "updated_at": str}


class RelayTestCase(unittest.TestCase):
    """Each test gets a fresh temporary folder; `start_relay` starts a relay
    that is stopped when the test ends."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="relay-test-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self._relays = []

    def tearDown(self):
        for relay in self._relays:
            relay.kill()
        found = ["%s" % line for relay in self._relays for line in relay.warnings()]
        if found:
            self.fail("the relay reported faults on its error output:\n" + "\n".join(found))

    def loopback_lanes(self, lanes):
        """The lanes with their endpoints on this test's loopback model provider
        (`self.upstream`, started on first use)."""
        from fake_upstream import FakeUpstream, on_loopback
        if getattr(self, "upstream", None) is None:
            self.upstream = FakeUpstream()
            self.addCleanup(self.upstream.close)
        return on_loopback(self.upstream, lanes)

    def start_relay(self, **kwargs):
        relay = RelayProcess(self.workdir, **kwargs)
        self._relays.append(relay)
        return relay.start()

    def assert_envelope(self, status, body, expected_status, message_part=None):
        self.assertEqual(status, expected_status, body)
        self.assertIsInstance(body, dict)
        self.assertIsInstance(body.get("error"), dict, body)
        self.assertIsInstance(body["error"].get("message"), str, body)
        self.assertTrue(body["error"]["message"], body)
        self.assertIsInstance(body.get("request_id"), str, body)
        self.assertTrue(body["request_id"], body)
        if message_part is not None:
            self.assertIn(message_part, body["error"]["message"])
