#!/usr/bin/env python3
"""Records full-screen sessions driven by keys: vttest's menus and the Claude Code and Codex
interactive screens against a loopback gateway lane.

Each program runs on a pseudo-terminal of its own inside a tmux pane of the recording's size;
tmux answers what the program asks the terminal (device attributes, cursor position, colours)
as a terminal would, and a small relay between tmux and the program (this script's `--relay`
mode) writes every byte the program prints to the recording, unchanged, and tells this script of
each write through a named pipe. Keys go in with send-keys once the screen shows what the step
waits for and the program has gone quiet, so the recording is the same however fast the machine
is. With ORVANTA_TMUX_SCREENS set to a folder, the screen tmux shows at the
end is kept there (NAME.txt), for comparing with what the terminal engine draws.

The drawer's recordings run the agents with our terminal engine as the terminal instead
(EnginePane: engine_pane_helper, built with the tests), so what the programs print follows what
our engine answers: the drawer's colours (black text on white), its sizes and its widths.

    python3 record_screens.py vttest        # vttest-cursor, vttest-screen, vttest-insert-delete
    python3 record_screens.py agents        # claude-code, codex (node programs from tests/clients)
    python3 record_screens.py drawer        # claude-code-drawer, codex-drawer: the same, with our
                                            # terminal engine as the terminal (engine_pane_helper)

The recordings land beside this script. The agents' recording moves itself into a network namespace with only
loopback in it, as their end-to-end test does, so the programs reach nothing but the local relay.
"""

import fcntl
import json
import os
import pty
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", "..", ".."))
STEP_TIMEOUT_S = 60


def relay(out_path, events_path, argv):
    """The pane's command: the program on a pseudo-terminal of the pane's size, its output copied
    to the pane and appended to `out_path`, the pane's input passed to it. It starts once the
    recording opens `events_path` (a named pipe) to read, having set the pane up, and writes a byte
    there after each piece of output; the pipe's end tells the recording the program ended."""
    events = os.open(events_path, os.O_WRONLY)
    os.set_blocking(events, False)
    size = fcntl.ioctl(0, termios.TIOCGWINSZ, b"\0" * 8)
    pid, master = pty.fork()
    if pid == 0:
        fcntl.ioctl(0, termios.TIOCSWINSZ, size)
        os.execvp(argv[0], argv)
    saved = termios.tcgetattr(0)
    raw = termios.tcgetattr(0)
    raw[0] = 0
    raw[1] = 0
    raw[3] = 0
    raw[6][termios.VMIN] = 1
    raw[6][termios.VTIME] = 0
    termios.tcsetattr(0, termios.TCSANOW, raw)
    try:
        with open(out_path, "ab", buffering=0) as out:
            open_fds = [0, master]
            while master in open_fds:
                ready, _, _ = select.select(open_fds, [], [])
                if master in ready:
                    try:
                        data = os.read(master, 65536)
                    except OSError:
                        data = b""
                    if not data:
                        break
                    out.write(data)
                    os.write(1, data)
                    try:
                        os.write(events, b".")
                    except BlockingIOError:
                        pass  # unread wake-ups already wait there
                if 0 in ready:
                    data = os.read(0, 4096)
                    if data:
                        os.write(master, data)
                    else:
                        open_fds.remove(0)
    finally:
        termios.tcsetattr(0, termios.TCSANOW, saved)
    os.waitpid(pid, 0)


class Pane:
    """A tmux server of this recording's own (its own socket, no configuration) with one pane."""

    def __init__(self, rows, cols, argv, out_path, env=None, cwd=None):
        self.socket = "orvanta-rec-%d" % os.getpid()
        self.out_path = out_path
        if os.path.exists(out_path):
            os.remove(out_path)
        self.events_dir = tempfile.mkdtemp(prefix="orvanta-rec-events-")
        events_path = os.path.join(self.events_dir, "events")
        os.mkfifo(events_path, 0o600)
        self.ended = False
        command = "exec %s %s --relay %s %s -- %s" % (
            shlex.quote(sys.executable), shlex.quote(os.path.abspath(__file__)), shlex.quote(out_path),
            shlex.quote(events_path), " ".join(shlex.quote(a) for a in argv))
        full_env = dict(os.environ, **(env or {}))
        full_env.pop("TMUX", None)
        self.tmux_env = full_env
        self.tmux("-f", "/dev/null", "new-session", "-d", "-x", str(cols), "-y", str(rows), "-s", "rec",
                  "-c", cwd or os.getcwd(), command)
        self.socket_path = self.tmux("display-message", "-p", "#{socket_path}").strip()
        self.tmux("set-option", "-g", "remain-on-exit", "on")
        self.tmux("set-option", "-g", "status", "off")
        self.tmux("resize-window", "-t", "rec", "-x", str(cols), "-y", str(rows))
        # tmux has read all the program printed once it has seen the pane's command end.
        self.tmux("set-hook", "-g", "pane-died", "wait-for -S died")
        # The relay waits for a reader: the program starts now, in the pane as set up above.
        self.events = os.open(events_path, os.O_RDONLY | os.O_NONBLOCK)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], env=self.tmux_env, capture_output=True)
        if not self.ended:
            os.close(self.events)
        shutil.rmtree(self.events_dir, True)
        if os.path.exists(self.socket_path):
            os.remove(self.socket_path)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket] + list(args), env=self.tmux_env, check=True,
                              capture_output=True, text=True).stdout

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "rec")

    def output(self, timeout):
        """Waits at most `timeout` for the program to print: True once it printed (or ended, and
        tmux has drawn all it printed), False when it printed nothing in that time."""
        if self.ended:
            return False
        ready, _, _ = select.select([self.events], [], [], max(timeout, 0))
        if not ready:
            return False
        if os.read(self.events, 4096):
            return True
        os.close(self.events)
        self.ended = True
        # The relay has ended; tmux has drawn all it printed once it sees the pane dead (the hook
        # signals that, and a signal sent before the wait still ends it).
        if self.tmux("display-message", "-p", "-t", "rec", "#{pane_dead}").strip() != "1":
            subprocess.run(["tmux", "-L", self.socket, "wait-for", "died"], env=self.tmux_env, check=True,
                           timeout=STEP_TIMEOUT_S)
        return True

    def wait(self, what, timeout=STEP_TIMEOUT_S, quiet_s=0.4):
        """Until the screen shows `what` (a string, or a predicate of the screen's text) and the
        program has printed nothing for `quiet_s`. The screen changes only when the program
        prints, so it is looked at again only then."""
        deadline = time.monotonic() + timeout
        quiet_until = time.monotonic() + quiet_s
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("waited for %r; the screen shows:\n%s" % (what, self.screen()))
            if quiet_until > time.monotonic() and not self.ended:
                if self.output(min(quiet_until - time.monotonic(), left)):
                    quiet_until = time.monotonic() + quiet_s
                continue
            screen = self.screen()
            if what(screen) if callable(what) else what in screen:
                return screen
            if self.ended:
                raise TimeoutError("the program ended before the screen showed %r; it shows:\n%s" % (what, screen))
            if self.output(left):
                quiet_until = time.monotonic() + quiet_s

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "rec", *keys)

    def type(self, text):
        self.tmux("send-keys", "-t", "rec", "-l", text)

    def finish(self, timeout=STEP_TIMEOUT_S):
        """Waits for the program to end, keeps tmux's last screen beside the recording and stops
        this tmux server."""
        deadline = time.monotonic() + timeout
        while not self.ended:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("the program did not end; the screen shows:\n" + self.screen())
            self.output(left)
        screens = os.environ.get("ORVANTA_TMUX_SCREENS")
        if screens:
            os.makedirs(screens, exist_ok=True)
            name = os.path.basename(self.out_path).replace(".typescript", ".txt")
            with open(os.path.join(screens, name), "w") as f:
                f.write(self.tmux("capture-pane", "-p", "-t", "rec"))


class EnginePane(Pane):
    """The program with our terminal engine as its terminal instead of tmux (engine_pane_helper):
    the engine answers what the program asks (colours as the drawer reports them, sizes, the
    cursor), and writes every byte the program prints to the recording. The same steps as in a
    tmux pane drive it."""

    KEYS = {"Enter", "Tab", "Escape", "Up", "Down", "Left", "Right", "Backspace"}

    def __init__(self, rows, cols, argv, out_path, env=None, cwd=None):
        if (rows, cols) != (24, 80):
            raise ValueError("the engine's pane is 24 x 80")
        helper = os.environ.get("ORVANTA_ENGINE_PANE",
                                os.path.join(ROOT, "build", "tests", "terminal", "engine", "engine_pane_helper"))
        if not os.access(helper, os.X_OK):
            sys.exit("%s is not built (cmake --build build --target engine_pane_helper, or set "
                     "ORVANTA_ENGINE_PANE)" % helper)
        self.out_path = out_path
        self.ended = False
        self.unread = 0
        self.pending = b""
        self.process = subprocess.Popen([helper, out_path, "--"] + list(argv), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, env=dict(os.environ, **(env or {})),
                                        cwd=cwd or os.getcwd())
        self.stdout = self.process.stdout.fileno()

    def __exit__(self, *exc):
        try:
            self.command("quit")
        except OSError:
            pass
        try:
            self.process.wait(timeout=STEP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def command(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def read_line(self, timeout):
        """The helper's next line, or None when it said nothing in `timeout`."""
        deadline = time.monotonic() + max(timeout, 0)
        while b"\n" not in self.pending:
            ready, _, _ = select.select([self.stdout], [], [], max(deadline - time.monotonic(), 0))
            if not ready:
                return None
            data = os.read(self.stdout, 65536)
            if not data:
                raise RuntimeError("the engine's pane ended")
            self.pending += data
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def take(self, line):
        """Notes an event line; returns the screen's text for a screen line."""
        if line == "out":
            self.unread += 1
        elif line.startswith("ended "):
            self.ended = True
            self.unread += 1
        elif line.startswith("screen "):
            return json.loads(line[len("screen "):])
        return None

    def screen(self):
        self.command("screen?")
        while True:
            line = self.read_line(STEP_TIMEOUT_S)
            if line is None:
                raise TimeoutError("the engine's pane did not show its screen")
            text = self.take(line)
            if text is not None:
                return text

    def output(self, timeout):
        if self.unread:
            self.unread = 0
            return True
        if self.ended:
            return False
        line = self.read_line(timeout)
        if line is None:
            return False
        self.take(line)
        self.unread = 0
        return True

    def keys(self, *keys):
        for key in keys:
            if key not in self.KEYS and not (len(key) == 3 and key.startswith("C-")):
                raise ValueError("no such key: %r" % key)
            self.command("key " + key)

    def type(self, text):
        self.command("text " + text.encode().hex())

    def finish(self, timeout=STEP_TIMEOUT_S):
        deadline = time.monotonic() + timeout
        while not self.ended:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("the program did not end; the screen shows:\n" + self.screen())
            self.output(left)


def press_return_until(pane, done, limit=60):
    """Return after each screen until the screen shows `done` (vttest's menu)."""
    for _ in range(limit):
        screen = pane.wait(lambda s: "RETURN" in s or done in s)
        if done in screen and "RETURN" not in screen:
            return
        pane.keys("Enter")
    raise RuntimeError("more screens than expected")


MENU = "Enter choice number"


def record_vttest():
    # vttest's own size checks want exactly 24 x 80; its 132-column screens ask for the width
    # (DECCOLM), which a terminal that cannot change it leaves at 80.
    for name, choice in (("vttest-cursor", "1"), ("vttest-screen", "2"), ("vttest-insert-delete", "8")):
        out = os.path.join(HERE, name + ".typescript")
        with Pane(24, 80, ["vttest"], out, env={"TERM": "xterm-256color", "LANG": "C.UTF-8"}) as pane:
            pane.wait(MENU)
            pane.type(choice)
            pane.keys("Enter")
            press_return_until(pane, MENU)
            pane.type("0")
            pane.keys("Enter")
            pane.finish()
        print(name, os.path.getsize(out), "bytes")


def record_agents(pane=Pane, suffix=""):
    sys.path.insert(0, os.path.join(ROOT, "tests", "relay_standin"))
    import test_agent_programs as agents
    from fake_upstream import FakeUpstream, Reply, on_loopback
    from relay_harness import RelayProcess
    from test_forwarding import lane

    why = agents.enter_private_network()
    if why is not None:
        sys.exit("no private network namespace (%s): not recording" % why)
    bin_dir = os.environ.get("ORVANTA_CLIENTS_BIN", agents.BIN)
    for name in ("claude", "codex"):
        if not os.access(os.path.join(bin_dir, name), os.X_OK):
            sys.exit("%s is not in %s (run scripts/setup, or set ORVANTA_CLIENTS_BIN)" % (name, bin_dir))
    # Codex warns of a home under the system's temporary folder.
    work = tempfile.mkdtemp(prefix="orvanta-rec-", dir="/var/tmp")
    upstream = FakeUpstream()
    relay_process = None
    try:
        lanes = on_loopback(upstream, [lane("gpt-5.5", "openai_responses", api_key_env="KEY_REC_LANE"),
                                       lane("rec-lane", "anthropic_messages", api_key_env="KEY_REC_ANT")])
        env = {"ROUTER_MODELS_JSON": json.dumps(lanes), "TESK_RELAY_DEMO_LANE": "0",
               "KEY_REC_LANE": "sk-upstream-rec", "KEY_REC_ANT": "sk-upstream-rec-ant"}
        relay_process = RelayProcess(work, env=env)
        relay_process.start()
        key, base = relay_process.gateway_key("recording"), "http://127.0.0.1:%d" % relay_process.port
        answer = ("Here is a short answer streamed from the loopback lane: the terminal draws each "
                  "piece as it arrives, and wraps this line where the screen ends.")
        for l in lanes:
            path = l["endpoint"].split(str(upstream.port), 1)[1]
            upstream.script(path, Reply(text=answer, chunks=12, chunk_delay_s=0.05))
        home = os.path.join(work, "agent-home")
        project = os.path.join(work, "project")
        os.makedirs(home)
        os.makedirs(project)
        base_env = {"HOME": home, "PATH": os.pathsep.join([bin_dir, os.environ.get("PATH", "/usr/bin:/bin")]),
                    "LANG": "C.UTF-8", "TERM": "xterm-256color", "COLORTERM": "truecolor",
                    "SHELL": shutil.which("bash") or "/bin/sh"}
        record_claude(base_env, home, project, key, base, agents, pane, suffix)
        record_codex(base_env, home, project, key, base, agents, pane, suffix)
    finally:
        end_left_behind(work)
        if relay_process is not None:
            relay_process.stop()
        upstream.close()
        shutil.rmtree(work, True)


PROMPT = "Say hello in one line."
OFFER = "Use existing model"


def converse(pane):
    """A short prompt typed, the lane's streamed answer, then Ctrl+C twice to quit."""
    pane.type(PROMPT)
    pane.wait(PROMPT)
    pane.keys("Enter")
    screen = pane.wait(lambda s: "wraps this line" in s or OFFER in s)
    if OFFER in screen:
        # Codex's offer of its newest model, as the first prompt goes out: keep the lane's.
        pane.keys("Down")
        pane.wait("\u203a 2. " + OFFER)
        pane.keys("Enter")
        pane.wait("wraps this line")
    pane.keys("C-c")
    pane.wait(lambda s: "again" in s or pane.ended)
    if not pane.ended:
        pane.keys("C-c")
    pane.finish()


def end_left_behind(folder):
    """Ends, by id, what the programs started from `folder` and left running (Codex's app server)."""
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                exe = os.readlink("/proc/%s/exe" % pid)
            except OSError:
                continue
            if exe.startswith(folder + os.sep):
                try:
                    os.kill(int(pid), signal.SIGTERM)
                except OSError:
                    pass


def record_claude(base_env, home, project, key, base, agents, pane_class, suffix):
    # Its first-start questions (theme, the API key, trusting the folder) answered ahead in its
    # settings file, as a user who has started it before has them.
    with open(os.path.join(home, ".claude.json"), "w") as f:
        json.dump({"hasCompletedOnboarding": True, "theme": "dark", "numStartups": 3,
                   "customApiKeyResponses": {"approved": [key[-20:]], "rejected": []},
                   "projects": {project: {"hasTrustDialogAccepted": True, "hasCompletedProjectOnboarding": True,
                                          "allowedTools": []}}}, f)
    env = dict(base_env, ANTHROPIC_BASE_URL=base, ANTHROPIC_API_KEY=key, ANTHROPIC_MODEL="rec-lane",
               ANTHROPIC_DEFAULT_HAIKU_MODEL="rec-lane", **agents.CLAUDE_QUIET)
    out = os.path.join(HERE, "claude-code%s.typescript" % suffix)
    with pane_class(24, 80, [os.path.join(env["PATH"].split(os.pathsep)[0], "claude")], out, env=env, cwd=project) as pane:
        pane.wait("\u276f")
        converse(pane)
    print("claude-code" + suffix, os.path.getsize(out), "bytes")


def record_codex(base_env, home, project, key, base, agents, pane_class, suffix):
    codex_home = os.path.join(home, ".codex")
    os.makedirs(codex_home, exist_ok=True)
    with open(os.path.join(codex_home, "config.toml"), "w") as f:
        f.write('model = "gpt-5.5"\nmodel_provider = "orvanta"\n%s\n[analytics]\nenabled = false\n\n'
                '[projects.%s]\ntrust_level = "trusted"\n\n'
                '[model_providers.orvanta]\nname = "Orvanta relay"\nbase_url = "%s/v1"\n'
                'env_key = "ORVANTA_GATEWAY_KEY"\nwire_api = "responses"\n'
                % (agents.CODEX_QUIET, json.dumps(project), base))
    env = dict(base_env, ORVANTA_GATEWAY_KEY=key, CODEX_HOME=codex_home)
    out = os.path.join(HERE, "codex%s.typescript" % suffix)
    with pane_class(24, 80, [os.path.join(env["PATH"].split(os.pathsep)[0], "codex")], out, env=env, cwd=project) as pane:
        pane.wait("Ask Codex")
        converse(pane)
    print("codex" + suffix, os.path.getsize(out), "bytes")


def main():
    if len(sys.argv) > 4 and sys.argv[1] == "--relay" and sys.argv[4] == "--":
        relay(sys.argv[2], sys.argv[3], sys.argv[5:])
        return
    which = sys.argv[1:] or ["vttest", "agents"]
    for name in which:
        {"vttest": record_vttest, "agents": record_agents,
         "drawer": lambda: record_agents(EnginePane, "-drawer")}[name]()


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    main()
